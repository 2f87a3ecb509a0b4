// SPDX-License-Identifier: MIT
// The parts of the simulated called system: the line to the caller, the
// modem in command mode, our half of the greeting, and the two answering
// systems (lrzsz behind our own greeting, or a real mailer that greets and
// transfers by itself). Everything goes to one log with the time since start.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace farside {

using Clock = std::chrono::steady_clock;

enum Exit {
    kOk = 0,
    kSetup = 1,        // bad options, no pseudo-terminal, a tool missing
    kNoCaller = 2,     // nobody dialled within the time allowed
    kGreeting = 3,     // the greeting was incomplete or its hello damaged
    kRequest = 4,      // the request file did not arrive
    kSending = 5,      // sending the requested files failed
    kNotReleased = 6,  // the caller kept the line open after the call
};

struct Options {
    std::string dir = ".";
    std::string log;          // default: standard error
    std::string greetingLog;  // raw bytes the caller sent during the greeting
    std::string ptyFile;      // the slave's path is also written here
    std::string attach;       // a terminal to answer on instead of a new pair
    std::string scratch;      // where rz puts the request file (default: a temp dir)
    std::string trace;        // prefix of two files: every byte each way on the line
    bool noConnect = false;
    long hangupAfter = -1;  // close the line after this many bytes from sz
    int ringMs = 2000;
    int timeoutS = 240;
    bool hold = false;  // after the call, keep the pty until standard input ends
    int holdS = 120;
    std::string rz = "rz";
    std::string sz = "sz";
    std::vector<std::string> szOptions;  // given to sz before its files
    // sz on the line itself rather than on pipes through us, as a called
    // system's sz would be: nothing of its output is watched or cut.
    bool szOnLine = false;
    std::string peer = "lrzsz";  // or "ifcico": the answering system
    std::string ifcico = "/usr/lib/ifmail/ifcico";
    // Over IP on 127.0.0.1 in place of the modem: "tcp" (ifcico behind
    // socat) or "telnet" (ser2net to our line); empty: the modem.
    std::string listen;
    std::string socat = "socat";
    std::string ser2net = "ser2net";
};

extern Options opt;
extern Clock::time_point started;
extern Clock::time_point deadline;
extern std::FILE* logFile;

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int msUntil(Clock::time_point t);
// Now plus ms, but no later than the bound on the whole call.
Clock::time_point within(int ms);
void sleepMs(int ms);

// The master side of the pseudo-terminal. Before the caller has opened the
// slave, a read fails with EIO; that is waited out. Once the caller has been
// heard, EIO means the caller closed the line.
class Line {
public:
    bool open(std::string* slave) {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) return false;
        const char* name = ptsname(fd_);
        if (!name) return false;
        *slave = name;
        slave_ = name;
        // Raw from the start, so that nothing the caller writes before it sets
        // its own modes is echoed or translated.
        int s = ::open(name, O_RDWR | O_NOCTTY);
        if (s >= 0) {
            termios t{};
            if (tcgetattr(s, &t) == 0) {
                cfmakeraw(&t);
                tcsetattr(s, TCSANOW, &t);
            }
            ::close(s);
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // A terminal that exists already (the far end of a relayed line), in
    // place of a new pair: the caller is on the line's other side from the
    // start, and the line's end (a read that finds it closed) is the hang-up.
    bool attach(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return false;
        termios t{};
        if (tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
        slave_ = path;
        attached_ = true;
        return true;
    }

    int fd() const { return fd_; }
    const std::string& slave() const { return slave_; }
    bool hungUp() const { return hungUp_; }
    bool heard() const { return heard_; }

    // Fills the input buffer with what is waiting, waiting up to the time
    // point. False on timeout or hang-up.
    bool fill(Clock::time_point until) {
        if (fd_ < 0 || hungUp_) return false;
        for (;;) {
            unsigned char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                heard_ = true;
                if (traceIn_) std::fwrite(buf, 1, static_cast<size_t>(n), traceIn_), std::fflush(traceIn_);
                in_.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (attached_ && (n == 0 || (n < 0 && errno == EIO))) {
                hungUp_ = true;
                return false;
            }
            if (n < 0 && errno == EIO) {
                if (heard_) {
                    hungUp_ = true;
                    return false;
                }
                if (Clock::now() >= until) return false;
                sleepMs(20);  // nobody has the slave open yet
                continue;
            }
            if (n < 0 && errno != EAGAIN) {
                hungUp_ = true;
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            int left = msUntil(until);
            if (left == 0) return false;
            int r = ::poll(&p, 1, left > 50 ? 50 : left);
            if (r < 0 && errno != EINTR) return false;
        }
    }

    // Next byte, or -1 on timeout or hang-up.
    int get(Clock::time_point until) {
        if (pos_ >= in_.size()) {
            in_.clear();
            pos_ = 0;
            if (!fill(until)) return -1;
        }
        return static_cast<unsigned char>(in_[pos_++]);
    }

    bool hasBuffered() const { return pos_ < in_.size(); }

    // Everything read but not yet taken.
    std::string takeBuffered() {
        std::string s = in_.substr(pos_);
        in_.clear();
        pos_ = 0;
        return s;
    }

    // Writes all of it, within a bound; false once the caller has let go of
    // the line (at once: nobody will read what is left), or at the bound.
    bool write(const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        auto until = within(30'000);
        while (n > 0) {
            if (fd_ < 0 || hungUp_) return false;
            ssize_t w = ::write(fd_, p, n);
            if (w > 0) {
                if (traceOut_) std::fwrite(p, 1, static_cast<size_t>(w), traceOut_), std::fflush(traceOut_);
                p += w;
                n -= static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN) return false;
            // The line is full duplex: while the caller's side is full, what the
            // caller sends is still taken in (else both ends could wait on
            // each other, each with its output undelivered).
            pollfd pf{fd_, POLLOUT | POLLIN, 0};
            if (msUntil(until) == 0) return false;
            ::poll(&pf, 1, 50);
            if ((pf.revents & POLLIN) && !takeWaiting()) return false;
            if (callerGone(pf.revents)) {
                takeWaiting();
                hungUp_ = true;
                return false;
            }
        }
        return true;
    }
    bool write(const std::string& s) { return write(s.data(), s.size()); }
    bool put(int b) {
        unsigned char c = static_cast<unsigned char>(b);
        return write(&c, 1);
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        hungUp_ = true;
    }

    void trace(const std::string& prefix) {
        traceIn_ = std::fopen((prefix + ".from-caller").c_str(), "wb");
        traceOut_ = std::fopen((prefix + ".to-caller").c_str(), "wb");
    }

private:
    // The caller has closed its end: the master reports a hang-up, but a
    // write that waits for room polls for input too and would never read
    // the EIO that says so. Before the caller has opened the line, nobody
    // holds it either: that is no hang-up yet.
    bool callerGone(short revents) const {
        return (revents & POLLHUP) && !(revents & POLLIN) && (heard_ || attached_);
    }

    // Reads what is waiting without blocking. False once the caller has
    // closed its end (after everything it sent before has been read).
    bool takeWaiting() {
        unsigned char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                heard_ = true;
                if (traceIn_) std::fwrite(buf, 1, static_cast<size_t>(n), traceIn_), std::fflush(traceIn_);
                in_.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if ((n < 0 && errno == EIO && (heard_ || attached_)) || (n == 0 && attached_)) {
                hungUp_ = true;
                return false;
            }
            return true;
        }
    }

    std::FILE* traceIn_ = nullptr;
    std::FILE* traceOut_ = nullptr;
    std::string slave_;
    bool attached_ = false;
    int fd_ = -1;
    bool heard_ = false;
    bool hungUp_ = false;
    std::string in_;
    size_t pos_ = 0;
};

extern Line line;

// Waits until the caller has closed the line.
bool awaitRelease();

// Passes n bytes from an answering tool to the caller, counting them in
// *sent; with a hang-up set, only up to that count, and then the line is
// closed. True when the line was hung up here.
bool passToCaller(const char* tool, const char* bytes, size_t n, long long* sent);

// modem.cpp: true once CONNECT has been sent; the greeting, true when whole.
bool playModem();
bool playGreeting();

// Everything after CONNECT, with each answering system; the result is the
// exit code of the call.
int answerWithLrzsz(const std::string& scratch, const std::string& toolErr);
int answerWithIfcico(const std::string& work);

// ifcico.cpp: the mailer's configuration under dir (its path, "" on
// failure), its environment, and its log copied into ours.
std::string configureIfcico(const std::string& dir);
std::vector<std::string> ifcicoEnvironment();
void logMailerLog(const std::string& path);

// network.cpp. Each listener prints its port string (tcp:127.0.0.1:PORT,
// telnet:127.0.0.1:PORT) once it listens.
// The whole call with ifcico over raw TCP; the result is its exit code.
int answerOverTcp(const std::string& work);
// ser2net between a telnet port and the line's slave side.
bool startTelnetBridge(const std::string& slave, const std::string& work);
void stopTelnetBridge();
// The virtual modem: "HOST:PORT" dialled (numeric addresses only), and the
// connection joined to the line until either end closes.
bool dialNetwork(const std::string& number);
bool dialledNetwork();
int relayToNetwork();

}  // namespace farside
