// SPDX-License-Identifier: MIT
// Whole calls over binkp: the zarno binary against Debian's binkd on a
// loopback port, with its request processor serving the files asked for.
// Each call is the program as a user runs it: the answers on standard
// input, standard output to a file, standard error on a terminal of its own
// (so that the summary shows), in a fresh directory.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rig/child.h"
#include "rig/pty.h"
#include "support/binkd_far_side.h"
#include "whole_call.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFarAddress = "2:5020/100@fidonet";

std::string everyByte() {
    std::string s;
    for (int r = 0; r < 3; ++r)
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

struct CallRun {
    int exit = -1;
    std::string out;       // standard output
    std::string terminal;  // standard error, as its terminal showed it
    std::vector<std::string> lines;
    std::map<std::string, std::string> files;  // what the directory holds after, but the request
};

// A scratch directory of its own for each call, removed afterwards.
class Scratch {
public:
    Scratch() {
        char templ[] = "/tmp/zarno-binkp-XXXXXX";
        if (const char* made = ::mkdtemp(templ)) path_ = made;
    }
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::map<std::string, std::string> filesIn(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() != ".REQ")
            files[e.path().filename().string()] = readAll(e.path());
    return files;
}

// zarno with these options and binkp:HOST:PORT, the answers on standard
// input; `during` runs while it does.
CallRun callZarno(const fs::path& dir, const std::vector<std::string>& options, const std::string& hostPort,
              const std::string& answers, const std::vector<std::string>& env = {},
              const std::function<void(pid_t)>& during = {}) {
    CallRun r;
    writeAll(dir / ".answers", answers);
    rig::Pty terminal;
    std::string error;
    EXPECT_TRUE(terminal.open(&error)) << error;
    rig::ChildSetup setup;
    setup.argv = {ZARNO_BIN};
    setup.argv.insert(setup.argv.end(), options.begin(), options.end());
    setup.argv.push_back("binkp:" + hostPort);
    setup.cwd = dir.string();
    setup.env = env;
    setup.stdinFile = (dir / ".answers").string();
    setup.stdoutLog = (dir / ".out").string();
    setup.stderrLog = terminal.slaveName;
    rig::Child child = rig::spawn(setup, &error);
    EXPECT_GT(child.pid, 0) << error;
    terminal.closeSlave();
    // The terminal is read as the call goes, so that its buffer never fills.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(terminal.master, buf, sizeof buf)) > 0;)
            r.terminal.append(buf, static_cast<size_t>(n));
    });
    if (during) during(child.pid);
    rig::ChildExit e = rig::waitChild(child.pid, 60s);
    reader.join();
    r.exit = e.exited ? e.code : e.killed ? -1 : 128 + e.signal;
    r.out = readAll(dir / ".out");
    r.lines = splitLines(r.out);
    fs::remove(dir / ".answers");
    fs::remove(dir / ".out");
    r.files = filesIn(dir);
    return r;
}

std::string answersFor(const std::string& netNode, const std::vector<std::string>& names) {
    std::string a = netNode.substr(0, netNode.find('/')) + "\n" + netNode.substr(netNode.find('/') + 1) + "\n";
    for (auto& n : names) a += n + "\n";
    return a + "\n";
}

std::string report(const CallRun& r, const BinkdFarSide& far) {
    return "exit " + std::to_string(r.exit) + "\n--- stdout\n" + r.out + "--- terminal\n" + r.terminal +
           "--- binkd\n" + far.log() + "--- processor\n" + far.processorLog();
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// ------------------------------------------------------------ whole calls

enum class Password { None, File, Environment };

struct BinkpCase {
    const char* label;
    std::map<std::string, std::string> served;
    std::vector<std::string> requested;
    std::string node = "5020/100";          // as the dialogue is answered
    std::vector<std::string> options = {};  // besides the password's
    // The caller's password as binkd lists it ("": not listed), and the
    // one zarno is given, and how.
    std::string listed = "";
    std::string given = "";
    Password how = Password::None;
    bool queueBlankName = false;  // "READ ME.TXT", sent unasked (see the harness)
    int exit = 0;
    std::vector<std::string> arrive = {};  // byte for byte as served
    std::vector<std::string> inTerminal = {};
    std::vector<std::string> lastLines = {};  // the end of standard output
    std::vector<std::string> inFarLog = {};   // what binkd's log must hold
    bool cramMd5 = true;                      // false: binkd offers no challenge
};

void PrintTo(const BinkpCase& c, std::ostream* os) { *os << c.label; }

std::map<std::string, std::string> sizes() {
    return {
        {"EMPTY.TXT", ""},
        {"ONE.KIB", pseudoRandom(1024, 1)},
        {"BYTES.BIN", everyByte()},
        {"ODD.BIN", pseudoRandom(300'001, 2)},
        {"BIG.BIN", pseudoRandom(5 << 20, 3)},
    };
}

class BinkdCalls : public ::testing::TestWithParam<BinkpCase> {};

TEST_P(BinkdCalls, WhatBinkdServesArrivesAndTheCallEndsInWords) {
    const BinkpCase& c = GetParam();
    Scratch dir;
    ASSERT_FALSE(dir.path().empty());
    BinkdFarSide far;
    far.files = c.served;
    if (c.queueBlankName) far.queued = {{"666:666/666", "READ ME.TXT", "a blank in its name\r\n"}};
    rig::BinkdConfig cfg = BinkdFarSide::defaults();
    if (!c.listed.empty()) cfg.links.push_back({"666:666/666@fidonet", "-", c.listed});
    cfg.cramMd5 = c.cramMd5;
    std::string error;
    ASSERT_TRUE(far.start(cfg, &error)) << error;

    std::vector<std::string> options = c.options;
    std::vector<std::string> env;
    if (c.how == Password::File) {
        writeAll(dir.path() / ".password", c.given + "\r\n");
        ::chmod((dir.path() / ".password").c_str(), 0600);
        options.push_back("--password-file=" + (dir.path() / ".password").string());
    } else if (c.how == Password::Environment) {
        env.push_back("ZARNO_PASSWORD=" + c.given);
    }
    CallRun r = callZarno(dir.path(), options, far.hostPort(), answersFor(c.node, c.requested), env);
    r.files.erase(".password");
    const std::string why = report(r, far);

    EXPECT_EQ(r.exit, c.exit) << why;
    std::vector<std::string> arrived;
    for (auto& [name, bytes] : r.files) arrived.push_back(name);
    std::vector<std::string> wanted = c.arrive;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(arrived, wanted) << why;
    for (auto& name : c.arrive) {
        const std::string& served = name == "READ ME.TXT" ? "a blank in its name\r\n" : c.served.at(name);
        if (r.files.count(name)) {
            EXPECT_TRUE(r.files.at(name) == served) << name << " differs\n" << why;
        }
    }
    // The dialogue over IP: no telephone number.
    EXPECT_EQ(countLines(r.lines, "enter destination phone number"), 0u) << why;
    EXPECT_EQ(missingInOrder(r.lines, {"enter destination net", "enter destination node",
                                       "connecting to " + far.hostPort(), "connected"}),
              "")
        << why;
    std::vector<std::string> shown;
    for (auto& l : splitLines(r.terminal)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        shown.push_back(l);
    }
    EXPECT_EQ(missingInOrder(shown, c.inTerminal), "") << why;
    ASSERT_GE(r.lines.size(), c.lastLines.size()) << why;
    EXPECT_EQ(std::vector<std::string>(r.lines.end() - c.lastLines.size(), r.lines.end()), c.lastLines)
        << why;
    for (auto& text : c.inFarLog) EXPECT_TRUE(has(far.log(), text)) << text << "\n" << why;
    // The password is never shown (neither the file's nor the environment's)
    // and never sent in the clear.
    if (!c.given.empty()) {
        EXPECT_FALSE(has(far.log(), c.given)) << why;
        EXPECT_FALSE(has(r.out, c.given)) << why;
        EXPECT_FALSE(has(r.terminal, c.given)) << why;
    }
}

const std::string kSecret = "Sesame42";

INSTANTIATE_TEST_SUITE_P(
    Calls, BinkdCalls,
    ::testing::Values(
        // Every size class, and a name binkd does not have.
        BinkpCase{"NonSecureEverySize",
                  sizes(),
                  {"EMPTY.TXT", "ONE.KIB", "BYTES.BIN", "ODD.BIN", "BIG.BIN", "MISSING.ZIP"},
                  "5020/100",
                  {},
                  "",
                  "",
                  Password::None,
                  false,
                  0,
                  {"EMPTY.TXT", "ONE.KIB", "BYTES.BIN", "ODD.BIN", "BIG.BIN"},
                  {"zarno: called system: SYS Loopback BBS", "zarno: called system: address " + std::string(kFarAddress),
                   "zarno: called system: session non-secure", "  not received  MISSING.ZIP"},
                  {"sent 139C0064.REQ", "receiving EMPTY.TXT", "receiving ONE.KIB", "receiving BYTES.BIN",
                   "receiving ODD.BIN", "receiving BIG.BIN", "call complete"},
                  {"rcvd msg ADR 666:666/666@fidonet", "rcvd msg PWD -", "VER zarno/"}},
        BinkpCase{"ListedWithCramMd5",
                  {{"SECURE.TXT", "for the listed caller\r\n"}},
                  {"SECURE.TXT"},
                  "5020/100",
                  {},
                  kSecret,
                  kSecret,
                  Password::File,
                  false,
                  0,
                  {"SECURE.TXT"},
                  {"zarno: called system: session secure"},
                  {"call complete"},
                  {"rcvd msg PWD CRAM-MD5-", "OK secure"}},
        BinkpCase{"ListedPasswordFromTheEnvironment",
                  {{"SECURE.TXT", "for the listed caller\r\n"}},
                  {"SECURE.TXT"},
                  "5020/100",
                  {},
                  kSecret,
                  kSecret,
                  Password::Environment,
                  false,
                  0,
                  {"SECURE.TXT"},
                  {"zarno: called system: session secure"},
                  {"call complete"},
                  {"rcvd msg PWD CRAM-MD5-"}},
        BinkpCase{"WrongPassword",
                  {{"SECURE.TXT", "for the listed caller\r\n"}},
                  {"SECURE.TXT"},
                  "5020/100",
                  {},
                  kSecret,
                  "Wrong99",
                  Password::File,
                  false,
                  1,
                  {},
                  {"  not received  SECURE.TXT"},
                  {"BKP001 The called system refused the session: Bad password",
                   "call failed: the called system refused the session: Bad password (BKP001)"},
                  {"rcvd msg PWD CRAM-MD5-"}},
        // A password is not sent where no challenge lets it go unseen.
        BinkpCase{"NoChallengeNoPassword",
                  {{"SECURE.TXT", "for the listed caller\r\n"}},
                  {"SECURE.TXT"},
                  "5020/100",
                  {},
                  kSecret,
                  kSecret,
                  Password::File,
                  false,
                  1,
                  {},
                  {},
                  {"BKP003 The called system offers no CRAM-MD5, and the password is not sent in "
                   "the clear",
                   "call failed: the called system offers no CRAM-MD5, so the password was not sent "
                   "(BKP003)"},
                  {},
                  false},
        BinkpCase{"BlankInANameTravelsEscaped",
                  {{"README.TXT", "hello\r\n"}},
                  {"README.TXT"},
                  "5020/100",
                  {},
                  "",
                  "",
                  Password::None,
                  true,
                  0,
                  {"README.TXT", "READ ME.TXT"},
                  {"  received   READ ME.TXT  21 bytes"},
                  {"call complete"},
                  {"FILE READ\\x20ME.TXT 21 "}},
        // A node that is not the one binkd answers as: said, and the call
        // goes on.
        BinkpCase{"AnotherNodeAnswers",
                  {{"README.TXT", "hello\r\n"}},
                  {"README.TXT"},
                  "250/1",
                  {"--address", "2:5020/999.4"},
                  "",
                  "",
                  Password::None,
                  false,
                  0,
                  {"README.TXT"},
                  {"zarno: the called system does not give 250/1 among its addresses; going on"},
                  {"call complete"},
                  {"rcvd msg ADR 2:5020/999.4@fidonet"}}),
    [](const ::testing::TestParamInfo<BinkpCase>& i) { return std::string(i.param.label); });

// A file we refuse while binkd streams it: what it had on its way when it
// read our M_SKIP is passed over, and the call goes on to the next file.
TEST(BinkdSkipped, DataOnItsWayIsPassedOverAndTheNextFileArrives) {
    Scratch dir;
    ASSERT_FALSE(dir.path().empty());
    // What stands here under the name is no regular file: it is refused.
    fs::create_directory(dir.path() / "BIG.BIN");
    BinkdFarSide far;
    const std::string readme = "read me\r\n";
    far.files = {{"BIG.BIN", pseudoRandom(20 << 20, 9)}, {"README.TXT", readme}};
    std::string error;
    ASSERT_TRUE(far.start(BinkdFarSide::defaults(), &error)) << error;
    CallRun r = callZarno(dir.path(), {}, far.hostPort(), answersFor("5020/100", {"BIG.BIN", "README.TXT"}));
    const std::string why = report(r, far);
    EXPECT_EQ(r.exit, 0) << why;
    EXPECT_EQ(countLines(r.lines, "skipping BIG.BIN: what stands here under that name is no regular file"), 1u)
        << why;
    ASSERT_EQ(r.files.size(), 1u) << why;
    EXPECT_TRUE(r.files.count("README.TXT") && r.files.at("README.TXT") == readme) << why;
    EXPECT_FALSE(has(r.out, "BKP")) << why;
}

// ------------------------------------------------------------ a far side gone

// binkd killed in the middle of a file: the call fails in words, the file is
// not kept under its name (what came of it stays hidden only as ZMODEM's
// partials do, and no later binkp call takes it up), and a second call once
// binkd is back gets it whole.
TEST(BinkdKilled, MidFileTheCallFailsAndTheNextCallGetsTheFileWhole) {
    Scratch dir;
    ASSERT_FALSE(dir.path().empty());
    BinkdFarSide far;
    const std::string big = pseudoRandom(5 << 20, 7);
    far.files = {{"BIG.BIN", big}};
    rig::BinkdConfig cfg = BinkdFarSide::defaults();
    cfg.sendRate = 1 << 20;  // five seconds for the file: time to kill binkd mid-way
    std::string error;
    ASSERT_TRUE(far.start(cfg, &error)) << error;

    CallRun cut = callZarno(dir.path(), {}, far.hostPort(), answersFor("5020/100", {"BIG.BIN"}), {}, [&](pid_t) {
        ASSERT_TRUE(far.awaitLog("as BIG.BIN", 10s)) << far.log();
        std::this_thread::sleep_for(1s);
        far.kill();
    });
    const std::string why = report(cut, far);
    EXPECT_EQ(cut.exit, 1) << why;
    ASSERT_FALSE(cut.lines.empty()) << why;
    EXPECT_EQ(cut.lines.back(), "call failed: the called system closed the connection (BKP005)") << why;
    EXPECT_EQ(countLines(cut.lines, "BKP005 The called system closed the connection before the session ended"), 1u)
        << why;
    EXPECT_EQ(cut.files.count("BIG.BIN"), 0u) << why;
    // What stays of the file is hidden, and no more than a true beginning of it.
    for (auto& [name, bytes] : cut.files) {
        EXPECT_EQ(name.rfind(".BIG.BIN.zarno-", 0), 0u) << name << "\n" << why;
        EXPECT_LT(bytes.size(), big.size()) << name;
        EXPECT_TRUE(big.compare(0, bytes.size(), bytes) == 0) << name << " is no beginning of the file";
    }
    // The summary says truly whether it stays.
    EXPECT_TRUE(has(cut.terminal, "  cut short  BIG.BIN  ")) << why;
    EXPECT_TRUE(has(cut.terminal, cut.files.empty() ? ", not kept" : ", kept to resume")) << why;

    cfg.sendRate = 0;
    ASSERT_TRUE(far.start(cfg, &error)) << error;
    CallRun again = callZarno(dir.path(), {}, far.hostPort(), answersFor("5020/100", {"BIG.BIN"}));
    const std::string whyAgain = report(again, far);
    EXPECT_EQ(again.exit, 0) << whyAgain;
    ASSERT_EQ(again.files.size(), 1u) << whyAgain;  // no hidden file left either
    ASSERT_TRUE(again.files.count("BIG.BIN")) << whyAgain;
    EXPECT_TRUE(again.files.at("BIG.BIN") == big) << whyAgain;
}


// Nobody answers: the connection fails in words, with the address, as a
// port that cannot be opened does (exit status 2), and as tcp: does.
TEST(BinkpConnect, APortNobodyAnswersOnIsRefusedInWords) {
    Scratch dir;
    ASSERT_FALSE(dir.path().empty());
    // A port the system gave us and that we let go: nobody listens on it.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ::close(s);

    CallRun r = callZarno(dir.path(), {}, hostPort, answersFor("5020/100", {"README.TXT"}));
    EXPECT_EQ(r.exit, 2) << r.out << r.terminal;
    EXPECT_TRUE(has(r.terminal, "zarno: " + hostPort + ": Connection refused")) << r.terminal;
    EXPECT_EQ(missingInOrder(r.lines, {"connecting to " + hostPort, "rc from DosOpen is 111",
                                       "COM001 A comms error has occured"}),
              "")
        << r.out;
    EXPECT_EQ(r.lines.back(), "COM001 A comms error has occured") << r.out;
}


// Ctrl-C in the middle of a file: the call ends by the signal at once, its
// line last, and the file is not kept under its name.
TEST(BinkdInterrupted, SigintMidFileEndsTheCallByTheSignal) {
    Scratch dir;
    ASSERT_FALSE(dir.path().empty());
    BinkdFarSide far;
    far.files = {{"BIG.BIN", pseudoRandom(5 << 20, 8)}};
    rig::BinkdConfig cfg = BinkdFarSide::defaults();
    cfg.sendRate = 1 << 20;
    std::string error;
    ASSERT_TRUE(far.start(cfg, &error)) << error;
    CallRun r = callZarno(dir.path(), {}, far.hostPort(), answersFor("5020/100", {"BIG.BIN"}), {},
                          [&](pid_t zarno) {
                              ASSERT_TRUE(far.awaitLog("as BIG.BIN", 10s)) << far.log();
                              std::this_thread::sleep_for(500ms);
                              ::kill(zarno, SIGINT);
                          });
    const std::string why = report(r, far);
    EXPECT_EQ(r.exit, 128 + SIGINT) << why;
    ASSERT_FALSE(r.lines.empty()) << why;
    EXPECT_EQ(r.lines.back(), "call failed: interrupted by SIGINT (QZR002)") << why;
    EXPECT_EQ(countLines(r.lines, "QZR002 Call ended by signal SIGINT"), 1u) << why;
    // The far side's going is not what ended it.
    EXPECT_FALSE(has(r.out, "BKP005")) << why;
    EXPECT_EQ(r.files.count("BIG.BIN"), 0u) << why;
}

}  // namespace
