// SPDX-License-Identifier: MIT
// A pseudo-terminal pair, the stand-in for a serial line in the simulator,
// the benchmarks and the tests. The slave starts in raw mode, so that nothing
// written before a program sets its own modes is echoed or translated.
#pragma once

#include <string>

namespace rig {

struct Pty {
    int master = -1;
    int slave = -1;
    std::string slaveName;

    Pty() = default;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty();
    // Both ends close on exec. False with *error set when no pair could be had.
    bool open(std::string* error);
    void closeSlave();
    void close();
};

void setNonBlocking(int fd);

}  // namespace rig
