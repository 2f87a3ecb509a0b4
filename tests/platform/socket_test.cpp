// SPDX-License-Identifier: MIT
// Lines over IP through the POSIX services, against real sockets on the
// loopback address: the port strings, raw bytes both ways, telnet's
// negotiation and IAC handling on a live connection, and the failures a
// caller meets (a refused port, a name that does not resolve, a far side
// that closes).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;

struct NameCase {
    const char* name;
    bool good;
    bool telnet;
    const char* host;
    const char* port;
    const char* shown;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

const NameCase kNames[] = {
    {"tcp:bbs.example.org", true, false, "bbs.example.org", "60179", "bbs.example.org:60179"},
    {"telnet:bbs.example.org", true, true, "bbs.example.org", "23", "bbs.example.org:23"},
    {"tcp:127.0.0.1:2323", true, false, "127.0.0.1", "2323", "127.0.0.1:2323"},
    {"telnet:h:65535", true, true, "h", "65535", "h:65535"},
    {"tcp:[::1]:99", true, false, "::1", "99", "[::1]:99"},
    {"telnet:[::1]", true, true, "::1", "23", "[::1]:23"},
    {"tcp:::1", true, false, "::1", "60179", "[::1]:60179"},
    // The prefixes in any case: a name is not a device because of its case.
    {"TCP:bbs.example.org:2323", true, false, "bbs.example.org", "2323", "bbs.example.org:2323"},
    {"Telnet:[::1]", true, true, "::1", "23", "[::1]:23"},
    {"tElNeT:h", true, true, "h", "23", "h:23"},
    {"TCP:", false, false, "", "", ""},
    {"tcp:", false, false, "", "", ""},
    {"tcp::23", false, false, "", "", ""},
    {"tcp:h:", false, false, "", "", ""},
    {"tcp:h:0", false, false, "", "", ""},
    {"tcp:h:65536", false, false, "", "", ""},
    {"tcp:h:23x", false, false, "", "", ""},
    {"tcp:h:+23", false, false, "", "", ""},
    {"tcp:[::1", false, false, "", "", ""},
    {"tcp:[::1]x", false, false, "", "", ""},
    {"tcp:[]:23", false, false, "", "", ""},
};

class NetworkNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(NetworkNames, Parts) {
    const NameCase& c = GetParam();
    EXPECT_TRUE(isNetworkName(c.name));
    EXPECT_EQ(networkForm(c.name), c.good ? NetworkForm::Good : NetworkForm::Bad);
    NetworkName n;
    ASSERT_EQ(parseNetworkName(c.name, &n), c.good);
    if (!c.good) return;
    EXPECT_EQ(n.telnet, c.telnet);
    EXPECT_STREQ(n.host, c.host);
    EXPECT_STREQ(n.port, c.port);
    EXPECT_STREQ(n.shown, c.shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetworkNames, ::testing::ValuesIn(kNames),
                         [](const auto& i) { return "Case" + std::to_string(i.index); });

TEST(NetworkNamesOther, DevicesAreNotNetworkNames) {
    for (const char* name : {"COM2", "2", "/dev/ttyS1", "ttyUSB0:115200", "tcp", "TCP", "telnet",
                             "tcpx:h", "xtcp:h", "telne:h"})
        EXPECT_EQ(networkForm(name), NetworkForm::None) << name;
}

// The address part alone, for a caller with a prefix and a port of its own,
// and the raw name that opens a connection to it.
TEST(NetworkNamesOther, HostAndPortWithAnotherDefaultPort) {
    NetworkName n;
    ASSERT_TRUE(parseHostPort("bbs.example.org", "24554", &n));
    EXPECT_STREQ(n.port, "24554");
    EXPECT_STREQ(n.shown, "bbs.example.org:24554");
    char raw[120];
    rawNetworkName(n, raw, sizeof raw);
    EXPECT_STREQ(raw, "tcp:bbs.example.org:24554");
    ASSERT_TRUE(parseHostPort("[::1]", "24554", &n));
    rawNetworkName(n, raw, sizeof raw);
    EXPECT_STREQ(raw, "tcp:[::1]:24554");
    NetworkName back;
    ASSERT_TRUE(parseNetworkName(raw, &back));
    EXPECT_STREQ(back.host, "::1");
    EXPECT_STREQ(back.port, "24554");
    EXPECT_FALSE(back.telnet);
    for (const char* bad : {"", ":1", "h:0", "h:x", "[::1"}) EXPECT_FALSE(parseHostPort(bad, "24554", &n)) << bad;
}

// A listening socket on the loopback address, on a port the system chose.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(bool listening = true) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (listening && ::listen(fd, 4) != 0) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept() const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Reads exactly n bytes from a socket within five seconds ("" when not).
Bytes readExactly(int fd, size_t n) {
    Bytes got;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (got.size() < n && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buf[4096];
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

APIRET openName(const std::string& name, HFILE* h) {
    ULONG action = 0;
    return posixPlatform().DosOpen(name.c_str(), h, &action, 0, FILE_NORMAL,
                                   OPEN_ACTION_OPEN_IF_EXISTS,
                                   OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_READWRITE, nullptr);
}

// Our end of a connection to the listener, and the far side's end.
struct Call {
    HFILE h = 0;
    int peer = -1;
};
Call callOn(const Listener& l, const char* scheme) {
    Call c;
    EXPECT_EQ(openName(std::string(scheme) + ":127.0.0.1:" + std::to_string(l.port), &c.h),
              NO_ERROR);
    c.peer = l.accept();
    return c;
}

unsigned waiting(HFILE h) {
    unsigned char count[2] = {0, 0};
    EXPECT_EQ(posixPlatform().DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0,
                                          nullptr, count, 2, nullptr),
              NO_ERROR);
    return count[0] | count[1] << 8;
}

// What has arrived on the line within five seconds, once n bytes have, read
// as the engine reads: a count, then at most that many.
Bytes receive(HFILE h, size_t n) {
    Bytes got;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (got.size() < n && Clock::now() < until) {
        posixPlatform().waitForInput(h, 100);
        unsigned count = waiting(h);
        while (count > 0) {
            char buf[512];
            ULONG actual = 0;
            EXPECT_EQ(posixPlatform().DosRead(h, buf, std::min<ULONG>(sizeof buf, count), &actual),
                      NO_ERROR);
            got.append(buf, actual);
            count -= actual;
        }
    }
    return got;
}

void send(HFILE h, const Bytes& bytes) {
    ULONG actual = 0;
    ASSERT_EQ(posixPlatform().DosWrite(h, bytes.data(), static_cast<ULONG>(bytes.size()), &actual),
              NO_ERROR);
    ASSERT_EQ(actual, bytes.size());
    posixPlatform().waitForInput(h, 0);  // hands the gathered bytes over
}

Bytes everyByte(int rounds) {
    Bytes s;
    for (int r = 0; r < rounds; ++r)
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

void dropDtr(HFILE h) {
    unsigned char off[2] = {0x00, 0xFE}, error[2];
    EXPECT_EQ(posixPlatform().DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, off, 2, nullptr,
                                          error, 2, nullptr),
              NO_ERROR);
}

TEST(RawTcp, EveryByteBothWaysAndDroppingDtrHangsUp) {
    Listener l;
    ASSERT_GT(l.port, 0);
    auto [h, peer] = callOn(l, "tcp");
    ASSERT_GE(peer, 0);
    // The settings of a serial line do not apply: they are taken and ignored.
    unsigned char rate[4] = {0x00, 0x4B, 0x00, 0x00}, framing[3] = {8, 0, 0};
    EXPECT_EQ(posixPlatform().DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, rate, 4, nullptr,
                                          nullptr, 0, nullptr),
              NO_ERROR);
    EXPECT_EQ(posixPlatform().DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_SETLINECTRL, framing, 3, nullptr,
                                          nullptr, 0, nullptr),
              NO_ERROR);

    const Bytes bytes = everyByte(40);  // more than one receive buffer's worth is not needed
    send(h, bytes);
    EXPECT_TRUE(readExactly(peer, bytes.size()) == bytes) << "what we wrote, unchanged";
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(receive(h, bytes.size()) == bytes) << "what the far side wrote, unchanged";

    dropDtr(h);
    char c;
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::read(peer, &c, 1), 0) << "the far side reads the end of the connection";
    ::close(peer);
    auto started = Clock::now();
    EXPECT_EQ(posixPlatform().DosClose(h), NO_ERROR);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

TEST(RawTcp, IPv6Loopback) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    HFILE h = 0;
    ASSERT_EQ(openName("tcp:[::1]:" + std::to_string(ntohs(a.sin6_port)), &h), NO_ERROR);
    int peer = ::accept(fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    send(h, "over six");
    EXPECT_EQ(readExactly(peer, 8), "over six");
    ::close(peer);
    EXPECT_EQ(posixPlatform().DosClose(h), NO_ERROR);
    ::close(fd);
}

const Bytes kIac = "\xff";
Bytes cmd(unsigned char verb, unsigned char option) {
    return Bytes{'\xff', static_cast<char>(verb), static_cast<char>(option)};
}

TEST(Telnet, NegotiatesAndPassesEveryByte) {
    Listener l;
    auto [h, peer] = callOn(l, "telnet");
    ASSERT_GE(peer, 0);
    // Our requests come first, even before we write anything.
    posixPlatform().waitForInput(h, 0);
    EXPECT_EQ(readExactly(peer, 12), cmd(251, 0) + cmd(253, 0) + cmd(251, 3) + cmd(253, 3));

    // Before BINARY is agreed our CR goes as CR NUL, and IAC is doubled.
    send(h, "a\r\xff");
    EXPECT_EQ(readExactly(peer, 5), Bytes("a\r\0\xff\xff", 5));

    // The far side agrees to everything, asks for an option we refuse, and
    // sends data with a doubled IAC amid its negotiations.
    Bytes far = cmd(253, 0) + cmd(251, 0) + cmd(253, 3) + cmd(251, 3) + cmd(253, 24) + "x" +
                kIac + kIac + "y" + cmd(251, 1) + "z";
    ASSERT_EQ(::write(peer, far.data(), far.size()), static_cast<ssize_t>(far.size()));
    EXPECT_EQ(receive(h, 4), "x\xffyz") << "the negotiations are no data";
    EXPECT_EQ(readExactly(peer, 6), cmd(252, 24) + cmd(254, 1)) << "other options refused";

    // In binary every byte passes, IAC doubled on the wire.
    const Bytes bytes = everyByte(8) + Bytes(40, '\xff') + Bytes("\r\0\r\0\r\n", 6);
    Bytes wire;
    for (char c : bytes) wire += c == '\xff' ? Bytes("\xff\xff") : Bytes(1, c);
    send(h, bytes);
    EXPECT_TRUE(readExactly(peer, wire.size()) == wire);
    ASSERT_EQ(::write(peer, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    EXPECT_TRUE(receive(h, bytes.size()) == bytes);
    ::close(peer);
    EXPECT_EQ(posixPlatform().DosClose(h), NO_ERROR);
}

// A far side that only sends telnet commands ends the line once it has sent
// more of them in a row than their bound: what it sent as data before stays
// to be read, then the count query and every write fail with the code of the
// kind of command, and our answers to its negotiations stay bounded.
struct FloodCase {
    const char* label;
    Bytes opening;
    Bytes unit;
    APIRET rc;
    size_t answers;  // bytes of ours the far side reads: requests, answers
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.label; }

class TelnetFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(TelnetFlood, EndsTheLineNamedByItsKind) {
    const FloodCase& c = GetParam();
    Listener l;
    auto [h, peer] = callOn(l, "telnet");
    ASSERT_GE(peer, 0);
    Bytes flood = c.opening;
    while (flood.size() < 24'000) flood += c.unit;
    ASSERT_EQ(::send(peer, "hello", 5, MSG_NOSIGNAL), 5);
    std::thread feeder([&] {
        for (int i = 0; i < 5; ++i) {
            if (::send(peer, flood.data() + (i ? c.opening.size() : 0),
                       flood.size() - (i ? c.opening.size() : 0), MSG_NOSIGNAL) < 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(receive(h, 5), "hello");
    APIRET rc = NO_ERROR;
    for (int i = 0; i < 300 && rc == NO_ERROR; ++i) {
        posixPlatform().waitForInput(h, 10);
        unsigned char count[2] = {0, 0};
        rc = posixPlatform().DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, nullptr,
                                         count, 2, nullptr);
        if (rc == NO_ERROR) {
            EXPECT_EQ(count[0] | count[1] << 8, 0) << "a command taken for data";
        }
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(posixPlatform().lineEnd(h), c.rc);
    ULONG actual = 0;
    EXPECT_EQ(posixPlatform().DosWrite(h, "data", 4, &actual), c.rc);
    feeder.join();
    Bytes answers;
    for (;;) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 200) != 1) break;
        char buf[4096];
        ssize_t r = ::read(peer, buf, sizeof buf);
        if (r <= 0) break;
        answers.append(buf, static_cast<size_t>(r));
    }
    EXPECT_EQ(answers.size(), c.answers) << "our requests and a bounded number of answers";
    ::close(peer);
    posixPlatform().DosClose(h);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetFlood,
    ::testing::Values(FloodCase{"Negotiation", "", cmd(253, 24) + cmd(251, 1),
                                kTelnetNegotiationOnly, 12u + 3u * 64u},
                      FloodCase{"SubnegotiationWithoutEnd", Bytes("\xff\xfa\x18", 3), "x",
                                kTelnetSubnegotiationOnly, 12u}),
    [](const ::testing::TestParamInfo<FloodCase>& i) { return std::string(i.param.label); });

// A resolver stand-in: the name "two.example" gives these addresses, in
// this order, all on the loopback address.
std::vector<int> standInPorts;

int standInLookup(const char* host, const char*, const addrinfo*, addrinfo** found) {
    if (std::strcmp(host, "two.example") != 0) return EAI_NONAME;
    addrinfo* first = nullptr;
    for (auto it = standInPorts.rbegin(); it != standInPorts.rend(); ++it) {
        auto* sa = new sockaddr_in{};
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa->sin_port = htons(static_cast<uint16_t>(*it));
        auto* a = new addrinfo{};
        a->ai_family = AF_INET;
        a->ai_socktype = SOCK_STREAM;
        a->ai_addr = reinterpret_cast<sockaddr*>(sa);
        a->ai_addrlen = sizeof *sa;
        a->ai_next = first;
        first = a;
    }
    *found = first;
    return 0;
}

void standInFree(addrinfo* a) {
    while (a) {
        addrinfo* next = a->ai_next;
        delete reinterpret_cast<sockaddr_in*>(a->ai_addr);
        delete a;
        a = next;
    }
}

// A black hole on the loopback address: a listener whose one place in its
// queue is taken by a connection nobody accepts, so that the kernel drops
// every further attempt to connect, which then neither completes nor fails.
struct BlackHole {
    Listener bound{false};
    int filler = -1;
    BlackHole() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(bound.port));
        if (::listen(bound.fd, 0) != 0) return;
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(filler);
            filler = -1;
        }
    }
    ~BlackHole() {
        if (filler >= 0) ::close(filler);
    }
};

class StandInResolver : public ::testing::Test {
protected:
    void SetUp() override {
        posixSyscalls().getaddrinfo = standInLookup;
        posixSyscalls().freeaddrinfo = standInFree;
    }
    void TearDown() override {
        posixSyscalls().getaddrinfo = realSyscalls().getaddrinfo;
        posixSyscalls().freeaddrinfo = realSyscalls().freeaddrinfo;
        standInPorts.clear();
    }
};

// Each address of a name gets its turn: a first address that never answers
// (or refuses) does not keep the call from the one after it, which is the
// connection made.
TEST_F(StandInResolver, AnAddressThatNeverAnswersLeavesTheNextItsTurn) {
    BlackHole hole;
    ASSERT_GE(hole.filler, 0);
    Listener refusing(false);
    Listener live;
    ASSERT_GT(live.port, 0);
    for (bool refusedToo : {false, true}) {
        SCOPED_TRACE(refusedToo ? "black hole, refused, live" : "black hole, live");
        standInPorts = {hole.bound.port};
        if (refusedToo) standInPorts.push_back(refusing.port);
        standInPorts.push_back(live.port);
        HFILE h = 0;
        ASSERT_EQ(openName("tcp:two.example", &h), NO_ERROR);
        const int peer = live.accept();
        ASSERT_GE(peer, 0) << "the live address was not the one connected";
        send(h, "hello");
        EXPECT_EQ(readExactly(peer, 5), "hello");
        ::close(peer);
        posixPlatform().DosClose(h);
    }
}

// With every address failing, the last one's reason is told.
TEST_F(StandInResolver, EveryAddressRefusedIsConnectionRefused) {
    Listener a(false), b(false);
    standInPorts = {a.port, b.port};
    HFILE h = 0;
    EXPECT_EQ(openName("tcp:two.example", &h), static_cast<APIRET>(ECONNREFUSED));
}

TEST(NetworkFailures, RefusedPortIsConnectionRefused) {
    Listener bound(false);  // bound, not listening: nobody answers there
    ASSERT_GT(bound.port, 0);
    HFILE h = 0;
    APIRET rc = openName("tcp:127.0.0.1:" + std::to_string(bound.port), &h);
    EXPECT_EQ(rc, static_cast<APIRET>(ECONNREFUSED));
    EXPECT_STREQ(errorWords(rc), "Connection refused");
}

TEST(NetworkFailures, NameThatDoesNotResolveIsToldInTheResolversWords) {
    HFILE h = 0;
    // An empty label: refused by the resolver itself, without asking a server.
    APIRET rc = openName("telnet:no-such-host..invalid", &h);
    ASSERT_GE(rc, kResolverError);
    EXPECT_STRNE(errorWords(rc), "");
    EXPECT_EQ(std::string(errorWords(rc)).find("Unknown error"), std::string::npos) << errorWords(rc);
}

TEST(NetworkFailures, BadNameIsRefusedWithoutConnecting) {
    HFILE h = 0;
    EXPECT_EQ(openName("tcp:127.0.0.1:0", &h), static_cast<APIRET>(EINVAL));
}

// A far side that closes at once: the wait that finds the end returns with
// it; then reads find nothing, a wait lasts its length (no busy loop on the
// ended connection), and writing fails.
TEST(NetworkFailures, FarSideThatClosesIsSilentAndRefusesWrites) {
    Listener l;
    auto [h, peer] = callOn(l, "tcp");
    ASSERT_GE(peer, 0);
    ::close(peer);
    auto started = Clock::now();
    EXPECT_EQ(posixPlatform().waitForInput(h, 20000), NO_ERROR);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(posixPlatform().lineEnd(h), static_cast<APIRET>(ENOTCONN));
    started = Clock::now();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(posixPlatform().waitForInput(h, 20), NO_ERROR);
        EXPECT_EQ(waiting(h), 0u);
    }
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(180));
    APIRET rc = NO_ERROR;
    for (int i = 0; i < 50 && rc == NO_ERROR; ++i) {
        ULONG actual = 0;
        rc = posixPlatform().DosWrite(h, "data", 4, &actual);
        if (rc == NO_ERROR) rc = posixPlatform().waitForInput(h, 10);
        if (rc == NO_ERROR) rc = posixPlatform().DosWrite(h, "more", 4, &actual);
    }
    EXPECT_TRUE(rc == EPIPE || rc == ECONNRESET) << rc;
    posixPlatform().DosClose(h);
}


// A far side that closes while we wait: the wait ends with the news, what
// it sent first stays to be read, and the end is told.
TEST(NetworkFailures, CloseDuringAWaitEndsTheWait) {
    Listener l;
    auto [h, peer] = callOn(l, "tcp");
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::write(peer, "bye", 3), 3);
    ASSERT_EQ(posixPlatform().waitForInput(h, 20000), NO_ERROR);
    EXPECT_EQ(receive(h, 3), "bye");
    std::thread closer([peer = peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(peer);
    });
    const auto started = Clock::now();
    EXPECT_EQ(posixPlatform().waitForInput(h, 20000), NO_ERROR);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    closer.join();
    EXPECT_EQ(waiting(h), 0u);
    EXPECT_EQ(posixPlatform().lineEnd(h), static_cast<APIRET>(ENOTCONN));
    posixPlatform().DosClose(h);
}

// A connection's end is told as soon as it is known, and what the far side
// sent before it stays to be read; a line that is still open is not ended.
TEST(NetworkFailures, TheEndIsToldAndTheLastBytesStayToBeRead) {
    Listener l;
    auto [h, peer] = callOn(l, "tcp");
    ASSERT_GE(peer, 0);
    EXPECT_EQ(posixPlatform().lineEnd(h), NO_ERROR);
    ASSERT_EQ(::write(peer, "last words", 10), 10);
    ::close(peer);
    auto until = Clock::now() + std::chrono::seconds(5);
    while (posixPlatform().lineEnd(h) == NO_ERROR && Clock::now() < until)
        posixPlatform().waitForInput(h, 50);
    EXPECT_EQ(posixPlatform().lineEnd(h), static_cast<APIRET>(ENOTCONN));
    EXPECT_EQ(receive(h, 10), "last words");
    EXPECT_EQ(posixPlatform().lineEnd(h), static_cast<APIRET>(ENOTCONN));
    posixPlatform().DosClose(h);
}

}  // namespace
