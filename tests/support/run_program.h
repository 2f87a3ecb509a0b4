// SPDX-License-Identifier: MIT
// Runs a program as a child process with a bounded wait: standard input from
// a given text, standard output and standard error collected. A child that
// outlives the limit is killed and reported as timed out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "rig/child.h"

struct ProgramRun {
    std::string out;  // standard output
    std::string err;  // standard error
    int exitCode = -1;
    bool timedOut = false;
};

// The program binary built beside the test binary (<build>/zarno next to
// <build>/tests/zarno_unit_tests).
inline std::string builtZarnoPath() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (self.parent_path().parent_path() / "zarno").string();
}

inline ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                             const std::string& input = {}, int timeoutMs = 10000) {
    ProgramRun r;
    rig::ChildSetup setup;
    setup.argv = {path};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.pipeIn = setup.pipeOut = setup.pipeErr = true;
    rig::Child child = rig::spawn(setup);
    if (child.pid < 0) return r;
    // The input is small; a child that does not read it gets EPIPE, not us.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) rig::writeAll(child.in, input.data(), input.size());
    ::close(child.in);
    child.in = -1;

    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            r.timedOut = true;
            break;
        }
        int p = poll(fds, 2, static_cast<int>(left));
        if (p < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    child.closePipes();
    rig::ChildExit e = rig::waitChild(child.pid, r.timedOut ? std::chrono::steady_clock::now() : until);
    if (e.exited) r.exitCode = e.code;
    return r;
}
