/*
 * Starts a child process with its standard streams on a terminal, pipes or files, and collects its
 * end within a time bound. spawn prepares everything, forks and hands back the pid with our ends
 * of the pipes; writeAll can feed the input pipe, and waitChild polls the pid and turns its wait
 * status into a ChildExit through exitOfStatus. The session that spawn gives the child makes its
 * pid a process group id too, which waitChild relies on to kill the whole group at the deadline.
 */
#include "rig/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "rig/pty.h"

extern char** environ;

namespace rig {

using Clock = std::chrono::steady_clock;

void Child::closePipes() {
    for (int* fd : {&in, &out, &err}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

Child spawn(const ChildSetup& setup, std::string* error) {
    auto fail = [error](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        return Child{};
    };
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1}, errFromChild[2] = {-1, -1};
    if (setup.pipeIn && pipe2(toChild, O_CLOEXEC) != 0) return fail("pipe");
    if (setup.pipeOut && pipe2(fromChild, O_CLOEXEC) != 0) return fail("pipe");
    if (setup.pipeErr && pipe2(errFromChild, O_CLOEXEC) != 0) return fail("pipe");

    // Everything the child needs is prepared before the fork: between fork
    // and exec only async-signal-safe calls are made (threads may be running).
    std::vector<char*> argv;
    for (const std::string& a : setup.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.push_back(*e);
    for (const std::string& e : setup.env) envStrings.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* cwd = setup.cwd.empty() ? nullptr : setup.cwd.c_str();
    const char* inPath = setup.stdinFile.empty() ? "/dev/null" : setup.stdinFile.c_str();
    const char* outPath = setup.stdoutLog.empty() ? "/dev/null" : setup.stdoutLog.c_str();
    const char* errPath = setup.stderrLog.empty() ? "/dev/null" : setup.stderrLog.c_str();
    const int logFlags = O_WRONLY | O_CREAT | (setup.appendLogs ? O_APPEND : O_TRUNC);
    // A name without a slash is looked up in PATH; one with a slash, such as ./rz, is run as the
    // path it is.
    const bool search = setup.argv.empty() || setup.argv[0].find('/') == std::string::npos;

    pid_t pid = fork();
    if (pid < 0) return fail("fork");
    if (pid == 0) {
        setsid();
        int in, out;
        // Opened after setsid and without O_NOCTTY, so that the terminal becomes the controlling
        // one of the new session.
        int tty = setup.ttyPath.empty() ? setup.ttyFd : ::open(setup.ttyPath.c_str(), O_RDWR);
        if (!setup.ttyPath.empty() && tty < 0) _exit(126);
        if (!setup.ttyPath.empty()) {
            in = out = tty;
        } else if (setup.ttyFd >= 0) {
            if (setup.controllingTty) ioctl(setup.ttyFd, TIOCSCTTY, 0);
            in = out = setup.ttyFd;
        } else {
            in = setup.pipeIn ? toChild[0] : ::open(inPath, O_RDONLY);
            out = setup.pipeOut ? fromChild[1] : ::open(outPath, logFlags, 0644);
        }
        // Sharing out keeps one file offset for both streams, so neither overwrites the other's
        // lines in a log.
        int err = setup.pipeErr          ? errFromChild[1]
                  : setup.stderrToStdout ? out
                                        : ::open(errPath, logFlags, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        // dup2 leaves close-on-exec off on the copies, so 0 to 2 survive the exec.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        if (setup.closeStdin) ::close(0);
        if (cwd && chdir(cwd) != 0) _exit(126);
        // An ignored signal stays ignored across exec, so a parent that ignores SIGPIPE would
        // otherwise pass that on.
        signal(SIGPIPE, SIG_DFL);
        if (search) {
            execvpe(argv[0], argv.data(), envp.data());
        } else {
            execve(argv[0], argv.data(), envp.data());
        }
        // Reached only when the exec failed; 127 is the shell's status for a command not found,
        // and 126 above marks a failed setup.
        _exit(127);
    }
    Child c;
    c.pid = pid;
    if (setup.pipeIn) {
        ::close(toChild[0]);
        c.in = toChild[1];
    }
    if (setup.pipeOut) {
        ::close(fromChild[1]);
        c.out = fromChild[0];
        setNonBlocking(c.out);
    }
    if (setup.pipeErr) {
        ::close(errFromChild[1]);
        c.err = errFromChild[0];
        setNonBlocking(c.err);
    }
    return c;
}

std::string ChildExit::describe() const {
    std::ostringstream s;
    if (killed) s << "killed at the time limit";
    else if (exited) s << "exit status " << code;
    else if (signal) s << "ended by signal " << signal;
    else s << "unknown end";
    return s.str();
}

// With killed set, exited stays false even if the child ended by itself just before the signal:
// status 256 gives code 1 either way, but exited only when killed is false.
ChildExit exitOfStatus(int status, bool killed) {
    ChildExit e;
    e.killed = killed;
    if (WIFEXITED(status)) {
        e.exited = !killed;
        e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
    }
    return e;
}

ChildExit waitChild(pid_t pid, Clock::time_point deadline) {
    ChildExit result;
    if (pid <= 0) return result;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // No such child to wait for, as when it was reaped elsewhere: the result stays empty and
        // describes itself as "unknown end".
        if (r < 0 && errno != EINTR) return result;
        if (Clock::now() >= deadline) {
            // The group exists only once the child has run setsid; the second kill reaches a child
            // that has not got that far.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.killed = true;
            break;
        }
        usleep(5000);
    }
    return exitOfStatus(status, result.killed);
}

ChildExit waitChild(pid_t pid, std::chrono::milliseconds limit) {
    return waitChild(pid, Clock::now() + limit);
}

// A gone reader gives false only where SIGPIPE is ignored; otherwise the signal ends the writer.
// On false, part of the data may already be written.
bool writeAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        if (fd < 0) return false;
        ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace rig
