// farside: a simulated called system for whole-call tests and the demo.
//
// It creates a pseudo-terminal pair, prints the slave's path (the "serial
// port" for the caller) and plays, on the master side:
//   1. a Hayes modem: echoes what it is sent, answers AT commands with OK and
//      a dial command with CONNECT 9600 after a ring delay;
//   2. the answering half of the YooHoo/2U2 greeting, recording every byte
//      the caller sent during it;
//   3. a WaZOO session: lrzsz rz (on pipes) takes the caller's request file,
//      then lrzsz sz sends back every requested file this system holds.
// Everything it does goes to a log with the time since start; the exit
// status says how far the call got. Every wait is bounded.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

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
};

Options opt;
Clock::time_point started;
Clock::time_point deadline;
std::FILE* logFile = stderr;

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
    double t = std::chrono::duration<double>(Clock::now() - started).count();
    std::fprintf(logFile, "[%8.3f] ", t);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(logFile, fmt, ap);
    va_end(ap);
    std::fputc('\n', logFile);
    std::fflush(logFile);
}

int msUntil(Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    if (left < 0) return 0;
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

Clock::time_point within(int ms) {
    auto t = Clock::now() + std::chrono::milliseconds(ms);
    return t < deadline ? t : deadline;
}

void sleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// XMODEM CRC-16: polynomial 0x1021, initial 0, no reflection.
std::uint16_t crc16(const unsigned char* p, size_t n) {
    std::uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(p[i]) << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    return crc;
}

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

    int fd() const { return fd_; }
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

    // Everything read but not yet taken.
    std::string takeBuffered() {
        std::string s = in_.substr(pos_);
        in_.clear();
        pos_ = 0;
        return s;
    }

    bool write(const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        auto until = within(30'000);
        while (n > 0) {
            if (fd_ < 0) return false;
            ssize_t w = ::write(fd_, p, n);
            if (w > 0) {
                if (traceOut_) std::fwrite(p, 1, static_cast<size_t>(w), traceOut_), std::fflush(traceOut_);
                p += w;
                n -= static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN) return false;
            pollfd pf{fd_, POLLOUT, 0};
            if (msUntil(until) == 0) return false;
            ::poll(&pf, 1, 50);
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
    std::FILE* traceIn_ = nullptr;
    std::FILE* traceOut_ = nullptr;
    int fd_ = -1;
    bool heard_ = false;
    bool hungUp_ = false;
    std::string in_;
    size_t pos_ = 0;
};

Line line;

// ---------------------------------------------------------------- modem

// Plays the modem in command mode until a dial command has been answered.
// Returns true once CONNECT has been sent.
bool playModem() {
    std::string command;
    for (;;) {
        int b = line.get(deadline);
        if (b < 0) {
            logf(line.heard() ? "caller hung up in command mode" : "no caller");
            return false;
        }
        line.put(b);  // echo, as a modem with E1 does
        if (b != '\r') {
            if (b != '\n' && command.size() < 200) command += static_cast<char>(b);
            continue;
        }
        std::string upper;
        for (char c : command) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string seen = command;
        command.clear();
        if (upper.rfind("AT", 0) != 0) continue;
        if (upper.find('D', 2) == std::string::npos) {
            logf("command %s: OK", seen.c_str());
            line.write("\r\nOK\r\n");
            continue;
        }
        logf("dial %s", seen.c_str());
        sleepMs(opt.ringMs);
        if (opt.noConnect) {
            logf("no answer: the modem stays silent");
            return false;
        }
        line.write("\r\nCONNECT 9600\r\n");
        logf("connect");
        return true;
    }
}

// ---------------------------------------------------------------- greeting

constexpr int YOOHOO = 0xF1, ENQ = 0x05, ACK = 0x06, HELLO_LEAD = 0x1F;
constexpr unsigned kHelloSize = 128;
constexpr unsigned kZmodemCapability = 0x0004;
constexpr unsigned kWazooFileRequests = 0x8000;

std::vector<unsigned char> ourHello() {
    std::vector<unsigned char> p(kHelloSize, 0);
    auto put16 = [&p](unsigned at, unsigned v) {
        p[at] = v & 0xFF;
        p[at + 1] = (v >> 8) & 0xFF;
    };
    put16(0, 'o');
    put16(2, 1);
    std::memcpy(&p[10], "Far Side BBS", 12);
    std::memcpy(&p[70], "Sim Sysop", 9);
    put16(90, 2);    // zone
    put16(92, 250);  // net
    put16(94, 1);    // node
    put16(114, kZmodemCapability | kWazooFileRequests);
    return p;
}

unsigned get16(const unsigned char* p) { return p[0] | p[1] << 8; }

// The answering half: YOOHOO gets ENQ; the caller's hello gets ACK and our
// own YOOHOO; the caller's ENQ gets our hello; the caller's ACK ends it.
bool playGreeting() {
    std::string seen;
    int yoohoos = 0;
    bool helloOk = false, enqSeen = false, ackSeen = false;
    auto until = within(90'000);
    while (!ackSeen) {
        int b = line.get(until);
        if (b < 0) {
            logf(line.hungUp() ? "caller hung up during the greeting" : "greeting timed out");
            break;
        }
        seen += static_cast<char>(b);
        if (b == YOOHOO) {
            ++yoohoos;
            logf("yoohoo %d", yoohoos);
            line.put(ENQ);
        } else if (b == HELLO_LEAD) {
            unsigned char hello[kHelloSize + 2];
            size_t got = 0;
            auto helloUntil = within(10'000);
            while (got < sizeof hello) {
                int c = line.get(helloUntil);
                if (c < 0) break;
                hello[got++] = static_cast<unsigned char>(c);
                seen += static_cast<char>(c);
            }
            if (got < sizeof hello) {
                logf("hello cut short after %zu bytes", got);
                break;
            }
            unsigned ours = crc16(hello, kHelloSize);
            unsigned theirs = hello[kHelloSize] << 8 | hello[kHelloSize + 1];
            if (ours != theirs) {
                logf("hello crc bad: ours %04x, theirs %04x", ours, theirs);
                line.put('?');
                continue;
            }
            helloOk = true;
            std::string name(reinterpret_cast<char*>(hello + 10), strnlen(reinterpret_cast<char*>(hello + 10), 60));
            while (!name.empty() && name.back() == ' ') name.pop_back();
            logf("hello crc ok: %u:%u/%u.%u \"%s\" capabilities %04x", get16(hello + 90),
                 get16(hello + 92), get16(hello + 94), get16(hello + 96), name.c_str(),
                 get16(hello + 114));
            line.put(ACK);
            line.put(YOOHOO);
        } else if (b == ENQ) {
            enqSeen = true;
            logf("enq: sending our hello");
            auto p = ourHello();
            std::uint16_t crc = crc16(p.data(), p.size());
            line.put(HELLO_LEAD);
            line.write(p.data(), p.size());
            line.put(crc >> 8);
            line.put(crc & 0xFF);
        } else if (b == ACK) {
            ackSeen = true;
            logf("ack");
        } else {
            logf("greeting: unexpected byte %02x", b);
        }
    }
    if (!opt.greetingLog.empty()) {
        if (std::FILE* f = std::fopen(opt.greetingLog.c_str(), "wb")) {
            std::fwrite(seen.data(), 1, seen.size(), f);
            std::fclose(f);
        }
    }
    bool ok = yoohoos > 0 && helloOk && enqSeen && ackSeen;
    logf("greeting %s (%zu bytes seen)", ok ? "complete" : "incomplete", seen.size());
    return ok;
}

// ---------------------------------------------------------------- tools

struct Child {
    pid_t pid = -1;
    int in = -1;   // our end of its standard input
    int out = -1;  // our end of its standard output
};

Child spawnTool(const std::vector<std::string>& argv, const std::string& cwd,
                const std::string& errLog) {
    Child c;
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0) return c;
    if (pipe(fromChild) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return c;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        int err = ::open(errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) dup2(err, 2);
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (pid < 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return c;
    }
    c.pid = pid;
    c.in = toChild[1];
    c.out = fromChild[0];
    fcntl(c.out, F_SETFL, fcntl(c.out, F_GETFL) | O_NONBLOCK);
    return c;
}

// What a tool wrote on its standard error goes into the log when it ends;
// of its progress reports only the last one.
void logToolOutput(const char* tool, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 1 << 20) text.append(buf, n);
    std::fclose(f);
    std::remove(path.c_str());
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(start, end - start);
        start = end + 1;
        for (char& c : l)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        while (!l.empty() && l.back() == ' ') l.pop_back();
        size_t first = l.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        l = l.substr(first);
        bool progress = l.rfind("Bytes ", 0) == 0;
        if (progress && !lines.empty() && lines.back().rfind("Bytes ", 0) == 0)
            lines.back() = l;
        else
            lines.push_back(l);
    }
    for (auto& l : lines) logf("%s: %s", tool, l.c_str());
}

// Waits for the tool to end, up to the time point; then kills it. Returns its
// exit status, or -1 when it had to be killed.
int finishTool(Child& c, Clock::time_point until) {
    if (c.in >= 0) ::close(c.in);
    if (c.out >= 0) ::close(c.out);
    c.in = c.out = -1;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (msUntil(until) == 0) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
            return -1;
        }
        sleepMs(20);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeAllTo(int fd, const char* p, size_t n) {
    while (n > 0 && fd >= 0) {
        ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the tool is gone
        }
    }
}

// ---------------------------------------------------------------- request

// The start of rz's hex ZFIN header (ZDLE, "B", type 08) and the length of
// what follows it.
constexpr char kHexZfin[] = "\x18" "B08";
constexpr size_t kHexHeaderTail = 14;  // 8 data and 4 CRC digits, CR, LF

// rz takes the caller's request file in the scratch directory. Its output
// reaches the line only up to its first ZFIN: after that, rz may send ZFIN
// again when a byte other than "O" reaches it first, and a late extra ZFIN
// would end the caller's receiving batch before it starts.
bool takeRequest(const std::string& scratch, const std::string& errLog, std::string* leftover) {
    Child rz = spawnTool({opt.rz, "-b"}, scratch, errLog);
    if (rz.pid < 0) {
        logf("cannot start %s", opt.rz.c_str());
        return false;
    }
    logf("rz started");
    std::string fromRz;       // everything rz wrote
    size_t relayed = 0;       // how much of it went to the line
    size_t zfinEnd = std::string::npos;
    int osAfterZfin = 0;
    bool toRz = true;  // line bytes still go to rz
    size_t dropped = 0;
    auto until = within(120'000);
    bool rzOpen = true;

    while (rzOpen && msUntil(until) > 0) {
        pollfd p[2] = {{line.hungUp() ? -1 : line.fd(), POLLIN, 0}, {rz.out, POLLIN, 0}};
        int n = ::poll(p, 2, 50);
        if (n < 0 && errno != EINTR) break;
        if (p[1].revents) {
            char buf[4096];
            ssize_t r = ::read(rz.out, buf, sizeof buf);
            if (r > 0) {
                fromRz.append(buf, static_cast<size_t>(r));
                if (zfinEnd == std::string::npos) {
                    size_t at = fromRz.find(kHexZfin);
                    if (at != std::string::npos &&
                        fromRz.size() >= at + sizeof kHexZfin - 1 + kHexHeaderTail)
                        zfinEnd = at + sizeof kHexZfin - 1 + kHexHeaderTail;
                }
                size_t limit = zfinEnd == std::string::npos ? fromRz.size() : zfinEnd;
                if (limit > relayed) {
                    logf("rz -> caller: %zu bytes", limit - relayed);
                    line.write(fromRz.data() + relayed, limit - relayed);
                    relayed = limit;
                    if (zfinEnd != std::string::npos) logf("rz sent ZFIN");
                }
                if (fromRz.size() > relayed) {
                    dropped += fromRz.size() - relayed;
                    relayed = fromRz.size();
                    zfinEnd = fromRz.size();
                }
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                rzOpen = false;
            }
        }
        if (p[0].revents && line.fill(Clock::now())) {
            std::string got = line.takeBuffered();
            if (!toRz) {
                *leftover += got;
                continue;
            }
            size_t take = got.size();
            if (zfinEnd != std::string::npos) {
                // Up to and including the caller's "OO"; what follows is the
                // caller's receiving side, for whoever sends next.
                for (size_t i = 0; i < got.size(); ++i) {
                    if (got[i] == 'O' && ++osAfterZfin == 2) {
                        take = i + 1;
                        toRz = false;
                        break;
                    }
                }
            }
            logf("caller -> rz: %zu bytes", take);
            writeAllTo(rz.in, got.data(), take);
            if (!toRz) {
                *leftover += got.substr(take);
                ::close(rz.in);
                rz.in = -1;
            }
        }
    }
    if (line.hungUp() && toRz) *leftover = line.takeBuffered();
    int code = finishTool(rz, within(10'000));
    logToolOutput("rz", errLog);
    if (dropped) logf("dropped %zu bytes rz sent after its first ZFIN", dropped);
    logf("rz exit %d", code);
    return code == 0;
}

bool isRequestName(const std::string& name) {
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".REQ") == 0;
}

// The names requested, in order, from every request file rz received.
std::vector<std::string> readRequests(const std::string& scratch) {
    std::vector<std::string> names;
    DIR* d = opendir(scratch.c_str());
    if (!d) return names;
    std::vector<std::string> files;
    while (dirent* e = readdir(d))
        if (isRequestName(e->d_name)) files.push_back(e->d_name);
    closedir(d);
    for (auto& f : files) {
        std::string text;
        if (std::FILE* in = std::fopen((scratch + "/" + f).c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
            std::fclose(in);
        }
        logf("request file %s, %zu bytes", f.c_str(), text.size());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string name = text.substr(start, end - start);
            if (!name.empty() && name.back() == '\r') name.pop_back();
            if (!name.empty()) names.push_back(name);
            start = end + 1;
        }
    }
    if (files.empty()) logf("no request file arrived");
    return names;
}

// Only plain names of regular files in the offered directory are served.
std::vector<std::string> choose(const std::vector<std::string>& requested) {
    std::vector<std::string> serve;
    for (auto& name : requested) {
        if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
            logf("refused %s", name.c_str());
            continue;
        }
        struct stat st{};
        if (lstat((opt.dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            logf("missing %s", name.c_str());
            continue;
        }
        logf("serve %s, %lld bytes", name.c_str(), static_cast<long long>(st.st_size));
        serve.push_back(name);
    }
    return serve;
}

// ---------------------------------------------------------------- sending

std::string hexHeader(int type) {
    unsigned char h[5] = {static_cast<unsigned char>(type), 0, 0, 0, 0};
    std::uint16_t crc = crc16(h, 5);
    char s[32];
    std::snprintf(s, sizeof s, "**\x18" "B%02x%02x%02x%02x%02x%04x\r\n", h[0], h[1], h[2], h[3],
                  h[4], crc);
    return s;
}

// Waits until the line has carried the given text (the search includes what
// is already in *seen). False on timeout or hang-up.
bool awaitOnLine(std::string* seen, const std::string& what, Clock::time_point until) {
    while (seen->find(what) == std::string::npos) {
        if (!line.fill(until)) return false;
        *seen += line.takeBuffered();
    }
    return true;
}

// Nothing to send: a batch of no files, our ZFIN for the caller's ZRINIT.
bool sendEmptyBatch(std::string leftover) {
    auto until = within(30'000);
    if (!awaitOnLine(&leftover, "\x18" "B01", until)) {
        logf("no ZRINIT from the caller");
        return false;
    }
    std::string seen;
    for (int tries = 0; tries < 5; ++tries) {
        line.write(hexHeader(8));
        logf("empty batch: ZFIN sent");
        if (awaitOnLine(&seen, "\x18" "B08", within(3'000))) {
            line.write("OO");
            logf("empty batch: ZFIN answered, OO sent");
            return true;
        }
        if (line.hungUp()) break;
    }
    logf("empty batch: the caller never answered ZFIN");
    return false;
}

// sz on pipes, relayed to and from the line. With a hang-up set, the line is
// closed once that many bytes of sz's output have gone out.
bool sendFiles(const std::vector<std::string>& names, const std::string& leftover,
               const std::string& errLog, bool* hungUp) {
    std::vector<std::string> argv = {opt.sz, "-b"};
    for (auto& n : names) argv.push_back(n);
    Child sz = spawnTool(argv, opt.dir, errLog);
    if (sz.pid < 0) {
        logf("cannot start %s", opt.sz.c_str());
        return false;
    }
    logf("sz started with %zu files", names.size());
    writeAllTo(sz.in, leftover.data(), leftover.size());
    long long sent = 0;
    auto until = within(180'000);
    bool szOpen = true;
    while (szOpen && msUntil(until) > 0) {
        pollfd p[2] = {{sz.out, POLLIN, 0}, {line.hungUp() ? -1 : line.fd(), POLLIN, 0}};
        int n = ::poll(p, 2, 50);
        if (n < 0 && errno != EINTR) break;
        if (p[0].revents) {
            char buf[4096];
            ssize_t r = ::read(sz.out, buf, sizeof buf);
            if (r > 0) {
                size_t take = static_cast<size_t>(r);
                if (opt.hangupAfter >= 0 && sent + r >= opt.hangupAfter)
                    take = static_cast<size_t>(opt.hangupAfter - sent);
                line.write(buf, take);
                sent += static_cast<long long>(take);
                if (take < static_cast<size_t>(r) ||
                    (opt.hangupAfter >= 0 && sent >= opt.hangupAfter)) {
                    logf("hanging up after %lld bytes from sz", sent);
                    line.close();
                    *hungUp = true;
                    break;
                }
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                szOpen = false;
            }
        }
        if (p[1].revents && line.fill(Clock::now())) {
            std::string got = line.takeBuffered();
            writeAllTo(sz.in, got.data(), got.size());
        }
        if (line.hungUp() && !*hungUp) {
            logf("the caller closed the line before sz ended");
            break;
        }
    }
    if (*hungUp) {
        kill(sz.pid, SIGTERM);
    } else {
        // sz may still be finishing; what it writes now has nowhere to go.
        auto drainUntil = within(5'000);
        while (msUntil(drainUntil) > 0) {
            pollfd p{sz.out, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t r = ::read(sz.out, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
    }
    int code = finishTool(sz, within(10'000));
    logToolOutput("sz", errLog);
    logf("sz exit %d after %lld bytes", code, sent);
    return code == 0;
}

// ---------------------------------------------------------------- main

void usage() {
    std::fprintf(stderr,
                 "usage: farside [options]\n"
                 "  --dir DIR            files offered to the caller (default .)\n"
                 "  --log FILE           log of the call (default standard error)\n"
                 "  --greeting-log FILE  raw bytes the caller sent during the greeting\n"
                 "  --pty-file FILE      also write the line's path here\n"
                 "  --scratch DIR        where the request file is received\n"
                 "  --no-connect         the modem never answers the dial command\n"
                 "  --hangup-after N     close the line after N bytes of sz's output\n"
                 "  --ring-ms MS         delay before CONNECT (default 2000)\n"
                 "  --timeout S          bound on the whole call (default 240)\n"
                 "  --hold               after the call keep the line until standard input ends\n"
                 "  --hold-seconds S     bound on --hold (default 120)\n"
                 "  --trace PREFIX       every byte each way to PREFIX.from-caller/.to-caller\n"
                 "  --rz PATH, --sz PATH the lrzsz tools (default from PATH)\n");
}

bool parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        auto number = [&](long* v) {
            std::string s;
            if (!value(&s)) return false;
            char* end = nullptr;
            *v = std::strtol(s.c_str(), &end, 10);
            return end && *end == '\0' && !s.empty();
        };
        long n = 0;
        bool ok = true;
        if (a == "--dir") ok = value(&opt.dir);
        else if (a == "--log") ok = value(&opt.log);
        else if (a == "--greeting-log") ok = value(&opt.greetingLog);
        else if (a == "--pty-file") ok = value(&opt.ptyFile);
        else if (a == "--scratch") ok = value(&opt.scratch);
        else if (a == "--trace") ok = value(&opt.trace);
        else if (a == "--rz") ok = value(&opt.rz);
        else if (a == "--sz") ok = value(&opt.sz);
        else if (a == "--no-connect") opt.noConnect = true;
        else if (a == "--hold") opt.hold = true;
        else if (a == "--hangup-after") ok = number(&opt.hangupAfter) && opt.hangupAfter >= 0;
        else if (a == "--ring-ms") ok = number(&n) && n >= 0 && (opt.ringMs = static_cast<int>(n), true);
        else if (a == "--timeout") ok = number(&n) && n > 0 && (opt.timeoutS = static_cast<int>(n), true);
        else if (a == "--hold-seconds") ok = number(&n) && n >= 0 && (opt.holdS = static_cast<int>(n), true);
        else ok = false;
        if (!ok) return false;
    }
    return true;
}

// Waits until the caller has closed the line.
bool awaitRelease() {
    if (line.fd() < 0) return true;
    auto until = deadline;
    while (!line.hungUp()) {
        if (!line.fill(until)) {
            if (!line.hungUp()) return false;
            break;
        }
        line.takeBuffered();
    }
    logf("caller released the line");
    return true;
}

int finish(int code) {
    logf("result %d", code);
    std::printf("done %d\n", code);
    std::fflush(stdout);
    if (opt.hold) {
        // The test inspects the line (a second open, its modes) before it
        // lets us go by closing our standard input.
        pollfd p{0, POLLIN, 0};
        auto until = Clock::now() + std::chrono::seconds(opt.holdS);
        while (msUntil(until) > 0) {
            if (::poll(&p, 1, msUntil(until)) <= 0) break;
            char c;
            ssize_t r = ::read(0, &c, 1);
            if (r <= 0 && !(r < 0 && errno == EINTR)) break;
        }
    }
    line.close();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    started = Clock::now();
    signal(SIGPIPE, SIG_IGN);
    if (!parse(argc, argv)) {
        usage();
        return kSetup;
    }
    deadline = started + std::chrono::seconds(opt.timeoutS);
    if (!opt.log.empty()) {
        logFile = std::fopen(opt.log.c_str(), "w");
        if (!logFile) {
            std::perror(opt.log.c_str());
            return kSetup;
        }
    }
    std::string slave;
    if (!line.open(&slave)) {
        std::perror("pseudo-terminal");
        return kSetup;
    }
    if (!opt.trace.empty()) line.trace(opt.trace);
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);
    if (!opt.ptyFile.empty()) {
        std::string tmp = opt.ptyFile + ".tmp";
        if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%s\n", slave.c_str());
            std::fclose(f);
            std::rename(tmp.c_str(), opt.ptyFile.c_str());
        }
    }
    logf("line %s, offering %s", slave.c_str(), opt.dir.c_str());

    std::string scratchRoot;
    std::string scratch = opt.scratch;
    if (scratch.empty()) {
        char templ[] = "/tmp/farside-XXXXXX";
        if (!mkdtemp(templ)) return finish(kSetup);
        scratchRoot = templ;
        scratch = scratchRoot + "/request";
        mkdir(scratch.c_str(), 0755);
    }
    auto cleanup = [&](int code) {
        if (!scratchRoot.empty()) {
            std::string cmd = "rm -rf '" + scratchRoot + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        }
        return code;
    };

    if (!playModem()) {
        if (!line.heard()) return cleanup(finish(kNoCaller));
        // A modem that never answers: the caller goes on alone; wait for it
        // to give up and close the line.
        return cleanup(finish(awaitRelease() ? kOk : kNotReleased));
    }
    if (!playGreeting()) {
        awaitRelease();
        return cleanup(finish(kGreeting));
    }
    std::string leftover;
    std::string toolErr = (scratchRoot.empty() ? scratch : scratchRoot) + "/tool.stderr";
    if (!takeRequest(scratch, toolErr, &leftover)) {
        awaitRelease();
        return cleanup(finish(kRequest));
    }
    auto serve = choose(readRequests(scratch));
    bool hungUp = false;
    bool sent = serve.empty() ? sendEmptyBatch(leftover)
                              : sendFiles(serve, leftover, toolErr, &hungUp);
    if (hungUp) return cleanup(finish(kOk));
    if (!sent) {
        awaitRelease();
        return cleanup(finish(kSending));
    }
    return cleanup(finish(awaitRelease() ? kOk : kNotReleased));
}
