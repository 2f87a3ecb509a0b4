// SPDX-License-Identifier: MIT
// What both fuzz targets share: a scratch tree entered once per process,
// the engine's records, and the checks made after every run.
//
//   <root>/work      the current directory, where received files land;
//                    it holds "link", a symbolic link to ../outside/target
//   <root>/outside   what no run may touch
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "endpoint/endpoint.h"
#include "memory_line.h"
#include "zmodem/zmsession.h"

struct FuzzHarness {
    MemoryLine line;
    ComPort port{5};
    ZMEndpoint endpoint{};
    ZMSession session{};
    std::string console;

    static FuzzHarness& get();
    // Back to a clean engine with this input on the line.
    void start(const std::uint8_t* data, std::size_t size);
    // Releases the file, checks that nothing escaped the current directory
    // and that no file there has a control byte in its name (aborts if so),
    // and removes every file the run left there except those named in keep.
    void finish(const char* keep = nullptr);

private:
    FuzzHarness();
    unsigned char* buffer_ = nullptr;
};
