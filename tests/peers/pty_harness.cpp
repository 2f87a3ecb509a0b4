/*
 * Moves bytes between two pseudo-terminal pairs and supplies the process, file and text helpers
 * around that. Line::open opens both ends and then starts a Relay on their masters, so programs on
 * the two slaves talk as if joined by a cable. The Relay's thread does the copying, recording and
 * optional damaging of bytes until it is stopped, and its traces are shared with callers under a
 * lock. A Watchdog bounds a child's run time from a thread of its own.
 */
#include "pty_harness.h"

#include "rig/line.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <sstream>

namespace peers {

namespace {

using Clock = std::chrono::steady_clock;

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Resets the variable to -1, so closing twice is harmless.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// The masters are made non-blocking before the thread starts, so one stalled side cannot block the
// loop that serves both directions. If the pipe fails, both ends become -1, which poll ignores and
// stop() checks for.
Relay::Relay(int masterA, int masterB) : a_(masterA), b_(masterB) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    setNonBlocking(a_);
    setNonBlocking(b_);
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    stop();
    closeFd(wake_[0]);
    closeFd(wake_[1]);
}

void Relay::stop() {
    if (!thread_.joinable()) return;
    // Set before the write, so the woken thread sees it when it tests the loop condition. Without
    // a pipe, the 200 ms poll timeout still ends the loop.
    stopping_ = true;
    char c = 0;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
    thread_.join();
}

std::string Relay::traceAtoB() const {
    std::lock_guard<std::mutex> g(traceLock_);
    return traceAB_;
}

std::string Relay::traceBtoA() const {
    std::lock_guard<std::mutex> g(traceLock_);
    return traceBA_;
}

void Relay::run() {
    // Unpaced and undamaged but for the one flipped bit a test may ask for;
    // each direction keeps a trace of what it carried.
    auto watch = [this](std::string& trace, std::atomic<std::uint64_t>& count,
                        std::atomic<std::int64_t>& damage) {
        return [this, &trace, &count, &damage](unsigned char* bytes, std::size_t n) {
            // The damage position is an offset in the direction's whole stream, and count is where
            // this chunk starts. With damage 10, count 8 and n 4, at is 2 and the chunk's third
            // byte is flipped. A negative damage means none is wanted.
            std::int64_t at = damage.load() - static_cast<std::int64_t>(count.load());
            if (damage.load() >= 0 && at >= 0 && at < static_cast<std::int64_t>(n)) {
                bytes[at] ^= 0x01;
                // Disarmed after one hit, so later chunks pass unchanged.
                damage = -1;
                damaged_ = true;
            }
            count += n;
            // The trace is taken after the flip, so it shows the damaged byte. It keeps the first
            // kTraceLimit bytes and drops the rest.
            std::lock_guard<std::mutex> g(traceLock_);
            if (trace.size() < kTraceLimit)
                trace.append(reinterpret_cast<char*>(bytes), std::min(n, kTraceLimit - trace.size()));
        };
    };
    rig::LineDirection ab(a_, b_, 0, {}, 1, 64 * 1024), ba(b_, a_, 0, {}, 1, 64 * 1024);
    ab.onTake = watch(traceAB_, countAB_, damageAB_);
    ba.onTake = watch(traceBA_, countBA_, damageBA_);
    while (!stopping_) {
        pollfd fds[3] = {{a_, 0, 0}, {b_, 0, 0}, {wake_[0], POLLIN, 0}};
        // Input is asked for only while that direction has room, which pushes back on a fast
        // sender. Output is asked for only while bytes are held, since an idle writable master
        // would otherwise wake poll at once.
        if (ab.roomToTake()) fds[0].events |= POLLIN;
        if (ba.roomToTake()) fds[1].events |= POLLIN;
        if (ba.holding()) fds[0].events |= POLLOUT;
        if (ab.holding()) fds[1].events |= POLLOUT;
        int n = poll(fds, 3, 200);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The sum of all four counters tells, after the transfers, whether this pass moved
        // anything.
        const auto before = ab.counts().in + ab.counts().out + ba.counts().in + ba.counts().out;
        auto now = rig::Clock::now();
        if (fds[0].revents & POLLIN) ab.take(now);
        if (fds[1].revents & POLLIN) ba.take(now);
        ab.deliver(now);
        ba.deliver(now);
        // A master whose slave is closed reports a hang-up on every poll;
        // do not spin on it.
        const auto after = ab.counts().in + ab.counts().out + ba.counts().in + ba.counts().out;
        if (n > 0 && before == after && !(fds[2].revents & POLLIN)) usleep(2000);
    }
}

// Runs before the members are destroyed, so the relay thread has ended by the time farEnd and
// ourEnd go.
Line::~Line() { close(); }

ChildSetup farEndChild(const Line& line, std::vector<std::string> argv, const std::string& cwd,
                       const std::string& log) {
    ChildSetup child;
    child.argv = std::move(argv);
    child.cwd = cwd;
    child.ttyFd = line.farEnd.slave;
    child.controllingTty = true;
    child.stderrLog = log;
    return child;
}

bool Line::open(std::string* error) {
    // If farEnd fails, ourEnd is not tried, and no relay is started on either failure.
    if (!farEnd.open(error) || !ourEnd.open(error)) return false;
    relay = new Relay(farEnd.master, ourEnd.master);
    return true;
}

void Line::close() {
    delete relay;
    relay = nullptr;
}

Watchdog::Watchdog(pid_t pid, Clock::time_point deadline) : pid_(pid), deadline_(deadline) {
    thread_ = std::thread([this] {
        while (!cancelled_) {
            if (Clock::now() >= deadline_) {
                // cancel() takes the same lock, so once it has the lock the kill has either been
                // sent or never will be. Cancelling before reaping the child therefore keeps the
                // signal off a reused pid.
                std::lock_guard<std::mutex> g(lock_);
                if (!cancelled_) {
                    fired_ = true;
                    // The negative pid signals the process group; the second call covers a child
                    // that does not lead a group of that number.
                    kill(-pid_, SIGKILL);
                    kill(pid_, SIGKILL);
                }
                return;
            }
            usleep(10000);
        }
    });
}

Watchdog::~Watchdog() { cancel(); }

void Watchdog::cancel() {
    {
        std::lock_guard<std::mutex> g(lock_);
        cancelled_ = true;
    }
    if (thread_.joinable()) thread_.join();
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zarno-peers-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated buffer. On failure
    // path_ stays empty and the destructor does nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    if (keep_) {
        std::fprintf(stderr, "kept %s\n", path_.c_str());
        return;
    }
    // The error_code overload reports failures without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& name) const {
    std::string p = path_ + "/" + name;
    mkdir(p.c_str(), 0755);
    return p;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

bool readFile(const std::string& path, std::string* bytes) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    // An empty file sets the fail bit on s, not on f, and still yields an empty string and true.
    s << f.rdbuf();
    *bytes = s.str();
    return true;
}

// The fallback is for a file that cannot be opened; an empty file returns an empty string.
std::string readFileOr(const std::string& path, const std::string& fallback) {
    std::string s;
    return readFile(path, &s) ? s : fallback;
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    // readdir gives no fixed order, so sorting makes results comparable. A directory that cannot
    // be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string describeDifference(const std::string& expected, const std::string& actual) {
    std::ostringstream s;
    size_t n = std::min(expected.size(), actual.size());
    size_t i = 0;
    while (i < n && expected[i] == actual[i]) ++i;
    s << "expected " << expected.size() << " bytes, got " << actual.size() << "; ";
    // When one string is a prefix of the other, the offset is the shorter length: "abc" against
    // "abcd" differs at 3, with no byte values shown.
    if (i == n && expected.size() == actual.size()) {
        s << "identical";
    } else {
        char b[64];
        s << "first difference at offset " << i;
        if (i < n) {
            std::snprintf(b, sizeof b, " (expected 0x%02x, got 0x%02x)",
                          static_cast<unsigned char>(expected[i]),
                          static_cast<unsigned char>(actual[i]));
            s << b;
        }
    }
    return s.str();
}

std::string lastLines(const std::string& text, int lines) {
    size_t end = text.size();
    // A final newline ends the last line rather than starting another. For "a\nb\nc\n" and 2, the
    // search steps back from 5 to 3 to 1, giving "b\nc\n".
    if (end > 0 && text[end - 1] == '\n') --end;
    size_t from = end;
    for (int i = 0; i < lines; ++i) {
        if (from == 0) return text;
        size_t nl = text.rfind('\n', from - 1);
        if (nl == std::string::npos) return text;
        from = nl;
    }
    return text.substr(from + 1);
}

std::string hexTail(const std::string& bytes, size_t count) {
    size_t from = bytes.size() > count ? bytes.size() - count : 0;
    std::string s;
    char b[4];
    for (size_t i = from; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
        s += b;
        // Rows of 32 are counted from the first byte shown, not from the start of the data.
        s += (i + 1 - from) % 32 == 0 ? '\n' : ' ';
    }
    return s;
}

}  // namespace peers
