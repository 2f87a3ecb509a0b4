// SPDX-License-Identifier: MIT
// A child process for the simulator, the benchmarks and the tests: started
// in a session of its own (so that a stuck one is killed with everything it
// started), and waited for with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace rig {

struct ChildSetup {
    std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
    std::string cwd;                // empty: ours
    std::vector<std::string> env;   // NAME=VALUE added to our environment
    // Standard input and output: a terminal for both, or pipes to us, or
    // files (standard input from stdinFile, /dev/null when empty).
    int ttyFd = -1;
    bool controllingTty = false;
    // A terminal opened by name in the child, as its standard input and
    // output and (being the first it opens in its new session) its
    // controlling terminal, as lrzsz expects.
    std::string ttyPath;
    bool pipeIn = false;
    bool pipeOut = false;
    std::string stdinFile;
    std::string stdoutLog;  // empty: /dev/null
    std::string stderrLog;  // empty: /dev/null
    bool stderrToStdout = false;
    bool pipeErr = false;  // standard error to a pipe of ours
    bool appendLogs = false;
    // Standard input closed, as cron may start a program (not even /dev/null).
    bool closeStdin = false;
};

struct Child {
    pid_t pid = -1;
    int in = -1;   // our end of its standard input, with pipeIn
    int out = -1;  // our end of its standard output (non-blocking), with pipeOut
    int err = -1;  // our end of its standard error (non-blocking), with pipeErr
    void closePipes();
};

// Starts the child; pid -1 with *error set when it could not be.
Child spawn(const ChildSetup& setup, std::string* error = nullptr);

struct ChildExit {
    bool exited = false;  // ended by itself: exit status in code
    int code = -1;
    bool killed = false;  // still running at the limit and killed
    int signal = 0;       // ended by this signal (killed or not)
    std::string describe() const;
};

// What a wait status says, for a child that was (`killed`) or was not
// killed at its limit.
ChildExit exitOfStatus(int status, bool killed);

// Waits for the child up to the deadline; then kills its process group with
// SIGKILL and reaps it.
ChildExit waitChild(pid_t pid, std::chrono::steady_clock::time_point deadline);
ChildExit waitChild(pid_t pid, std::chrono::milliseconds limit);

// Writes all of it, retrying short writes; false once the reader is gone.
bool writeAll(int fd, const void* data, size_t n);

}  // namespace rig
