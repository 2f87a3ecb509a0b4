// SPDX-License-Identifier: MIT
// The program's entry and its phase order: on the scripted platform, and the
// built binary as a user starts it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "diag/summary.h"
#include "platform/posix.h"
#include "session/session.h"
#include "support/run_program.h"
#include "support/scripted_platform.h"
#include "support/temp_cwd.h"
#include "support/typed_input.h"
#include "support/zm_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct MainTest : ::testing::Test {
    TempCwd dir;
    ScriptedScope scope;
    ScriptedPlatform& sp = scope.platform;
    TypedInput input;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        resetSession();
    }
    void TearDown() override { resetSession(); }
    void typed(const std::string& text) { ASSERT_TRUE(input.type(text)); }
    int run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return zarnoMain(static_cast<int>(args.size()), argv.data());
    }
    std::vector<std::string> services() const {
        std::vector<std::string> out;
        for (auto& c : sp.calls) out.push_back(c.service);
        return out;
    }
    // The services called after the last write: the close, and nothing of a
    // receiver (whose start would purge the input first).
    std::vector<std::string> afterLastWrite() const {
        size_t last = 0;
        for (size_t i = 0; i < sp.calls.size(); ++i)
            if (sp.calls[i].service == "DosWrite") last = i;
        std::vector<std::string> out;
        for (size_t i = last + 1; i < sp.calls.size(); ++i) out.push_back(sp.calls[i].service);
        return out;
    }
    static bool contains(const Bytes& hay, const std::string& needle) {
        return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
    }
};

TEST_F(MainTest, NoArgumentPrintsTheUsageLineOnly) {
    typed("250\n1\n5551234\n");
    EXPECT_EQ(run({"zarno"}), kExitRefused);
    EXPECT_EQ(scope.console, "QZR001 Usage: zarno <port string>\n");
    EXPECT_TRUE(sp.calls.empty());
    EXPECT_EQ(std::ftell(input.stream()), 0);  // no dialogue
    EXPECT_EQ(errorPending, 0u);
}

TEST_F(MainTest, FailingOpenPrintsThreeLinesAndNeverPrompts) {
    typed("250\n1\n5551234\nFILES\n\n");
    sp.failNext("DosOpen", 2);
    EXPECT_EQ(run({"zarno", "COM9"}), kExitRefused);
    EXPECT_EQ(scope.console,
              "using port string of COM9\n"
              "rc from DosOpen is 2\n"
              "COM001 A comms error has occured\n");
    EXPECT_EQ(services(), std::vector<std::string>{"DosOpen"});  // and no close
    EXPECT_EQ(std::ftell(input.stream()), 0);
    EXPECT_EQ(errorPending, 0u);
}

// One port string: a second argument is refused as an unknown option is,
// before anything is opened.
TEST_F(MainTest, ExtraArgumentIsRefusedWithTheUsageLine) {
    typed("250\n1\n5551234\n");
    EXPECT_EQ(run({"zarno", "COM3", "COM4"}), kExitRefused);
    EXPECT_TRUE(sp.calls.empty());
    EXPECT_EQ(scope.console, "QZR001 Usage: zarno <port string>\n");
    EXPECT_EQ(scope.errors, "zarno: one port string only: COM4 is one too many\n");
    EXPECT_EQ(std::ftell(input.stream()), 0);
}

TEST_F(MainTest, LatchFromBeforeTheRunIsCleared) {
    reportError(kZMD009Timeout);
    sp.failNext("DosOpen", 2);
    run({"zarno", "COM9"});
    EXPECT_EQ(scope.console.find("ZMD009"), std::string::npos);
}

TEST_F(MainTest, FailedConfigurationSkipsTheSessionAndTheClose) {
    typed("250\n1\n5551234\nFILES\n\n");
    sp.failNext("DosDevIOCtl:0x43", 87);
    EXPECT_EQ(run({"zarno", "COM2:19200"}), kExitRefused);
    EXPECT_EQ(scope.console,
              "using port string of COM2:19200\n"
              "rc from DosDevIoCtl is 87\n"
              "COM001 A comms error has occured\n");
    EXPECT_EQ(services(), (std::vector<std::string>{"DosOpen", "DosDevIOCtl", "DosDevIOCtl"}));
    EXPECT_EQ(std::ftell(input.stream()), 0);
}

TEST_F(MainTest, ErrorLatchedEarlyStillRunsEveryPhaseUpToTheSender) {
    typed("250\n1\n5551234\nFILES\n\n");
    sp.failNext("DosWrite", 5);  // the dial command
    EXPECT_EQ(run({"zarno", "COM2"}), kExitCallFailed);

    EXPECT_EQ(scope.console, "using port string of COM2\n" + kPrompts +
                                 "sending string ATDT5551234\r\n"
                                 "rc from DosWrite is 5\n"
                                 "waiting for connect\n"
                                 "sending hello\n"
                                 "COM001 A comms error has occured\n");
    // The greeting went out in full, then the sender's start, and nothing more.
    ASSERT_EQ(sp.written.size(), 5u + 131u + 2u + 3u);
    EXPECT_EQ(sp.written[0], 0xF1);
    EXPECT_EQ(Bytes(sp.written.end() - 3, sp.written.end()), Bytes({'r', 'z', '\r'}));
    // The port is closed after the session, DTR dropped first.
    ASSERT_GE(sp.calls.size(), 2u);
    const auto& drop = sp.calls[sp.calls.size() - 2];
    EXPECT_EQ(drop.service, "DosDevIOCtl");
    EXPECT_EQ(drop.function, ASYNC_SETMODEMCTRL);
    EXPECT_EQ(drop.parm, Bytes({0x00, 0xFE}));
    EXPECT_EQ(afterLastWrite(), (std::vector<std::string>{"DosDevIOCtl", "DosClose"}));
    EXPECT_EQ(sp.totalSleptMs(), 32000u + 26000u);

    std::ifstream req("00FA0001.REQ", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(req), {}), "FILES\r\n");
}

TEST_F(MainTest, SilentLineRunsThePhasesInOrderAndSkipsTheReceiver) {
    typed("250\n1\n5551234\nFILES\n\n");
    EXPECT_EQ(run({"zarno", "COM2"}), kExitCallFailed);

    const std::string start = "using port string of COM2\n" + kPrompts +
                              "sending string ATDT5551234\r\n"
                              "waiting for connect\n"
                              "sending hello\n"
                              "sending ZRQINIT\n";
    EXPECT_EQ(scope.console.compare(0, start.size(), start), 0) << scope.console;
    // The sender ends on a timeout, which is the last line, printed once more
    // by the final report.
    const std::string last = "ZMD009 Timeout\n";
    ASSERT_GE(scope.console.size(), last.size());
    EXPECT_EQ(scope.console.substr(scope.console.size() - last.size()), last);
    EXPECT_EQ(errorPending, 0u);

    // Open and configure, dial, greet, send; the receiver's ZRINIT never goes out.
    EXPECT_EQ(sp.calls[0].service, "DosOpen");
    EXPECT_EQ(sp.calls[0].name, "COM2");
    const std::string dial = "ATDT5551234\r";
    ASSERT_GE(sp.writes.size(), 2u);
    EXPECT_EQ(sp.writes[0], Bytes(dial.begin(), dial.end()));
    EXPECT_EQ(sp.writes[1], Bytes{0xF1});
    EXPECT_TRUE(contains(sp.written, "rz\r"));
    EXPECT_TRUE(contains(sp.written, "B00"));   // ZRQINIT
    EXPECT_TRUE(contains(sp.written, "B08"));   // ZFIN
    EXPECT_FALSE(contains(sp.written, "B01"));  // ZRINIT
    // The sender's last timed read ends in a pause and a query; the close
    // follows at once, with no receiver's purge in between.
    ASSERT_GE(sp.calls.size(), 4u);
    const ScriptedCall* tail = &sp.calls[sp.calls.size() - 4];
    EXPECT_EQ(tail[0].service, "waitForInput");
    EXPECT_EQ(tail[0].milliseconds, 10u);
    EXPECT_EQ(tail[1].function, ASYNC_GETINQUECOUNT);
    EXPECT_EQ(tail[2].function, ASYNC_SETMODEMCTRL);
    EXPECT_EQ(tail[3].service, "DosClose");

    // The pauses: dialling, greeting, then only the 10 ms polls of the transfer.
    // (the greeting's a second at a time, for the clock a terminal shows).
    ASSERT_GT(sp.sleeps.size(), 58u);
    EXPECT_EQ(std::vector<ULONG>(sp.sleeps.begin(), sp.sleeps.begin() + 58),
              std::vector<ULONG>(58, 1000));
    for (size_t i = 58; i < sp.sleeps.size(); ++i) ASSERT_EQ(sp.sleeps[i], 10u) << i;
}

// -q: the protocol's trace is left off; what the operator needs stays: the
// dialogue, the dial, and the line that ended the call, last. The summary
// says how it ended, in words.
TEST_F(MainTest, QuietLeavesTheTraceOffAndTheVerdictSaysWhy) {
    typed("250\n1\n5551234\nFILES\n\n");
    std::string summary;
    summaryCapture(&summary);
    EXPECT_EQ(run({"zarno", "-q", "COM2"}), kExitCallFailed);
    summaryCapture(nullptr);
    EXPECT_EQ(scope.console, "using port string of COM2\n" + kPrompts +
                                 "sending string ATDT5551234\r\n"
                                 "waiting for connect\n"
                                 "ZMD009 Timeout\n");
    EXPECT_TRUE(contains(sp.written, "rz\r")) << "the transfer still ran";
    EXPECT_EQ(scope.errors, "zarno: calling on /dev/ttyS1\n");
    EXPECT_NE(summary.find("  not received  FILES\n"
                           "call failed: no CONNECT from the modem, and no answer on the line "
                           "(ZMD009)\n"),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("no file offered"), std::string::npos) << "no batch began";
}

// The input ends before the telephone number: there is no one to call. The
// port was opened and is closed again; nothing is dialled, nothing sent,
// and the latched line is the last one.
TEST_F(MainTest, InputThatEndsBeforeTheAnswersEndsTheRunUndialled) {
    typed("250\n1\n");
    EXPECT_EQ(run({"zarno", "COM2"}), kExitCallFailed);
    EXPECT_EQ(scope.console, "using port string of COM2\n"
                             "enter destination net\n"
                             "enter destination node\n"
                             "enter destination phone number\n"
                             "QZR004 Input ended before the destination phone number was answered\n");
    EXPECT_TRUE(sp.writes.empty());
    EXPECT_EQ(sp.totalSleptMs(), 0u);
    EXPECT_EQ(sp.calls.back().service, "DosClose");
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

// The modem says the dial failed: the call ends there, with the port closed
// and the result the last line; nothing of the greeting or a transfer goes out.
TEST_F(MainTest, ModemResultEndsTheCallBeforeTheGreeting) {
    typed("250\n1\n5551234\nFILES\n\n");
    sp.arrive("\r\nBUSY\r\n", 2500);
    EXPECT_EQ(run({"zarno", "COM2"}), kExitCallFailed);
    const std::string end = "waiting for connect\n\r\nBUSY\nQZR003 Dial failed: modem reported BUSY\n";
    ASSERT_GE(scope.console.size(), end.size());
    EXPECT_EQ(scope.console.substr(scope.console.size() - end.size()), end) << scope.console;
    ASSERT_EQ(sp.writes.size(), 1u);  // the dial command only
    EXPECT_EQ(sp.callsOf("DosClose").size(), 1u);
    EXPECT_EQ(sp.calls.back().service, "DosClose");
    EXPECT_EQ(sp.calls[sp.calls.size() - 2].function, ASYNC_SETMODEMCTRL);  // DTR dropped
}

// The request is the call's one file: a called system that never takes it
// (it answers the offer with ZRINIT and nothing else, or declines it) makes
// the call fail in words, and nothing is received.
struct NotTaken {
    const char* name;
    std::uint8_t answer;  // to every ZFILE
    const char* why;
};
void PrintTo(const NotTaken& c, std::ostream* os) { *os << c.name; }
class RequestNotTaken : public MainTest, public ::testing::WithParamInterface<NotTaken> {};

TEST_P(RequestNotTaken, TheCallFailsInWords) {
    const auto& c = GetParam();
    typed("250\n1\n5551234\nFILES\n\n");
    if (c.answer != 9) sp.files.emplace_back("00FA0001.REQ", 7);  // found by the list's search
    zmf::ScriptedPeer peer(sp);
    std::uint8_t last = 0;
    peer.onFrame = [&](const zmf::Frame& f) {
        if (f.kind == zmf::Frame::Header) last = f.type;
        if (f.kind == zmf::Frame::Header && f.type == 0)
            peer.send(zmf::hexHeader(1, zmf::flags(0x23)));
        if (f.kind == zmf::Frame::Subpacket && last == 4)
            peer.send(zmf::hexHeader(c.answer, c.answer == 1 ? zmf::flags(0x23) : zmf::Data4{}));
        if (f.kind == zmf::Frame::Header && f.type == 8) peer.send(zmf::hexHeader(8));
    };
    std::string summary;
    summaryCapture(&summary);
    EXPECT_EQ(run({"zarno", "COM2"}), kExitCallFailed);
    summaryCapture(nullptr);
    const std::string last_line = std::string("ZMD016 00FA0001.REQ was not sent: ") + c.why + "\n";
    ASSERT_GE(scope.console.size(), last_line.size());
    EXPECT_EQ(scope.console.substr(scope.console.size() - last_line.size()), last_line)
        << scope.console;
    EXPECT_NE(summary.find("call failed: the request was not sent (ZMD016)"), std::string::npos)
        << summary;
    EXPECT_FALSE(contains(sp.written, "B01")) << "nothing is received";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RequestNotTaken,
    ::testing::Values(NotTaken{"EveryOfferAnsweredWithZrinit", 1,
                               "the receiver never answered its offer"},
                      NotTaken{"Declined", 5, "the called system declined it"},
                      // The request file was written but cannot be found.
                      NotTaken{"NotFound", 9, "it never went out"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the built program -----------------------------------------------------

struct BinaryTest : ::testing::Test {
    std::string zarno = builtZarnoPath();
    void SetUp() override {
        if (::access(zarno.c_str(), X_OK) != 0) GTEST_SKIP() << "no built program at " << zarno;
    }
};

TEST_F(BinaryTest, NoArgument) {
    ProgramRun r = runProgram(zarno, {}, "250\n");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "QZR001 Usage: zarno <port string>\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, kExitRefused);
}

// Options: the help and the version answer on standard output and end the
// run; no port name starts with '-', so anything else that does is refused
// with the usage line. Nothing is opened, asked or dialled in any case.
struct OptionCase {
    const char* label;
    std::vector<std::string> args;
    std::string out, err;
    int exitCode = kExitComplete;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.label; }

class Options : public BinaryTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(Options, AnswerOrRefuseWithoutACall) {
    const auto& c = GetParam();
    ProgramRun r = runProgram(zarno, c.args, "250\n1\n5551234\n\n");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
}

const std::string kUsageLine = "QZR001 Usage: zarno <port string>\n";

INSTANTIATE_TEST_SUITE_P(
    Arguments, Options,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, kHelpText, ""},
        OptionCase{"ShortHelp", {"-h"}, kHelpText, ""},
        OptionCase{"HelpBeforeAPort", {"--help", "COM2"}, kHelpText, ""},
        OptionCase{"Version", {"--version"}, "zarno " ZARNO_VERSION "\n", ""},
        OptionCase{"ShortVersion", {"-V"}, "zarno " ZARNO_VERSION "\n", ""},
        OptionCase{"VersionAfterAPort", {"COM2", "-V"}, "zarno " ZARNO_VERSION "\n", ""},
        OptionCase{"Unknown", {"-x"}, kUsageLine,
                   "zarno: unknown option -x (zarno --help lists the options)\n", kExitRefused},
        OptionCase{"UnknownLong", {"--port=COM2"}, kUsageLine,
                   "zarno: unknown option --port=COM2 (zarno --help lists the options)\n",
                   kExitRefused},
        OptionCase{"Dash", {"-"}, kUsageLine,
                   "zarno: unknown option - (zarno --help lists the options)\n", kExitRefused},
        OptionCase{"ExtraArgument", {"COM2", "COM3"}, kUsageLine,
                   "zarno: one port string only: COM3 is one too many\n", kExitRefused},
        OptionCase{"OptionsButNoPort", {"-q", "--dial", "ATDP"}, kUsageLine, "", kExitRefused},
        OptionCase{"InitWithoutItsValue", {"COM2", "--init"}, kUsageLine,
                   "zarno: --init needs a value (zarno --help lists the options)\n", kExitRefused},
        OptionCase{"InitWithAControlCharacter", {"--init", "ATZ\r", "COM2"}, kUsageLine,
                   "zarno: the init string is 1 to 60 printable characters: \"ATZ\r\"\n",
                   kExitRefused},
        OptionCase{"DialPrefixWithABlank", {"--dial", "AT DT", "COM2"}, kUsageLine,
                   "zarno: the dial prefix is 1 to 16 printable characters without blanks: "
                   "\"AT DT\"\n",
                   kExitRefused},
        OptionCase{"BadRate", {"COM2:abc"}, "using port string of COM2:abc\n"
                   "COM002 Bit rate abc is not a whole number\n",
                   "zarno: COM2:abc: the bit rate \"abc\" is not a whole number (digits only, as "
                   "in COM2:19200)\n",
                   kExitRefused}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Help, GivesTheUsageAndThePortString) {
    const std::string help = kHelpText;
    EXPECT_EQ(help.rfind("Usage: zarno [options] <port string>\n", 0), 0u);
    EXPECT_NE(help.find("\nport string: COM2, 2, /dev/ttyUSB0 or ttyUSB0, with :19200 to set the "
                        "bit rate\n"),
              std::string::npos);
    for (size_t at = 0, next; at < help.size(); at = next + 1) {
        next = help.find('\n', at);
        EXPECT_LE(next - at, 80u) << "a line wider than a terminal: " << help.substr(at, next - at);
    }
}

TEST_F(BinaryTest, PortThatDoesNotOpen) {
    // The code is the system's: the same one the platform layer gives here.
    ULONG expectedRc = 0;
    {
        HFILE h = 0;
        ULONG action = 0;
        APIRET rc = posixPlatform().DosOpen("COM9", &h, &action, 0, FILE_NORMAL,
                                            OPEN_ACTION_OPEN_IF_EXISTS,
                                            OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_READWRITE,
                                            nullptr);
        if (rc == NO_ERROR) {
            posixPlatform().DosClose(h);
            GTEST_SKIP() << "COM9 opens on this machine";
        }
        expectedRc = rc;
    }
    // Digits alone are that COM number.
    for (std::string port : {"COM9", "9"}) {
        ProgramRun r = runProgram(zarno, {port}, "250\n1\n5551234\n");
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.out, "using port string of " + port + "\nrc from DosOpen is " +
                             std::to_string(expectedRc) +
                             "\nCOM001 A comms error has occured\n");
        // The same failure in words, whatever standard error is.
        EXPECT_EQ(r.err, std::string("zarno: /dev/ttyS8: ") + std::strerror(int(expectedRc)) + "\n");
        EXPECT_EQ(r.exitCode, kExitRefused);
    }
}

TEST_F(BinaryTest, OverlongPortString) {
    ProgramRun r = runProgram(zarno, {std::string(100, 'x')});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "using port string of " + std::string(100, 'x') +
                         "\nrc from DosOpen is 36\nCOM001 A comms error has occured\n");
    EXPECT_EQ(r.err, "zarno: a port string has at most 79 characters\n");
    EXPECT_EQ(r.exitCode, kExitRefused);
}

}  // namespace
