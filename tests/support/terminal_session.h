// SPDX-License-Identifier: MIT
// The built program run as a person runs it: standard input, output and
// error on one real pseudo-terminal in the usual cooked mode (line editing,
// echo, CR LF on output, Ctrl-C a signal), which is also its controlling
// terminal. The test reads the screen as it comes and types when it has
// seen what it waits for. The port is a second pseudo-terminal that nobody
// answers on, unless the test gives its own.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "rig/child.h"
#include "rig/pty.h"

class TerminalSession {
public:
    using Clock = std::chrono::steady_clock;

    ~TerminalSession() {
        if (pid_ > 0 && !reaped_) rig::waitChild(pid_, Clock::now());
    }

    // Starts `program args...` in `cwd` with ZARNO_LOCK_DIR=`lockDir`; the
    // port argument is for the caller to pass (silentPort() gives one).
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::string& cwd, const std::vector<std::string>& env = {}) {
        std::string error;
        if (!term_.open(&error)) return false;
        termios t{};
        if (tcgetattr(term_.slave, &t) != 0) return false;
        t.c_iflag |= ICRNL | IXON;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ECHOE | ECHOCTL | ISIG | IEXTEN;
        t.c_cc[VINTR] = 3;
        t.c_cc[VEOF] = 4;
        t.c_cc[VERASE] = 0x7F;
        if (tcsetattr(term_.slave, TCSANOW, &t) != 0) return false;
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 80;
        ioctl(term_.slave, TIOCSWINSZ, &ws);
        rig::ChildSetup setup;
        setup.argv = {program};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.cwd = cwd;
        setup.env = env;
        setup.ttyFd = term_.slave;
        setup.controllingTty = true;
        setup.stderrToStdout = true;
        pid_ = rig::spawn(setup, &error).pid;
        // Only the child keeps the terminal's slave: once it is gone, the
        // screen reads as ended.
        term_.closeSlave();
        return pid_ > 0;
    }

    // A pseudo-terminal to give as the port: open, and silent.
    const std::string& silentPort() {
        if (port_.slaveName.empty()) {
            std::string error;
            port_.open(&error);
        }
        return port_.slaveName;
    }
    int portMaster() const { return port_.master; }

    // Reads the screen until `text` appears after what earlier waits took,
    // or the deadline passes or the program's terminal closes (false).
    bool await(const std::string& text, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        for (;;) {
            size_t at = screen_.find(text, consumed_);
            if (at != std::string::npos) {
                consumed_ = at + text.size();
                return true;
            }
            if (!readSome(until)) return false;
        }
    }
    // What arrives within this time (the screen takes it all).
    void settle(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (readSome(until)) {
        }
    }
    void type(const std::string& text) { rig::writeAll(term_.master, text.data(), text.size()); }

    // Reads to the end of the program's output and reaps it.
    rig::ChildExit finish(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (readSome(until)) {
        }
        reaped_ = true;
        return rig::waitChild(pid_, until);
    }

    pid_t pid() const { return pid_; }
    // Everything shown so far, as the terminal received it (CR LF ends a line).
    const std::string& screen() const { return screen_; }
    // The same, with CR LF as LF.
    std::string lines() const {
        std::string out;
        for (size_t i = 0; i < screen_.size(); ++i)
            if (!(screen_[i] == '\r' && i + 1 < screen_.size() && screen_[i + 1] == '\n'))
                out += screen_[i];
        return out;
    }

private:
    bool readSome(Clock::time_point until) {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (term_.master < 0 || left <= 0) return false;
            pollfd p{term_.master, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char buf[4096];
            ssize_t n = read(term_.master, buf, sizeof buf);
            if (n > 0) {
                screen_.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return false;  // EIO: no one holds the terminal any more
        }
    }

    rig::Pty term_;
    rig::Pty port_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string screen_;
    size_t consumed_ = 0;
};
