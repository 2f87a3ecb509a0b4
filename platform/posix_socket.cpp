// SPDX-License-Identifier: MIT
// A line over IP: the names tcp:HOST[:PORT] and telnet:HOST[:PORT], and the
// connection they stand for, made through the resolver (IPv4 or IPv6) within
// a bound. The POSIX layer then drives the socket as it drives a terminal,
// without the terminal's settings and locks.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "platform/posix.h"
#include "platform/signals.h"

namespace {

// The two prefixes of a line over IP, each with the port it has unless the
// name gives one.
struct NetworkPrefix {
    const char* text;
    bool telnet;
    const char* port;
};
constexpr NetworkPrefix kPrefixes[] = {{"tcp:", false, "60179"}, {"telnet:", true, "23"}};
constexpr int kSliceMs = 50;

// The prefix the name starts with and the rest after it, or nullptr.
const NetworkPrefix* prefixOf(const char* name, const char** rest) {
    for (const NetworkPrefix& p : kPrefixes)
        if ((*rest = afterPrefix(name, p.text))) return &p;
    return nullptr;
}

// A port: 1 to 65535, digits only.
bool goodPort(const char* p, std::size_t n) {
    if (n == 0 || n > 5) return false;
    unsigned long v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + static_cast<unsigned long>(p[i] - '0');
    }
    return v >= 1 && v <= 65535;
}

bool copyPart(char* out, std::size_t size, const char* p, std::size_t n) {
    if (n + 1 > size) return false;
    std::memcpy(out, p, n);
    out[n] = '\0';
    return true;
}

// The attempts to connect under way, one socket each.
class Attempts {
public:
    ~Attempts() {
        for (unsigned i = 0; i < count_; ++i) ::close(fds_[i].fd);
    }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kAttemptsAtOnce; }

    // Starts connecting to one address: 0 when it connected at once (its
    // socket in *won), EINPROGRESS while under way, else why it failed.
    int start(const addrinfo& a, int* won) {
        int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
        if (fd < 0) return errno;
        if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) {
            *won = fd;
            return 0;
        }
        const int e = errno;
        if (e != EINPROGRESS) {
            ::close(fd);
            return e;
        }
        fds_[count_++] = pollfd{fd, POLLOUT, 0};
        return EINPROGRESS;
    }

    // Waits up to ms for an attempt to end. 0 once one connected (its socket
    // in *won, no longer among these); else the last failure seen
    // (EINPROGRESS: none ended), the failed attempts dropped.
    int await(int ms, int* won) {
        int r = ::poll(fds_, count_, ms);
        if (r < 0) return errno == EINTR ? EINPROGRESS : errno;
        int last = EINPROGRESS;
        for (unsigned i = 0; r > 0 && i < count_;) {
            if (fds_[i].revents == 0) {
                ++i;
                continue;
            }
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(fds_[i].fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
            const int fd = fds_[i].fd;
            fds_[i] = fds_[--count_];
            if (error == 0) {
                *won = fd;
                return 0;
            }
            ::close(fd);
            last = error;
        }
        return last;
    }

private:
    pollfd fds_[kAttemptsAtOnce];
    unsigned count_ = 0;
};

int msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Connects to one of the addresses within the bound: 0 with the socket in
// *fd, or why none connected (ETIMEDOUT when the bound ran out, EINTR for a
// signal, else the last address's failure).
int raceAddresses(const addrinfo* next, int* fd) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + kConnectLimit;
    auto nextAt = Clock::now();
    Attempts attempts;
    int last = ECONNREFUSED;
    for (;;) {
        if (endSignal()) return EINTR;
        const auto now = Clock::now();
        if (now >= until) return ETIMEDOUT;
        // The next address, once its turn has come or nothing else is under way.
        while (next && !attempts.full() && (now >= nextAt || attempts.empty())) {
            const int e = attempts.start(*next, fd);
            next = next->ai_next;
            if (e == 0) return 0;
            if (e == EINPROGRESS) {
                nextAt = now + kNextAddressAfter;
                break;
            }
            last = e;
        }
        if (attempts.empty()) return last;
        int ms = std::min(kSliceMs, msBetween(now, until));
        if (next && !attempts.full()) ms = std::min(ms, msBetween(now, nextAt));
        const int e = attempts.await(ms, fd);
        if (e == 0) return 0;
        if (e != EINPROGRESS) last = e;
    }
}

}  // namespace

const char* afterPrefix(const char* text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return strncasecmp(text, prefix, n) == 0 ? text + n : nullptr;
}

bool isNetworkName(const char* name) {
    const char* rest = nullptr;
    return prefixOf(name, &rest) != nullptr;
}

NetworkForm networkForm(const char* name) {
    if (!isNetworkName(name)) return NetworkForm::None;
    NetworkName where;
    return parseNetworkName(name, &where) ? NetworkForm::Good : NetworkForm::Bad;
}

bool parseNetworkName(const char* name, NetworkName* out) {
    *out = NetworkName{};
    const char* rest = nullptr;
    const NetworkPrefix* prefix = prefixOf(name, &rest);
    if (!prefix || !parseHostPort(rest, prefix->port, out)) return false;
    out->telnet = prefix->telnet;
    return true;
}

bool parseHostPort(const char* rest, const char* defaultPort, NetworkName* out) {
    *out = NetworkName{};
    std::snprintf(out->port, sizeof out->port, "%s", defaultPort);
    const char* port = nullptr;
    if (rest[0] == '[') {
        const char* close = std::strchr(rest, ']');
        if (!close) return false;
        if (!copyPart(out->host, sizeof out->host, rest + 1, close - rest - 1)) return false;
        if (close[1] == ':') port = close + 2;
        else if (close[1] != '\0') return false;
    } else {
        const char* colon = std::strchr(rest, ':');
        if (colon && std::strchr(colon + 1, ':')) colon = nullptr;  // IPv6 as it stands
        const char* hostEnd = colon ? colon : rest + std::strlen(rest);
        if (!copyPart(out->host, sizeof out->host, rest, hostEnd - rest)) return false;
        if (colon) port = colon + 1;
    }
    if (out->host[0] == '\0') return false;
    if (port) {
        if (!goodPort(port, std::strlen(port))) return false;
        std::snprintf(out->port, sizeof out->port, "%s", port);
    }
    const bool v6 = std::strchr(out->host, ':') != nullptr;
    std::snprintf(out->shown, sizeof out->shown, v6 ? "[%s]:%s" : "%s:%s", out->host, out->port);
    return true;
}

void rawNetworkName(const NetworkName& where, char* out, unsigned outSize) {
    std::snprintf(out, outSize, "%s%s", kPrefixes[0].text, where.shown);
}

APIRET lookUpNetwork(const NetworkName& where, addrinfo** found) {
    *found = nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    int g = posixSyscalls().getaddrinfo(where.host, where.port, &hints, found);
    if (g == EAI_SYSTEM) return errno ? static_cast<APIRET>(errno) : EIO;
    if (g != 0) return kResolverError + static_cast<APIRET>(-g);
    return NO_ERROR;
}

APIRET connectNetwork(const NetworkName& where, int* fdOut) {
    *fdOut = -1;
    addrinfo* found = nullptr;
    if (APIRET rc = lookUpNetwork(where, &found); rc != NO_ERROR) return rc;
    int fd = -1;
    conFlush();  // the console's lines before the wait
    const int e = raceAddresses(found, &fd);
    posixSyscalls().freeaddrinfo(found);
    if (e != 0) return static_cast<APIRET>(e);
    // Small writes (a header, an answer) go at once; the layer gathers them
    // itself.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *fdOut = fd;
    return NO_ERROR;
}

const char* resolverWords(APIRET rc) {
    return ::gai_strerror(-static_cast<int>(rc - kResolverError));
}
