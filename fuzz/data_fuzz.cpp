// SPDX-License-Identifier: MIT
// The receiver's data loop from a position the fuzzer picks: the first four
// bytes of the input (least significant first) are where the file stands,
// as if that much had arrived; the rest is what the far side sends. So the
// positions near 2^31 and 2^32, and data that would pass the last one, are
// reached without gigabytes of input.
#include <cstddef>
#include <cstdint>

#include "endpoint/endpoint.h"
#include "harness.h"
#include "zmodem/receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    FuzzHarness& h = FuzzHarness::get();
    h.start(data + 4, size - 4);
    ZMSession& s = h.session;
    s.bufEnd = s.bufStart + s.bufSize;
    s.header.headerFormat = 'C';
    fileCreate(&h.endpoint, "data.bin", "", &s.filePos, &s.skipFile);
    s.filePos = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 |
                std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 24;
    receiveData(&s);
    h.finish();
    return 0;
}
