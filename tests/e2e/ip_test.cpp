// SPDX-License-Identifier: MIT
// Whole calls over IP, on the loopback address only: raw TCP to ifcico
// (behind socat, as from inetd), telnet through ser2net to the simulated
// called system's line (lrzsz behind our greeting, or ifcico), and a virtual
// modem that dials HOST:PORT; then the
// failures a caller over IP meets, each ended in words within a bound.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rig/child.h"
#include "whole_call.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// Every byte value many times, with runs of IAC (0xFF) and CR NUL, the bytes
// telnet treats apart.
std::string telnetHostile() {
    std::string s;
    for (int r = 0; r < 24; ++r) {
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
        s += std::string(1 + r * 7, '\xff');
        for (int i = 0; i <= r; ++i) s += std::string("\r\0", 2);
        s += std::string("\r\n\xff\r\0\xff\xff\r", 8);
    }
    return s + pseudoRandom(20'000, 24);
}

Call mailerCall(const std::string& over) {
    Call c;
    c.peer = "ifcico";
    c.over = over;
    c.offered = {
        {"README.TXT", "Far Side BBS\r\nNodelist and tools.\r\n"},
        {"TELNET.BIN", telnetHostile()},
        {"EMPTY.TXT", ""},
        {"NODELIST.ZIP", pseudoRandom(150'000, 11)},
    };
    c.requested = {"README.TXT", "TELNET.BIN", "EMPTY.TXT", "NODELIST.ZIP"};
    return c;
}

// The address zarno connected to, as it said it.
std::string connectedTo(const Outcome& o) {
    for (auto& l : o.lines)
        if (l.rfind("connecting to ", 0) == 0) return l.substr(14);
    return "";
}

class OverIp : public WholeCall {};

TEST_F(OverIp, IfcicoOverRawTcpServesEveryFileAndTheStatusPacket) {
    Call call = mailerCall("tcp");
    Outcome o = place(call);

    expectServed(o, call, call.requested);
    const std::string address = connectedTo(o);
    EXPECT_TRUE(std::regex_match(address, std::regex("127\\.0\\.0\\.1:[0-9]+"))) << o.report();
    EXPECT_EQ(missingInOrder(o.lines, dialogueAndConnect(address)), "") << o.report();
    EXPECT_EQ(countLines(o.lines, "enter destination phone number"), 0u) << o.report();
    for (auto& l : o.lines) EXPECT_EQ(l.rfind("sending string", 0), std::string::npos) << l;
    EXPECT_NE(o.farsideLog.find("socat exit status 0"), std::string::npos) << o.report();
}

TEST_F(OverIp, TelnetThroughSer2netPassesEveryByte) {
    Call call;
    call.over = "telnet";
    call.offered = {{"TELNET.BIN", telnetHostile()}, {"SMALL.TXT", "a\r\nb\r\0c\xff"}};
    call.requested = {"TELNET.BIN", "SMALL.TXT"};
    Outcome o = place(call);

    EXPECT_EQ(o.zarnoExit, 0) << o.report();
    EXPECT_EQ(o.farsideExit, 0) << o.report();
    for (auto& [name, bytes] : call.offered) {
        ASSERT_TRUE(o.received.count(name)) << name << " did not arrive\n" << o.report();
        EXPECT_TRUE(o.received.at(name) == bytes) << name << ": " << o.received.at(name).size()
                                                  << " bytes, expected " << bytes.size();
    }
    EXPECT_EQ(missingInOrder(o.lines, dialogueAndConnect(connectedTo(o))), "") << o.report();
    // The bytes telnet treats apart crossed the connection as data: the far
    // side's line carried IAC pairs and CR NUL from sz, which ser2net sent
    // on as telnet has them.
    const std::string toCaller = readAll(o.dir.parent_path() / "line.to-caller");
    EXPECT_NE(toCaller.find("\xff\xff"), std::string::npos);
    // An sz that escapes every control character (-e) never puts a bare CR
    // on the line, so no CR NUL can come of it there.
    const char* mode = std::getenv("ZARNO_E2E_SZ_MODE");
    const bool crEscaped = mode && std::string(mode).find("-e") != std::string::npos;
    if (!crEscaped) {
        EXPECT_NE(toCaller.find(std::string("\r\0", 2)), std::string::npos);
    }
}

TEST_F(OverIp, IfcicoThroughSer2netServesEveryFileAndTheStatusPacket) {
    Call call = mailerCall("telnet");
    Outcome o = place(call);

    expectServed(o, call, call.requested);
    EXPECT_EQ(missingInOrder(o.lines, dialogueAndConnect(connectedTo(o))), "") << o.report();
}

TEST_F(OverIp, VirtualModemDialsHostAndPortToIfcico) {
    Call call = mailerCall("virtual-modem");
    Outcome o = place(call);

    expectServed(o, call, call.requested);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.out, m, std::regex("sending string ATDT(127\\.0\\.0\\.1:[0-9]+)\r")))
        << o.report();
    EXPECT_NE(o.farsideLog.find("virtual modem: connected to " + m[1].str()), std::string::npos)
        << o.report();
    EXPECT_EQ(missingInOrder(o.lines, {"got connect", "sending hello"}), "") << o.report();
}

// ------------------------------------------------------------ bad input

// A far side of our own, on a port the system chose: it accepts one call
// and then closes at once, or floods telnet negotiations, or one
// subnegotiation without end, until we close.
class HostilePeer {
public:
    enum Kind { ClosesAtOnce, EndlessNegotiation, EndlessSubnegotiation };
    explicit HostilePeer(Kind kind) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, kind] { serve(kind); });
    }
    ~HostilePeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    bool sawClose() const { return sawClose_; }

private:
    void serve(Kind kind) {
        pollfd p{fd_, POLLIN, 0};
        auto until = Clock::now() + std::chrono::seconds(150);
        while (!stop_ && Clock::now() < until && ::poll(&p, 1, 100) == 0) {
        }
        if (stop_ || !(p.revents & POLLIN)) return;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        if (kind == ClosesAtOnce) {
            ::close(c);
            sawClose_ = true;
            return;
        }
        std::string flood;
        for (int i = 0; i < 500; ++i) flood += std::string("\xff\xfd\x18\xff\xfb\x01\xff\xfa\x18\x01\xff\xf0", 12);
        if (kind == EndlessSubnegotiation) {
            ::send(c, "\xff\xfa\x18", 3, MSG_NOSIGNAL);
            flood = std::string(6000, 'x');
        }
        while (!stop_ && Clock::now() < until) {
            ::send(c, flood.data(), flood.size(), MSG_NOSIGNAL);
            char buf[4096];
            ssize_t r = ::recv(c, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                sawClose_ = true;
                break;
            }
            pollfd q{c, POLLIN, 0};
            ::poll(&q, 1, 5);
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sawClose_{false};
};

struct Failure {
    const char* label;
    // The port string; PORT stands for the hostile peer's port, or for one
    // where nothing listens.
    const char* portString;
    int peer;  // a HostilePeer::Kind, -1: none, or kSilentListener
    // What standard error says (a regular expression), and the last line.
    const char* words;
    const char* lastLine;
    int status;  // 2: the port refused, as a device that cannot be opened; 1: the call failed
    int limitSeconds;
    // Refused before the dialogue: no question is asked, nothing connected.
    bool beforeQuestions = false;
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.label; }

// A listener whose queue of connections is full and never taken: the
// kernel drops every further attempt to connect, so one never completes and
// never fails of itself (its own retries would take minutes).
constexpr int kSilentListener = -2;

class OverIpFailures : public WholeCall, public ::testing::WithParamInterface<Failure> {};

TEST_P(OverIpFailures, EndInWordsWithinBoundsAndLeaveNothingBehind) {
    const Failure& c = GetParam();
    std::unique_ptr<HostilePeer> peer;
    int port = 0;
    int unused = -1;
    int filler = -1;
    if (c.peer >= 0) {
        peer = std::make_unique<HostilePeer>(static_cast<HostilePeer::Kind>(c.peer));
        port = peer->port();
    } else {
        // Bound and never listening, a connection there is refused. The
        // silent listener listens, and the one place in its queue is taken
        // by a connection that nobody accepts.
        unused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(unused, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (c.peer == kSilentListener) {
            ASSERT_EQ(::listen(unused, 0), 0);
        }
        ASSERT_EQ(::getsockname(unused, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        if (c.peer == kSilentListener) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
    }
    std::string portString = std::regex_replace(c.portString, std::regex("PORT"), std::to_string(port));
    std::string words = std::regex_replace(c.words, std::regex("PORT"), std::to_string(port));

    const fs::path dir = root_ / "caller";
    fs::create_directories(dir);
    writeAll(root_ / "answers", "250\n1\nREADME.TXT\n\n");
    rig::ChildSetup setup;
    setup.argv = {ZARNO_BIN, portString};
    setup.cwd = dir;
    setup.stdinFile = (root_ / "answers").string();
    setup.stdoutLog = (root_ / "zarno.out").string();
    setup.stderrLog = (root_ / "zarno.err").string();
    auto started = Clock::now();
    rig::Child zarno = rig::spawn(setup);
    rig::ChildExit end = rig::waitChild(zarno.pid, started + std::chrono::seconds(c.limitSeconds));
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (filler >= 0) ::close(filler);
    if (unused >= 0) ::close(unused);
    const std::string out = readAll(root_ / "zarno.out"), err = readAll(root_ / "zarno.err");
    const std::string report = "stdout:\n" + out + "\nstderr:\n" + err;

    ASSERT_TRUE(end.exited) << "zarno did not end within " << c.limitSeconds << " s\n" << report;
    std::printf("ended after %.1f s with status %d\n", seconds, end.code);
    EXPECT_EQ(end.code, c.status) << report;
    EXPECT_TRUE(std::regex_search(err, std::regex(words))) << report;
    const auto lines = splitLines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.lastLine))) << report;
    EXPECT_EQ(std::regex_search(out, std::regex("\nconnecting to [^\n]+\n")), !c.beforeQuestions)
        << report;
    EXPECT_EQ(out.find("enter destination net") == std::string::npos, c.beforeQuestions) << report;
    // Nothing but the request file stays (none when nothing was asked): no
    // partial file, no lock.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_EQ(left, c.beforeQuestions ? std::vector<std::string>{}
                                      : std::vector<std::string>{kRequestFile})
        << report;
    // A connection closed at once ends the greeting at once: nothing after
    // its first pause goes out, and no transfer begins.
    if (c.peer == HostilePeer::ClosesAtOnce) {
        EXPECT_EQ(out.find("sending hello"), std::string::npos) << report;
        EXPECT_EQ(out.find("ZRQINIT"), std::string::npos) << report;
    }
    if (peer) {
        // The connection was closed, not left to the far side to give up on.
        for (int i = 0; i < 50 && !peer->sawClose(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(peer->sawClose()) << report;
    }
}

// A signal while the connection is being made ends the run by that signal,
// said once, as the signal: not also as a port that failed to open.
TEST_F(WholeCall, SignalWhileConnectingIsToldOnceAsTheSignal) {
    // A black hole: a listener whose one place in its queue is taken.
    int hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(hole, 0), 0);
    ASSERT_EQ(::getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    const fs::path dir = root_ / "caller";
    fs::create_directories(dir);
    writeAll(root_ / "answers", "250\n1\nREADME.TXT\n\n");
    rig::ChildSetup setup;
    setup.argv = {ZARNO_BIN, "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
    setup.cwd = dir;
    setup.stdinFile = (root_ / "answers").string();
    setup.stdoutLog = (root_ / "zarno.out").string();
    setup.stderrLog = (root_ / "zarno.err").string();
    rig::Child zarno = rig::spawn(setup);
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && readAll(root_ / "zarno.out").find("connecting to ") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The line is out before the wait for the connection begins.
    EXPECT_NE(readAll(root_ / "zarno.out").find("connecting to "), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(zarno.pid, SIGINT);
    rig::ChildExit end = rig::waitChild(zarno.pid, std::chrono::seconds(20));
    ::close(filler);
    ::close(hole);
    const std::string out = readAll(root_ / "zarno.out"), err = readAll(root_ / "zarno.err");
    const std::string report = "stdout:\n" + out + "\nstderr:\n" + err;

    EXPECT_FALSE(end.killed) << report;
    EXPECT_EQ(end.signal, SIGINT) << end.describe() << "\n" << report;
    ASSERT_NE(out.find("connecting to "), std::string::npos) << report;
    const auto lines = splitLines(out);
    ASSERT_GE(lines.size(), 2u);
    // The signal's line once, then the verdict that names it.
    EXPECT_EQ(lines[lines.size() - 2], "QZR002 Call ended by signal SIGINT") << report;
    EXPECT_EQ(lines.back(), "call failed: interrupted by SIGINT before the connection (QZR002)")
        << report;
    EXPECT_EQ(out.find("QZR002"), out.rfind("QZR002 Call ended")) << report;
    EXPECT_EQ(out.find("COM001"), std::string::npos) << report;
    EXPECT_EQ(out.find("rc from"), std::string::npos) << report;
    EXPECT_EQ(err.find("Interrupted system call"), std::string::npos) << report;
}

// Without a connection nothing is greeted; with one that fails, the call
// ends with the latched failure of the line or of the transfer.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverIpFailures,
    ::testing::Values(
        Failure{"HostThatDoesNotResolve", "tcp:no-such-host..invalid", -1,
                "(^|\n)zarno: no-such-host\\.\\.invalid:60179: [A-Z][a-z]", "COM001 .*", 2, 20,
                true},
        Failure{"RefusedPort", "tcp:127.0.0.1:PORT", -1,
                "(^|\n)zarno: 127\\.0\\.0\\.1:PORT: Connection refused\n", "COM001 .*", 2, 20},
        Failure{"RefusedTelnetPort", "telnet:127.0.0.1:PORT", -1,
                "(^|\n)zarno: 127\\.0\\.0\\.1:PORT: Connection refused\n", "COM001 .*", 2, 20},
        // Only our own bound ends this wait, after 30 s: the kernel's would
        // say the same words only after about two minutes.
        Failure{"PortThatNeverAnswers", "tcp:127.0.0.1:PORT", kSilentListener,
                "(^|\n)zarno: 127\\.0\\.0\\.1:PORT: Connection timed out\n", "COM001 .*", 2, 60},
        Failure{"PeerThatClosesAtOnce", "tcp:127.0.0.1:PORT", HostilePeer::ClosesAtOnce,
                "(^|\n)zarno: 127\\.0\\.0\\.1:PORT: the called system closed the connection during "
                "the greeting\n",
                "call failed: .+ \\(COM001\\)", 1, 90},
        // Telnet commands alone end the call, named, once past their bound.
        Failure{"PeerThatNegotiatesWithoutEnd", "telnet:127.0.0.1:PORT",
                HostilePeer::EndlessNegotiation,
                "(^|\n)zarno: 127\\.0\\.0\\.1:PORT: more than 4096 bytes of telnet "
                "(sub)?negotiation in a row, and no data\n",
                "call failed: .+ \\(COM003\\)", 1, 150},
        Failure{"PeerThatSendsASubnegotiationWithoutEnd", "telnet:127.0.0.1:PORT",
                HostilePeer::EndlessSubnegotiation,
                "(^|\n)zarno: 127\\.0\\.0\\.1:PORT: more than 4096 bytes of telnet "
                "subnegotiation in a row, and no data\n",
                "call failed: .+ \\(COM003\\)", 1, 150}),
    [](const ::testing::TestParamInfo<Failure>& i) { return std::string(i.param.label); });

}  // namespace
