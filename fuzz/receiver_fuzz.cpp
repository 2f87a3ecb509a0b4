// The receiving side from its first ZRINIT to its end, with the fuzzer's
// bytes as everything the far side sends.
#include <cstddef>
#include <cstdint>

#include "harness.h"
#include "zmodem/receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzHarness& h = FuzzHarness::get();
    h.start(data, size);
    receiveSession(&h.session);
    h.finish();
    return 0;
}
