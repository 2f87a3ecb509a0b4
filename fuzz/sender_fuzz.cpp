// SPDX-License-Identifier: MIT
// The sending side with the fuzzer's bytes as every answer it gets: to
// ZRQINIT, to ZFILE, while the data streams and while it closes. The file it
// sends must come out of every run unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "harness.h"
#include "zmodem/sender.h"

namespace {

const std::string& content() {
    static const std::string c = [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) s.push_back(static_cast<char>((i * 131) ^ (i >> 3)));
        return s;
    }();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzHarness& h = FuzzHarness::get();
    std::ofstream("sent.dat", std::ios::binary | std::ios::trunc) << content();
    h.start(data, size);
    buildSendList(&h.endpoint, "sent.dat");
    sendSession(&h.session);
    h.finish("sent.dat");
    std::ifstream in("sent.dat", std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), {}) != content()) {
        std::fprintf(stderr, "fuzz: the sent file was changed\n");
        std::abort();
    }
    return 0;
}
