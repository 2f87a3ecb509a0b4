// SPDX-License-Identifier: MIT
// The services on POSIX: a terminal device (real serial port, USB modem or
// pseudo-terminal) in raw mode, or a connection over IP (posix_socket.cpp),
// and sleeps; the directory search is in posix_find.cpp. Both kinds of line
// share the receive and transmit buffers and the waits; only a terminal has
// settings, a lock and modem lines, and only a telnet connection has its
// codec between the buffers and the socket. Return codes are errno values. Every system call goes
// through the table of posix.h.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "diag/console.h"
#include "platform/dialout_lock.h"
#include "platform/posix.h"
#include "platform/signals.h"
#include "platform/telnet.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long queued output may take to reach the line before DTR changes or the
// device closes, and how long a line may refuse all output before a write fails.
constexpr auto kDrainLimit = std::chrono::seconds(3);
// How long the far side must have sent nothing before the line's earlier
// settings go back at the close (see quietBeforeRestore).
constexpr auto kQuietBeforeRestore = std::chrono::milliseconds(300);
constexpr int kWriteStallMs = 60'000;

// Received bytes are read from the device in chunks into this buffer, so the
// engine's query-then-read of every single byte costs no system call while
// the buffer holds data.
constexpr size_t kReceiveBuffer = 16384;
// Below this many held bytes a query of the waiting count also looks for bytes
// that have arrived since (one system call), so that it counts them too.
constexpr size_t kTopUpBelow = 256;
// A read from a connection shorter than this is acknowledged at once (see refill).
constexpr size_t kAckAtOnceBelow = 1024;
// A sender looks for a header between every two data subpackets, a few
// microseconds apart, and the line is nearly always silent then. After a
// query that found the device empty, further queries within this time report
// nothing without asking it again (an empty read of a terminal is a system
// call with locks and a wait for the kernel's input work); a pause or a wait
// for input, and every read, ask it at once. A header from the far side is
// then seen this much later at most.
constexpr auto kEmptyFor = std::chrono::microseconds(500);

// Written bytes are gathered here and handed to the device when the buffer is
// full, before every pause (a wait for input included), every change of the
// line's settings and the close. The engine writes a frame in many small
// pieces (an escaped byte alone, a hex header byte by byte); gathered, they
// cost one system call instead of dozens, and the far side sees every byte
// before we wait for its answer. A count query is no wait: a sender that
// looks for a header between blocks keeps gathering.
// Like any transmit queue, it reports a failure to deliver on the next write.
constexpr size_t kTransmitBuffer = 16384;
// Gathered output is also handed over, without waiting, as soon as this much
// has gathered: a terminal takes a piece this size at once where a whole
// buffer overfills it (a pseudo-terminal holds a few KiB; the writes it
// refuses and the waits for room that follow cost more than the pieces),
// and the far side starts on the first piece while we make the next. On a
// line whose bit rate we set, a piece is what it carries in kPieceTime.
// A line that refuses part of a piece is full, and is offered more only as
// the gathered bytes grow (see flushOutput).
constexpr size_t kPiece = 1024;
constexpr auto kPieceTime = std::chrono::milliseconds(20);
// On such a line, no more than this much of the line's time is handed over
// ahead of it: the sender stays near what the line carries, so that it hears
// an answer (a ZRPOS) to what it sent while little of the rest is queued.
constexpr auto kLeadOfLine = std::chrono::milliseconds(250);

// The settings we chose are looked at again, at a wait for input, after we
// have written (the far end of a pseudo-terminal changes the settings it
// shares with us in answer to what it reads: sz sets IXON, BRKINT and VMIN 1
// once it has our ZRINIT) and, as a backstop, once this long has passed.
// Input taken with IXON on goes through the kernel a byte at a time, at
// forty times the cost; a look costs one system call.
constexpr auto kSettingsLookEvery = std::chrono::seconds(1);

struct Line {
    int fd = -1;
    bool socket = false;      // a connection over IP: no settings, no lock
    bool telnet = false;      // ... that speaks telnet through `codec`
    bool peerClosed = false;  // the far end has closed it: silent from now on
    APIRET ended = NO_ERROR;  // telnet with commands alone: every read and write fails so
    TelnetCodec codec;
    termios saved{};
    termios chosen{};  // what we set, as the device reported it back
    bool writtenSinceLook = false;
    Clock::time_point nextLook{};
    unsigned char buf[kReceiveBuffer];
    size_t head = 0;  // next byte to deliver
    size_t tail = 0;  // one past the last byte held
    bool toppedUp = false;  // a top-up found nothing new since the last refill
    Clock::time_point emptyUntil{};  // a count query found the device empty: see kEmptyFor
    unsigned char out[kTransmitBuffer];
    size_t outLen = 0;     // bytes gathered and not yet handed to the device
    APIRET deferred = 0;   // a failure to hand them over, for the next write
    std::string lockFile;  // the dial-out lock taken for it, if any
    // The bit rate we set (0: not set, and not known: a pseudo-terminal
    // reports a rate it does not keep), and when what we have handed to the
    // device will have left it at that rate.
    ULONG bitRate = 0;
    Clock::time_point lineFreeAt{};
    size_t nextPiece = kPiece;  // hand gathered output over once it reaches this
};

// The time a line at this bit rate takes for n bytes of 10 bits each.
Clock::duration lineTime(ULONG bitRate, size_t n) {
    return std::chrono::microseconds(static_cast<long long>(n) * 10'000'000LL / bitRate);
}

std::string deviceFor(const char* name) {
    std::string s(name);
    if (s.size() > 3 && strncasecmp(name, "COM", 3) == 0) {
        bool digits = true;
        for (size_t i = 3; i < s.size(); ++i) digits = digits && isdigit((unsigned char)s[i]);
        unsigned long n = digits ? strtoul(name + 3, nullptr, 10) : 0;
        if (digits && n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
    }
    if (s.find('/') != std::string::npos) return s;
    return "/dev/" + s;
}

// Waits are taken in slices this long at most, so that a signal asking the
// program to end is seen within a fraction of a second even when it came
// just before the wait began.
constexpr int kSliceMs = 50;

PosixSyscalls& sys() { return posixSyscalls(); }

// Sleeps, cut short by a signal that ends the program.
void sleepMs(long ms) {
    while (ms > 0 && !endSignal()) {
        long slice = ms < kSliceMs ? ms : kSliceMs;
        timespec ts{0, slice * 1000000L};
        while (sys().nanosleep(&ts, &ts) != 0 && errno == EINTR && !endSignal()) {
        }
        ms -= slice;
    }
}

// poll() for one descriptor in slices; 0 also when a signal that ends the
// program has come.
int pollSliced(pollfd& pfd, int ms) {
    for (;;) {
        if (endSignal()) return 0;
        int slice = ms < kSliceMs ? ms : kSliceMs;
        int r = sys().poll(&pfd, 1, slice);
        if (r < 0 && errno == EINTR) r = 0;
        if (r != 0 || ms <= slice) return r;
        ms -= slice;
    }
}

// Lets queued output reach the line, bounded so that a line stuck in flow
// control cannot hang the program.
void drainOutput(int fd) {
    auto until = Clock::now() + kDrainLimit;
    for (;;) {
        int queued = 0;
        if (sys().ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
        if (Clock::now() >= until || endSignal()) return;
        sleepMs(10);
    }
}

speed_t speedFor(ULONG rate) {
    switch (rate) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
        default: return B0;
    }
}

// The lines in use. Kept apart from the platform object so that
// the object itself is constant-initialised: the engine reaches it twice for
// every byte it reads, and a function-local static would add a guard and a
// heavier call each time.
struct State {
    std::map<int, Line> lines;
};

class PosixPlatform final : public Platform {
public:
    constexpr PosixPlatform() = default;

    // A line that is still open when the program ends (its configuration
    // failed, so it was never closed) gets its settings back all the same.
    ~PosixPlatform() override { releaseAll(); }

    void releaseAll() {
        if (!state_) return;
        for (auto& [fd, line] : state_->lines) {
            if (line.socket) continue;
            sys().tcsetattr(fd, TCSANOW, &line.saved);
            sys().ioctl(fd, TIOCNXCL, nullptr);
            releaseDialoutLock(line.lockFile);
        }
        delete state_;
        state_ = nullptr;
        last_ = nullptr;
    }

    APIRET DosOpen(const char* name, HFILE* handle, ULONG*, ULONG, ULONG, ULONG, ULONG,
                   void*) override {
        if (isNetworkName(name)) return openNetwork(name, handle);
        std::string path = deviceFor(name);
        // The dial-out lock comes first: a line in another program's use is
        // not even opened.
        std::string lockFile;
        if (APIRET rc = takeDialoutLock(path, &lockFile); rc != NO_ERROR) return rc;
        int fd = sys().open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            int e = errno;
            releaseDialoutLock(lockFile);
            return e;
        }
        termios t{};
        if (sys().tcgetattr(fd, &t) != 0) {  // not a terminal: nothing we can drive
            int e = errno;
            sys().close(fd);
            releaseDialoutLock(lockFile);
            return e;
        }
        // Exclusive use: TIOCEXCL keeps other openers out (except the
        // superuser), the flock keeps out a second instance of this program
        // even without a lock file.
        if (sys().flock(fd, LOCK_EX | LOCK_NB) != 0) {
            sys().close(fd);
            releaseDialoutLock(lockFile);
            return EBUSY;
        }
        sys().ioctl(fd, TIOCEXCL, nullptr);
        Line& line = state().lines[fd];
        line = Line{};
        line.fd = fd;
        line.saved = t;
        line.lockFile = lockFile;
        cfmakeraw(&t);
        t.c_iflag &= ~(IXOFF | IXANY);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (sys().tcsetattr(fd, TCSANOW, &t) != 0 || sys().tcgetattr(fd, &line.chosen) != 0) {
            int e = errno;
            forget(fd);
            sys().ioctl(fd, TIOCNXCL, nullptr);
            sys().close(fd);
            releaseDialoutLock(lockFile);
            return e;
        }
        // The descriptor stays non-blocking: reads must never wait, and writes
        // wait in poll, where a stalled line can be given up on.
        *handle = static_cast<HFILE>(fd);
        return NO_ERROR;
    }

    APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmLen,
                       ULONG*, void* data, ULONG dataLen, ULONG*) override {
        // The count query comes before every byte the engine reads; the other
        // functions are set-up and stay out of its way.
        if (function == ASYNC_GETINQUECOUNT && category == IOCTL_ASYNC)
            return waitingCount(handle, data, dataLen);
        return control(handle, category, function, parm, parmLen, data, dataLen);
    }

    APIRET DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual) override {
        *actual = 0;
        Line* line = find(handle);
        if (!line) return EBADF;
        line->emptyUntil = {};
        if (line->head == line->tail) {
            APIRET rc = refill(*line);
            if (rc != NO_ERROR) return rc;
        }
        size_t n = line->tail - line->head;
        if (n > length) n = length;
        if (n == 1) {
            *static_cast<unsigned char*>(buffer) = line->buf[line->head];
        } else {
            std::memcpy(buffer, line->buf + line->head, n);
        }
        line->head += n;
        *actual = static_cast<ULONG>(n);
        return NO_ERROR;
    }
    APIRET DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual) override {
        // Most writes (an escaped byte, a run of data) only gather: on a line
        // of unknown rate with nothing to report and room before the next
        // piece is due, they take this short way.
        Line* line = find(handle);
        if (line && line->deferred == NO_ERROR && !line->telnet && line->bitRate == 0 &&
            line->outLen + length < line->nextPiece && line->outLen + length <= kTransmitBuffer) {
            line->writtenSinceLook = true;
            if (length == 1)
                line->out[line->outLen] = *static_cast<const unsigned char*>(buffer);
            else
                std::memcpy(line->out + line->outLen, buffer, length);
            line->outLen += length;
            *actual = length;
            return NO_ERROR;
        }
        return writeGathering(line, buffer, length, actual);
    }

    // Every write the short way does not take, in full.
    [[gnu::noinline]] APIRET writeGathering(Line* line, const void* buffer, ULONG length, ULONG* actual) {
        *actual = 0;
        if (!line) return EBADF;
        if (line->deferred != NO_ERROR) {
            APIRET rc = line->deferred;
            line->deferred = NO_ERROR;
            return rc;
        }
        if (line->telnet) return writeTelnet(*line, buffer, length, actual);
        if (line->outLen + length > kTransmitBuffer) {
            APIRET rc = flushOutput(*line, true);
            if (rc != NO_ERROR) return rc;
        }
        line->writtenSinceLook = true;
        // On a line whose rate we know, stay near what it has carried.
        if (line->bitRate != 0) keepPace(*line, Clock::now() + std::chrono::milliseconds(kWriteStallMs));
        if (length > kTransmitBuffer) {
            size_t done = 0;
            APIRET rc = writeAll(*line, static_cast<const unsigned char*>(buffer), length, done);
            handedOver(*line, done);
            *actual = static_cast<ULONG>(done);
            return rc;
        }
        std::memcpy(line->out + line->outLen, buffer, length);
        line->outLen += length;
        *actual = length;
        if (line->outLen >= line->nextPiece) noteFailure(*line, flushOutput(*line, false));
        return NO_ERROR;
    }

    APIRET outputPendingMs(HFILE handle, ULONG* ms) override {
        *ms = 0;
        Line* line = find(handle);
        if (!line) return EBADF;
        if (line->bitRate == 0) return NO_ERROR;
        const auto now = Clock::now();
        auto pending = lineTime(line->bitRate, line->outLen);
        if (line->lineFreeAt > now) pending += line->lineFreeAt - now;
        // A line held by flow control keeps more queued than the rate says.
        int queued = 0;
        if (sys().ioctl(line->fd, TIOCOUTQ, &queued) == 0 && queued > 0)
            pending = std::max(pending, lineTime(line->bitRate, static_cast<size_t>(queued)));
        *ms = static_cast<ULONG>(std::chrono::duration_cast<std::chrono::milliseconds>(pending).count());
        return NO_ERROR;
    }

    APIRET DosClose(HFILE handle) override {
        Line* line = find(handle);
        if (!line) return EBADF;
        if (line->socket) return closeNetwork(*line);
        flushUntil(*line, Clock::now() + kDrainLimit);
        drainOutput(line->fd);
        // Output that could not be handed over is lost: there is no later
        // write to report it. (Output given up on because a signal ends the
        // program is not a failure of the line.)
        APIRET undelivered = line->deferred;
        if (undelivered == NO_ERROR && line->outLen > 0 && !endSignal()) undelivered = ETIMEDOUT;
        quietBeforeRestore(*line);
        sys().tcsetattr(line->fd, TCSANOW, &line->saved);
        // The exclusive mode belongs to the device, not to our descriptor: it
        // would outlive the close while anyone else holds the line open.
        sys().ioctl(line->fd, TIOCNXCL, nullptr);
        releaseDialoutLock(line->lockFile);
        int fd = line->fd;
        forget(fd);
        APIRET rc = sys().close(fd) == 0 ? NO_ERROR : errno;
        return undelivered != NO_ERROR ? undelivered : rc;
    }

    // A pause first lets gathered output go, and spends the pause waiting for
    // a full line to take the rest; it lasts as long as asked all the same.
    APIRET DosSleep(ULONG milliseconds) override {
        conFlush();
        auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
        if (state_) {
            for (auto& [fd, line] : state_->lines) {
                line.emptyUntil = {};
                flushUntil(line, until);
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() > 0) sleepMs(static_cast<long>(left.count()));
        return NO_ERROR;
    }

    // Ends as soon as bytes are waiting, in our buffer or on the device. What
    // was gathered for the line goes first: the far side may be waiting for
    // it, and works on it while the console's lines are written.
    APIRET waitForInput(HFILE handle, ULONG milliseconds) override {
        Line* line = find(handle);
        if (!line) {
            conFlush();
            return EBADF;
        }
        line->emptyUntil = {};
        auto now = Clock::now();
        auto until = now + std::chrono::milliseconds(milliseconds);
        // Before what we wrote goes: the far side's answer to it then meets
        // our settings.
        if (!line->socket && (line->writtenSinceLook || now >= line->nextLook))
            keepSettings(*line, now);
        for (;;) {
            if (endSignal()) {
                conFlush();
                return NO_ERROR;  // the caller sees it and winds down
            }
            if (line->outLen > 0) noteFailure(*line, flushOutput(*line, false));
            conFlush();
            if (line->tail > line->head) return NO_ERROR;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - Clock::now() + std::chrono::microseconds(999));
            if (left.count() <= 0) return NO_ERROR;
            pollfd pfd{line->fd, static_cast<short>(POLLIN | (line->outLen > 0 ? POLLOUT : 0)), 0};
            int r = pollSliced(pfd, static_cast<int>(left.count()));
            if (r < 0) return errno;
            if (r == 0) continue;
            // A connection's bytes are taken at once: they may be telnet's
            // alone, which are no input, or its end. The end is news for the
            // caller to look at now; a wait that begins once it is known
            // lasts its length, as below.
            if (line->socket && !line->peerClosed && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
                APIRET rc = refill(*line);
                if (rc != NO_ERROR || line->tail > line->head || line->peerClosed) return rc;
                continue;
            }
            if (line->peerClosed || (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                // A hung-up line reads as silent, and poll would report it at
                // once, again and again: the pause lasts its length all the
                // same, as it does on a line without carrier.
                APIRET rc = refill(*line);
                if (rc != NO_ERROR || line->tail > line->head) return rc;
                auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                if (rest.count() > 0) sleepMs(static_cast<long>(rest.count()));
                return NO_ERROR;
            }
            if (pfd.revents & POLLIN) return NO_ERROR;
        }
    }

    APIRET peekInput(HFILE handle, const UCHAR** bytes, ULONG* count) override {
        *count = 0;
        Line* line = find(handle);
        if (!line) return EBADF;
        if (line->head == line->tail) {
            APIRET rc = refill(*line);
            if (rc != NO_ERROR) return rc;
        }
        *bytes = line->buf + line->head;
        *count = static_cast<ULONG>(line->tail - line->head);
        return NO_ERROR;
    }

    // What has arrived is taken into the buffer (it stays to be read), and
    // with it the connection's end, if it came.
    APIRET lineEnd(HFILE handle) override {
        Line* line = find(handle);
        if (!line || !line->socket) return NO_ERROR;
        if (!line->peerClosed && line->tail - line->head < sizeof line->buf) {
            pollfd pfd{line->fd, POLLIN, 0};
            if (sys().poll(&pfd, 1, 0) > 0) refill(*line);
        }
        if (line->ended != NO_ERROR) return line->ended;
        return line->peerClosed ? ENOTCONN : NO_ERROR;
    }

    APIRET lookUpNetworkName(const char* name) override {
        NetworkName where;
        if (!parseNetworkName(name, &where)) return EINVAL;
        addrinfo* found = nullptr;
        APIRET rc = lookUpNetwork(where, &found);
        if (found) sys().freeaddrinfo(found);
        return rc;
    }

    APIRET DosFindFirst(const char* pattern, HDIR* dir, ULONG, void* result, ULONG resultLen,
                        ULONG* count, ULONG) override {
        return posixFindFirst(pattern, dir, result, resultLen, count);
    }
    APIRET DosFindNext(HDIR dir, void* result, ULONG resultLen, ULONG* count) override {
        return posixFindNext(dir, result, resultLen, count);
    }
    APIRET DosFindClose(HDIR dir) override { return posixFindClose(dir); }

    ULONG msCount() override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now().time_since_epoch());
        return static_cast<ULONG>(ms.count());
    }

private:
    static bool noModemLines(int e) { return e == ENOTTY || e == EINVAL; }

    // Everything but the count query: bit rate, line control, modem lines.
    [[gnu::noinline]] APIRET control(HFILE handle, ULONG category, ULONG function, void* parm,
                                     ULONG parmLen, void* data, ULONG dataLen) {
        Line* line = find(handle);
        if (!line) return EBADF;
        if (category != IOCTL_ASYNC) return EINVAL;
        // What was written goes out with the settings it was written under.
        flushUntil(*line, Clock::now() + kDrainLimit);
        if (line->socket) return controlNetwork(*line, function, parm, parmLen, data, dataLen);
        const unsigned char* p = static_cast<const unsigned char*>(parm);
        switch (function) {
            case ASYNC_EXTSETBAUDRATE:
                if (!p || parmLen < 4) return EINVAL;
                return setBitRate(*line, p[0] | p[1] << 8 | p[2] << 16 | ULONG(p[3]) << 24);
            case ASYNC_SETLINECTRL:
                if (!p || parmLen < 3) return EINVAL;
                return setLineControl(*line, p[0], p[1], p[2]);
            case ASYNC_SETMODEMCTRL:
                if (!p || parmLen < 2) return EINVAL;
                if (data && dataLen >= 2) std::memset(data, 0, 2);
                return setModemLines(*line, p[0], p[1]);
            case ASYNC_SETBREAKON:
            case ASYNC_SETBREAKOFF:
                if (data && dataLen >= 2) std::memset(data, 0, 2);
                return setBreak(*line, function == ASYNC_SETBREAKON);
            default:
                return EINVAL;
        }
    }

    // Changes the settings we chose through `change`, which may refuse them,
    // and keeps the result as the settings to hold.
    template <typename Change>
    static APIRET changeSettings(Line& line, Change change) {
        termios t = line.chosen;
        if (APIRET rc = change(t); rc != NO_ERROR) return rc;
        if (sys().tcsetattr(line.fd, TCSANOW, &t) != 0) return errno;
        if (sys().tcgetattr(line.fd, &t) == 0) line.chosen = t;
        return NO_ERROR;
    }

    // The speed bits: a pseudo-terminal has no speed, and a far end that sets
    // one there changes nothing we rely on.
    static constexpr tcflag_t kSpeedBits = CBAUD | CBAUDEX | CIBAUD;

    static bool sameModes(const termios& a, const termios& b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
               (a.c_cflag & ~kSpeedBits) == (b.c_cflag & ~kSpeedBits) && a.c_line == b.c_line &&
               std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
    }

    // Puts our settings back where something else changed them, keeping the
    // speed as it is found. Nothing is reported: a line whose settings cannot
    // be read or written shows its fault at the next read or write.
    static void keepSettings(Line& line, Clock::time_point now) {
        line.writtenSinceLook = false;
        line.nextLook = now + kSettingsLookEvery;
        termios t{};
        if (sys().tcgetattr(line.fd, &t) != 0 || sameModes(t, line.chosen)) return;
        termios ours = line.chosen;
        ours.c_cflag = (ours.c_cflag & ~kSpeedBits) | (t.c_cflag & kSpeedBits);
        ours.c_ispeed = t.c_ispeed;
        ours.c_ospeed = t.c_ospeed;
        sys().tcsetattr(line.fd, TCSANOW, &ours);
    }

    static APIRET setBitRate(Line& line, ULONG rate) {
        speed_t s = speedFor(rate);
        if (s == B0) return EINVAL;
        APIRET rc = changeSettings(line, [s](termios& t) {
            cfsetispeed(&t, s);
            cfsetospeed(&t, s);
            return NO_ERROR;
        });
        if (rc == NO_ERROR) {
            line.bitRate = rate;
            line.nextPiece = line.outLen + piece(line);
        }
        return rc;
    }

    // The piece of gathered output handed over at once (see kPiece).
    static size_t piece(const Line& line) {
        if (line.bitRate == 0) return kPiece;
        const size_t perPiece = static_cast<size_t>(line.bitRate / 10 * kPieceTime.count() / 1000);
        return std::clamp<size_t>(perPiece, 16, kTransmitBuffer / 2);
    }

    // True while what we have handed over takes the line longer than
    // kLeadOfLine to carry.
    static bool aheadOfLine(const Line& line, Clock::time_point now) {
        return line.bitRate != 0 && line.lineFreeAt > now + kLeadOfLine;
    }

    // Counts bytes handed to the device against the line's time.
    static void handedOver(Line& line, size_t n) {
        if (line.bitRate == 0 || n == 0) return;
        const auto now = Clock::now();
        line.lineFreeAt = std::max(line.lineFreeAt, now) + lineTime(line.bitRate, n);
    }

    // Waits until the line has carried what was handed over ahead of it, but
    // not beyond `until`.
    static void keepPace(Line& line, Clock::time_point until) {
        if (line.bitRate == 0) return;
        const auto now = Clock::now();
        if (!aheadOfLine(line, now)) return;
        auto wake = std::min(until, line.lineFreeAt - kLeadOfLine);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now);
        if (ms.count() > 0) {
            conFlush();
            sleepMs(static_cast<long>(ms.count()));
        }
    }

    static APIRET setLineControl(Line& line, unsigned dataBits, unsigned parity, unsigned stopCode) {
        return changeSettings(line, [&](termios& t) -> APIRET {
            tcflag_t size;
            switch (dataBits) {
                case 5: size = CS5; break;
                case 6: size = CS6; break;
                case 7: size = CS7; break;
                case 8: size = CS8; break;
                default: return EINVAL;
            }
            t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
            t.c_cflag |= size;
            switch (parity) {
                case 0: break;                                       // none
                case 1: t.c_cflag |= PARENB | PARODD; break;         // odd
                case 2: t.c_cflag |= PARENB; break;                  // even
                case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;  // mark
                case 4: t.c_cflag |= PARENB | CMSPAR; break;         // space
                default: return EINVAL;
            }
            switch (stopCode) {
                case 0: break;                     // one stop bit
                case 1: case 2: t.c_cflag |= CSTOPB; break;  // 1.5 or 2
                default: return EINVAL;
            }
            return NO_ERROR;
        });
    }

    // DTR (bit 0) and RTS (bit 1): on where the on mask has a 1, off where
    // the off mask has a 0. Queued output reaches the line first.
    static APIRET setModemLines(Line& line, unsigned char on, unsigned char off) {
        drainOutput(line.fd);
        int set = 0, clear = 0;
        if (on & 0x01) set |= TIOCM_DTR;
        if (on & 0x02) set |= TIOCM_RTS;
        if (!(off & 0x01)) clear |= TIOCM_DTR;
        if (!(off & 0x02)) clear |= TIOCM_RTS;
        if (set && sys().ioctl(line.fd, TIOCMBIS, &set) != 0 && !noModemLines(errno)) return errno;
        if (clear && sys().ioctl(line.fd, TIOCMBIC, &clear) != 0 && !noModemLines(errno))
            return errno;
        return NO_ERROR;
    }

    // Holds the line in break or lets it go; a break begins only once what
    // was written has reached the line, so that it comes after those bytes.
    static APIRET setBreak(Line& line, bool on) {
        if (on) drainOutput(line.fd);
        return sys().ioctl(line.fd, on ? TIOCSBRK : TIOCCBRK, nullptr) == 0 ? NO_ERROR : errno;
    }

    APIRET waitingCount(HFILE handle, void* data, ULONG dataLen) {
        Line* line = find(handle);
        if (!line) return EBADF;
        if (!data || dataLen < 2) return EINVAL;
        // A caller that reads in chunks (the purge takes 200 bytes at a time
        // and stops at a short one) must be told of everything that has
        // arrived, not only of the rest of the chunk last read from the line.
        // Asking the device again costs a system call; when it had nothing
        // new the last time, the bytes held are used up first.
        size_t held = line->tail - line->head;
        // A cleared mark lies in the past.
        if (held == 0 && Clock::now() < line->emptyUntil) return reportCount(0, data);
        if (held == 0 || (held < kTopUpBelow && !line->toppedUp)) {
            APIRET rc = refill(*line);
            if (rc != NO_ERROR) return rc;
            line->toppedUp = held > 0 && line->tail - line->head == held;
            if (line->tail == line->head) line->emptyUntil = Clock::now() + kEmptyFor;
        }
        return reportCount(line->tail - line->head, data);
    }

    static APIRET reportCount(size_t n, void* data) {
        if (n > 0xFFFF) n = 0xFFFF;
        unsigned char* d = static_cast<unsigned char*>(data);
        d[0] = n & 0xFF;
        d[1] = (n >> 8) & 0xFF;
        return NO_ERROR;
    }

    // The engine asks for the waiting count and reads one byte, each a call
    // with the handle, for every byte it takes: the line used last is kept at
    // hand so that this costs no map search. Map nodes do not move, so the
    // pointer holds until that line is erased.
    Line* find(HFILE handle) {
        int fd = static_cast<int>(handle);
        if (last_ && last_->fd == fd) return last_;
        return lookUp(fd);
    }

    [[gnu::noinline]] Line* lookUp(int fd) {
        if (!state_) return nullptr;
        auto it = state_->lines.find(fd);
        last_ = it == state_->lines.end() ? nullptr : &it->second;
        return last_;
    }

    void forget(int fd) {
        last_ = nullptr;
        state().lines.erase(fd);
    }

    State& state() {
        if (!state_) state_ = new State;
        return *state_;
    }

    // Moves the bytes still held to the front of the receive buffer and adds
    // what has arrived since with one non-blocking read. A line that has
    // hung up (EIO on a pseudo-terminal whose far side closed) reads as silent,
    // as a serial line without carrier does; writes to it will fail.
    [[gnu::noinline]] static APIRET refill(Line& line) {
        size_t held = line.tail - line.head;
        if (held > 0 && line.head > 0) std::memmove(line.buf, line.buf + line.head, held);
        line.head = 0;
        line.tail = held;
        if (held == 0 && line.ended != NO_ERROR) return line.ended;
        if (line.peerClosed || line.ended != NO_ERROR) return NO_ERROR;
        for (;;) {
            ssize_t n = sys().read(line.fd, line.buf + held, sizeof line.buf - held);
            if (n > 0) {
                size_t got = static_cast<size_t>(n);
                if (line.telnet) got = takeTelnet(line, line.buf + held, got);
                line.tail = held + got;
                // A short piece (a header, a command) is acknowledged at once:
                // a far side that holds its next small write until the last
                // one is acknowledged (Nagle) would otherwise wait out our
                // delayed acknowledgement, some 40 ms. A stream's pieces are
                // left to the kernel, which acknowledges them soon anyway.
                if (line.socket && got < kAckAtOnceBelow) {
                    int one = 1;
                    ::setsockopt(line.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
                }
                return NO_ERROR;
            }
            // A connection's end, or its reset, is a hang-up.
            if (line.socket && (n == 0 || errno == ECONNRESET || errno == EPIPE)) {
                line.peerClosed = true;
                return NO_ERROR;
            }
            if (n == 0) return NO_ERROR;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO) return NO_ERROR;
            return errno;
        }
    }

    // Writes every byte, retrying short writes and EINTR. While the line is
    // full it waits (a line that takes nothing for a minute fails the write),
    // or, without `wait`, stops with what the line took.
    static APIRET writeAll(const Line& line, const unsigned char* p, size_t length, size_t& done,
                           bool wait = true) {
        const int fd = line.fd;
        done = 0;
        while (done < length) {
            // A connection the far end has closed must fail the write, not
            // end the program with SIGPIPE.
            ssize_t n = line.socket ? sys().send(fd, p + done, length - done, MSG_NOSIGNAL)
                                    : sys().write(fd, p + done, length - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            if (!wait) return NO_ERROR;
            conFlush();
            pollfd pfd{fd, POLLOUT, 0};
            int r = pollSliced(pfd, kWriteStallMs);
            if (endSignal()) return EINTR;
            if (r <= 0) return done ? NO_ERROR : ETIMEDOUT;
        }
        return NO_ERROR;
    }

    // Hands gathered output to the device: all of it (waiting while the line
    // is full), or without waiting as much as the line takes now. A failure
    // drops what is gathered, since a line that refuses it will not take it.
    [[gnu::noinline]] static APIRET flushOutput(Line& line, bool wait) {
        size_t done = 0;
        if (wait) keepPace(line, Clock::now() + std::chrono::milliseconds(kWriteStallMs));
        APIRET rc = writeAll(line, line.out, line.outLen, done, wait);
        handedOver(line, done);
        if (wait && rc == NO_ERROR && done < line.outLen) rc = ETIMEDOUT;
        if (rc != NO_ERROR) {
            line.outLen = 0;
            line.nextPiece = piece(line);
            return rc;
        }
        if (done > 0 && done < line.outLen) std::memmove(line.out, line.out + done, line.outLen - done);
        line.outLen -= done;
        // A line that took all it was offered gets the next piece. One that
        // refused some is full: a full terminal refuses a write at once, and
        // every refused write is a system call for nothing. It is offered
        // more once as much again as it refused has gathered (at least a
        // piece), up to the whole buffer, which then waits for room.
        line.nextPiece = line.outLen == 0
                             ? piece(line)
                             : std::min(kTransmitBuffer, line.outLen + std::max(line.outLen, piece(line)));
        return NO_ERROR;
    }

    static void noteFailure(Line& line, APIRET rc) {
        if (rc != NO_ERROR && line.deferred == NO_ERROR) line.deferred = rc;
    }

    // The settings the line had before us may process input: with ISIG, an
    // interrupt, quit or suspend character among the far side's bytes makes
    // the kernel flush the line's output queue. On a pseudo-terminal that
    // queue is what the far end has not yet read of ours, which no drain can
    // see (TIOCOUTQ reads 0 there): our last words (an abort sequence)
    // vanish when such a byte arrives after the settings went back, and
    // ECHO sends the far side its own bytes. So before they go back, what
    // arrives is taken and dropped until the far side has been quiet for a
    // moment (it has read what we said and stopped), a few seconds at most,
    // and nothing it sent is left to be processed under them. A line
    // without a far side (hung up) is quiet at once.
    static void quietBeforeRestore(Line& line) {
        if (!(line.saved.c_lflag & ISIG) || (line.saved.c_lflag & NOFLSH)) return;
        auto until = Clock::now() + kDrainLimit;
        auto quietSince = Clock::now();
        line.head = line.tail = 0;
        while (!endSignal()) {
            auto now = Clock::now();
            if (now - quietSince >= kQuietBeforeRestore || now >= until) break;
            auto end = std::min(until, quietSince + kQuietBeforeRestore);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - now + std::chrono::microseconds(999));
            pollfd pfd{line.fd, POLLIN, 0};
            int r = pollSliced(pfd, static_cast<int>(left.count()));
            if (r < 0) break;
            if (r == 0) continue;
            if ((pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(pfd.revents & POLLIN)) break;
            ssize_t n = sys().read(line.fd, line.buf, sizeof line.buf);
            if (n > 0) quietSince = Clock::now();
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // hung up
        }
        sys().ioctl(line.fd, TCFLSH, reinterpret_cast<void*>(static_cast<intptr_t>(TCIFLUSH)));
    }

    // Lets gathered output go, waiting for a full line until the given time.
    static void flushUntil(Line& line, Clock::time_point until) {
        while (line.outLen > 0) {
            noteFailure(line, flushOutput(line, false));
            if (line.outLen == 0) return;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return;
            if (endSignal()) return;
            conFlush();
            pollfd pfd{line.fd, POLLOUT, 0};
            if (pollSliced(pfd, static_cast<int>(left.count())) < 0) return;
        }
    }

    // ------------------------------------------------------ lines over IP

    APIRET openNetwork(const char* name, HFILE* handle) {
        NetworkName where;
        if (!parseNetworkName(name, &where)) return EINVAL;
        int fd = -1;
        if (APIRET rc = connectNetwork(where, &fd); rc != NO_ERROR) return rc;
        Line& line = state().lines[fd];
        line = Line{};
        line.fd = fd;
        line.socket = true;
        line.telnet = where.telnet;
        // Our requests go with the first bytes written, or at the first wait.
        if (line.telnet) line.outLen = line.codec.start(line.out);
        *handle = static_cast<HFILE>(fd);
        return NO_ERROR;
    }

    // The data of received telnet bytes, in place; the answers to its
    // negotiations go at once, after what is gathered for sending, as far
    // as the line takes them now. An answer with no room even then is
    // dropped: a far side that sends nothing but negotiations and reads
    // nothing gets no more.
    static size_t takeTelnet(Line& line, unsigned char* p, size_t n) {
        unsigned char replies[TelnetCodec::kReplyRoom];
        size_t replyLen = 0;
        size_t data = line.codec.decode(p, n, replies, &replyLen);
        if (line.codec.ended() != TelnetCodec::Ended::No && line.ended == NO_ERROR)
            line.ended = line.codec.ended() == TelnetCodec::Ended::Subnegotiation
                             ? kTelnetSubnegotiationOnly
                             : kTelnetNegotiationOnly;
        if (replyLen == 0) return data;
        if (line.outLen + replyLen > kTransmitBuffer) noteFailure(line, flushOutput(line, false));
        if (line.outLen + replyLen <= kTransmitBuffer) {
            std::memcpy(line.out + line.outLen, replies, replyLen);
            line.outLen += replyLen;
        }
        noteFailure(line, flushOutput(line, false));
        return data;
    }

    // Data on a telnet connection: encoded into the gathered output, which
    // is handed over whenever it fills.
    static APIRET writeTelnet(Line& line, const void* buffer, ULONG length, ULONG* actual) {
        if (line.ended != NO_ERROR) return line.ended;
        const unsigned char* p = static_cast<const unsigned char*>(buffer);
        size_t left = length;
        while (left > 0) {
            if (kTransmitBuffer - line.outLen < 2) {
                if (APIRET rc = flushOutput(line, true); rc != NO_ERROR) return rc;
            }
            size_t taken = 0;
            line.outLen += line.codec.encode(p, left, line.out + line.outLen,
                                             kTransmitBuffer - line.outLen, &taken);
            p += taken;
            left -= taken;
            *actual += static_cast<ULONG>(taken);
        }
        return NO_ERROR;
    }

    // A connection has no bit rate, framing or modem lines; dropping DTR
    // hangs it up: what was written goes (bounded, as on a line), then our
    // end of it closes, and the far side reads its end.
    static APIRET controlNetwork(Line& line, ULONG function, void* parm, ULONG parmLen,
                                 void* data, ULONG dataLen) {
        if (function != ASYNC_SETMODEMCTRL) return NO_ERROR;
        const unsigned char* p = static_cast<const unsigned char*>(parm);
        if (!p || parmLen < 2) return EINVAL;
        if (data && dataLen >= 2) std::memset(data, 0, 2);
        if (!(p[1] & 0x01)) hangUp(line);
        return NO_ERROR;
    }

    static void hangUp(Line& line) {
        flushUntil(line, Clock::now() + kDrainLimit);
        ::shutdown(line.fd, SHUT_WR);
    }

    // After the hang-up the far side gets a moment to close its end, so
    // that our close does not cut off what it is still taking in; what it
    // sends meanwhile is dropped.
    APIRET closeNetwork(Line& line) {
        hangUp(line);
        APIRET undelivered = line.deferred;
        if (undelivered == NO_ERROR && line.outLen > 0 && !endSignal()) undelivered = ETIMEDOUT;
        auto until = Clock::now() + kDrainLimit;
        while (!line.peerClosed && !endSignal()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{line.fd, POLLIN, 0};
            if (pollSliced(pfd, static_cast<int>(left.count())) < 0) break;
            line.head = line.tail = 0;
            if (refill(line) != NO_ERROR) break;
        }
        int fd = line.fd;
        forget(fd);
        APIRET rc = sys().close(fd) == 0 ? NO_ERROR : errno;
        return undelivered != NO_ERROR ? undelivered : rc;
    }

    State* state_ = nullptr;
    Line* last_ = nullptr;
};

constinit PosixPlatform thePlatform;

}  // namespace

Platform& posixPlatform() { return thePlatform; }

void releaseOpenLines() { thePlatform.releaseAll(); }

// Return codes are errno values here.
const char* errorWords(APIRET rc) {
    static_assert(TelnetCodec::kCommandRunMax == 4096, "the words below give the bound");
    if (rc == kTelnetNegotiationOnly)
        return "more than 4096 bytes of telnet negotiation in a row, and no data";
    if (rc == kTelnetSubnegotiationOnly)
        return "more than 4096 bytes of telnet subnegotiation in a row, and no data";
    if (rc >= kResolverError) return resolverWords(rc);
    return std::strerror(static_cast<int>(rc));
}

void deviceNameOf(const char* name, char* out, unsigned outSize) {
    NetworkName where;
    if (isNetworkName(name)) {
        std::snprintf(out, outSize, "%s", parseNetworkName(name, &where) ? where.shown : name);
        return;
    }
    std::snprintf(out, outSize, "%s", deviceFor(name).c_str());
}
