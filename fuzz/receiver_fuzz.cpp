// SPDX-License-Identifier: MIT
// The receiving side from its first ZRINIT to its end, with the fuzzer's
// bytes as everything the far side sends. Each run finds the partial file of
// an offer of "f" (5000 bytes, dated 0) holding its first 1000 bytes, so
// that taking up an interrupted file is reached too.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "harness.h"
#include "zmodem/receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzHarness& h = FuzzHarness::get();
    h.start(data, size);
    {
        std::ofstream partial(".f.zarno-part-5000-0", std::ios::binary);
        for (int i = 0; i < 1000; ++i) partial.put(static_cast<char>((i * 7 + 3) & 0xFF));
    }
    receiveSession(&h.session);
    h.finish();
    return 0;
}
