// SPDX-License-Identifier: MIT
// Dialling on the scripted platform with its fake clock: the command on the
// line, the discard of the echo, the watch for C and O, and the pauses.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "diag/latch.h"
#include "diag/messages.h"
#include "session/session.h"
#include "support/scripted_platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The clock when the wait for the connection starts: the pause before the
// command and the one after it. Bytes arriving later are not discarded.
constexpr std::uint64_t kWaitStarts = 2000;

struct DialTest : ::testing::Test {
    ScriptedScope scope;
    ScriptedPlatform& sp = scope.platform;

    void SetUp() override {
        resetSession();
        comPort.handle = ScriptedPlatform::kHandle;
        std::strcpy(phoneNumber, "5551234");
    }
    void TearDown() override { resetSession(); }

    const std::string head = "sending string ATDT5551234\r\nwaiting for connect\n";

    // The console after the two lines that every dial prints.
    std::string afterHead() const {
        if (scope.console.compare(0, head.size(), head) != 0) return "<missing head>";
        return scope.console.substr(head.size());
    }
    static std::vector<ULONG> seconds(size_t n) { return std::vector<ULONG>(n, 1000); }
};

TEST_F(DialTest, SilentLineTakes32SecondsAndPrintsNothingMore) {
    dialRemote();
    ASSERT_EQ(sp.writes.size(), 1u);
    const std::string cmd = "ATDT5551234\r";
    EXPECT_EQ(sp.writes[0], Bytes(cmd.begin(), cmd.end()));
    EXPECT_EQ(sp.writes[0].size(), 12u);
    EXPECT_EQ(scope.console, head);
    EXPECT_EQ(sp.sleeps, seconds(32));
    EXPECT_EQ(errorPending, 0u);
    EXPECT_TRUE(sp.callsOf("DosRead").empty());

    // Pause, command, pause, then reading.
    ASSERT_GE(sp.calls.size(), 4u);
    EXPECT_EQ(sp.calls[0].service, "DosSleep");
    EXPECT_EQ(sp.calls[1].service, "DosWrite");
    EXPECT_EQ(sp.calls[2].service, "DosSleep");
    EXPECT_EQ(sp.calls[3].service, "DosDevIOCtl");
    // One query for the discard, then 30 empty reads each followed by a pause.
    size_t queries = 0;
    for (size_t i = 3; i < sp.calls.size(); ++i)
        if (sp.calls[i].service == "DosDevIOCtl") ++queries;
    EXPECT_EQ(queries, 31u);
    EXPECT_EQ(sp.calls.back().service, "DosSleep");
}

TEST_F(DialTest, EchoIsDiscardedUnread) {
    sp.onWrite = [this](const Bytes& b) { sp.arrive(b, sp.now); };  // the modem echoes
    dialRemote();
    EXPECT_EQ(scope.console, head);
    EXPECT_EQ(sp.sleeps, seconds(32));
    EXPECT_EQ(sp.waiting(), 0u);
    EXPECT_EQ(errorPending, 0u);
}

// A modem that answers within the pause after the command: its CONNECT is
// among the discarded bytes and still counts, with nothing of the discard
// printed and the rest of the modem's line left unread, as after the watch.
struct EarlyConnectCase {
    const char* label;
    std::vector<std::pair<std::string, std::uint64_t>> arrivals;  // bytes, when
    std::string printed;  // after "waiting for connect\n"
    size_t pauses;
    size_t leftUnread;
    std::string report;  // the modem's whole line, on standard error
};

void PrintTo(const EarlyConnectCase& c, std::ostream* os) { *os << c.label; }

class EarlyConnectTest : public DialTest, public ::testing::WithParamInterface<EarlyConnectCase> {};

TEST_P(EarlyConnectTest, CountsAsTheConnection) {
    const auto& ec = GetParam();
    for (const auto& [text, at] : ec.arrivals) sp.arrive(text, at);
    dialRemote();
    EXPECT_EQ(afterHead(), ec.printed);
    EXPECT_EQ(sp.sleeps, seconds(ec.pauses));
    EXPECT_EQ(sp.waiting(), ec.leftUnread);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(scope.errors, ec.report.empty() ? "" : "zarno: modem: " + ec.report + "\n");
    EXPECT_EQ(modemConnected, !ec.report.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlyConnectTest,
    ::testing::Values(
        EarlyConnectCase{"WithItsSpeed", {{"ATDT5551234\r\r\nCONNECT 2400\r\n", 1500}}, "got connect\n", 2, 7,
                         "CONNECT 2400"},
        EarlyConnectCase{"WithItsProtocol", {{"\r\nCONNECT 33600/ARQ/V34\r\n", 1500}},
                         "got connect\n", 2, 16, "CONNECT 33600/ARQ/V34"},
        EarlyConnectCase{"AtOnce", {{"\r\nCONNECT\r\n", 1000}}, "got connect\n", 2, 2, "CONNECT"},
        // Begun in the discard, ended in the watch: C and O never meet there.
        EarlyConnectCase{"SplitByTheWatch",
                         {{"\r\nCON", 1500}, {"NECT 9600\r\n", kWaitStarts + 1}},
                         "NEreceived C\nT\ngot connect\n", 3, 7, "CONNECT 9600"},
        // What the report holds cannot act on the terminal, nor run on.
        EarlyConnectCase{"ControlsAndLength",
                         {{"\r\nCONNECT \x1b[2J" + std::string(100, '9') + "\r\n", 1500}},
                         "got connect\n", 2, 107, "CONNECT ?[2J" + std::string(51, '9')},
        // Only a line that starts with it is the modem's report.
        EarlyConnectCase{"InsideALine", {{"\r\nNO CONNECT\r\n", 1500}}, "", 32, 0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DialTest, DiscardTakesAtMost500Bytes) {
    sp.arrive(Bytes(500, 'x'));
    sp.arrive("\r\nCONNECT");
    dialRemote();
    EXPECT_EQ(afterHead(), "\r\nreceived C\ngot connect\n");
    EXPECT_EQ(sp.sleeps, seconds(2));  // the connection came without an empty read
    EXPECT_EQ(sp.waiting(), 5u);       // NNECT stays on the line
    EXPECT_EQ(sp.callsOf("DosRead").size(), 504u);
    EXPECT_EQ(scope.errors, "zarno: modem: CONNECT\n");
}

// --init: the string goes out first, and the modem's OK is waited for a few
// silent seconds; ERROR ends the call before anything is dialled.
struct InitCase {
    const char* label;
    std::string answer;  // the modem's answer to the init string
    std::string printed;
    std::string errors;
    size_t pauses;  // every pause, in seconds
    bool dialled;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.label; }

class InitTest : public DialTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitTest, ComesBeforeTheDial) {
    const auto& c = GetParam();
    initString = "ATZ";
    bool first = true;
    sp.onWrite = [&](const Bytes&) {
        if (first) sp.arrive(c.answer, sp.now);
        first = false;
    };
    dialRemote();
    const std::string init = "ATZ\r";
    ASSERT_GE(sp.writes.size(), 1u);
    EXPECT_EQ(sp.writes[0], Bytes(init.begin(), init.end()));
    EXPECT_EQ(sp.writes.size(), c.dialled ? 2u : 1u);
    EXPECT_EQ(scope.console, c.printed);
    EXPECT_EQ(scope.errors, c.errors);
    EXPECT_EQ(sp.sleeps, seconds(c.pauses));
    if (!c.dialled) {
        showError();
        EXPECT_EQ(scope.console, c.printed + "QZR005 Modem answered ERROR to ATZ\n");
    }
}

const std::string kInitLine = "sending string ATZ\r\n";
const std::string kDialled = "sending string ATDT5551234\r\nwaiting for connect\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, InitTest,
    ::testing::Values(
        InitCase{"Ok", "ATZ\r\r\nOK\r\n", kInitLine + kDialled, "", 32, true},
        InitCase{"Error", "ATZ\r\r\nERROR\r\n", kInitLine,
                 "zarno: the modem answered ERROR to the init string ATZ\n", 0, false},
        // Quiet result codes: the dial goes ahead after the wait.
        InitCase{"Nothing", "", kInitLine + kDialled,
                 "zarno: no OK from the modem to the init string ATZ; dialling all the same\n",
                 5 + 32, true},
        // Only a line of its own is the answer.
        InitCase{"OkInsideALine", "\r\nNOT OK\r\n", kInitLine + kDialled,
                 "zarno: no OK from the modem to the init string ATZ; dialling all the same\n",
                 5 + 32, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DialTest, DialPrefixReplacesAtdt) {
    dialPrefix = "ATDP";
    dialRemote();
    ASSERT_EQ(sp.writes.size(), 1u);
    const std::string cmd = "ATDP5551234\r";
    EXPECT_EQ(sp.writes[0], Bytes(cmd.begin(), cmd.end()));
    EXPECT_EQ(scope.console, "sending string ATDP5551234\r\nwaiting for connect\n");
}

TEST_F(DialTest, DiscardStopsWhenNothingMoreWaits) {
    sp.arrive(Bytes(499, 'x'));
    sp.arrive("CO", kWaitStarts + 1);
    dialRemote();
    EXPECT_EQ(afterHead(), "received C\ngot connect\n");
    EXPECT_EQ(sp.callsOf("DosRead").size(), 499u + 2u);
}

struct WatchCase {
    const char* label;
    Bytes input;          // arriving right after the discard
    std::string printed;  // after "waiting for connect\n"
    size_t pauses;        // every pause of the dial, in seconds
    size_t leftUnread;
};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.label; }

class WatchTest : public DialTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(WatchTest, ActsOnEachByte) {
    const auto& wc = GetParam();
    sp.arrive(wc.input, kWaitStarts + 1);  // one empty read before it
    dialRemote();
    EXPECT_EQ(afterHead(), wc.printed);
    EXPECT_EQ(sp.sleeps, seconds(wc.pauses));
    EXPECT_EQ(sp.waiting(), wc.leftUnread);
    EXPECT_EQ(errorPending, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchTest,
    ::testing::Values(
        WatchCase{"Connect", bytes("\r\nCONNECT"), "\r\nreceived C\ngot connect\n", 3, 5},
        // Ringing is no result: the wait goes on.
        WatchCase{"Ring", bytes("\r\nRING\r\n"), "\r\nRING\r\n", 32, 0},
        // A result word inside other text is not the modem's result.
        WatchCase{"BusyInsideALine", bytes("NOT BUSY\r\n"), "NOT BUSY\r\n", 32, 0},
        WatchCase{"SeveralC", bytes("CCCO"),
                  "received C\nreceived C\nreceived C\ngot connect\n", 3, 0},
        WatchCase{"OBeforeC", bytes("OCO"), "Oreceived C\ngot connect\n", 3, 0},
        WatchCase{"OtherByteBetween", bytes("CxO"), "received C\nxO", 32, 0},
        // A NUL is an empty read: a pause, and the C no longer counts.
        WatchCase{"NulBetween", Bytes{'C', 0, 'O'}, "received C\nO", 32, 0},
        // Every value from 1 to 255 is a byte, 0xFF included.
        WatchCase{"HighBytes", Bytes{0xFF, 0x80, 'C', 'O'}, "\xFF\x80received C\ngot connect\n",
                  3, 0},
        WatchCase{"LowerCaseIsNotConnect", bytes("co"), "co", 32, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// The modem's results that end a dial attempt: the call ends at once with
// the result latched, whether it comes while we watch for CONNECT (printed as
// it comes, its line ended) or already with the echo (ERROR comes at once).
struct ResultCase {
    const char* label;
    std::string input;
    std::uint64_t at;     // when it arrives
    std::string printed;  // after "waiting for connect\n"
    size_t pauses;
    const char* result;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.label; }

class ModemResultTest : public DialTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ModemResultTest, EndsTheDialAttemptAtOnce) {
    const auto& rc = GetParam();
    sp.arrive(rc.input, rc.at);
    dialRemote();
    EXPECT_EQ(afterHead(), rc.printed);
    EXPECT_EQ(sp.sleeps, seconds(rc.pauses));
    EXPECT_EQ(sp.waiting(), 2u);  // the CR LF after the result stay unread
    EXPECT_EQ(std::string(errorText), std::string("QZR003 Dial failed: modem reported ") + rc.result + "\n");
    EXPECT_TRUE(isError(kQZR003DialFailed));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModemResultTest,
    ::testing::Values(
        ResultCase{"Busy", "\r\nBUSY\r\n", kWaitStarts + 3000, "\r\nBUSY\n", 2 + 3, "BUSY"},
        ResultCase{"NoCarrier", "\r\nNO CARRIER\r\n", kWaitStarts + 1,
                   "\r\nNO received C\nARRIER\n", 2 + 1, "NO CARRIER"},
        ResultCase{"NoDialtone", "\r\nNO DIALTONE\r\n", kWaitStarts + 1, "\r\nNO DIALTONE\n",
                   2 + 1, "NO DIALTONE"},
        ResultCase{"NoAnswer", "\r\nNO ANSWER\r\n", kWaitStarts + 20000, "\r\nNO ANSWER\n",
                   2 + 20, "NO ANSWER"},
        ResultCase{"Error", "\r\nERROR\r\n", kWaitStarts + 1, "\r\nERROR\n", 2 + 1, "ERROR"},
        // Among what is discarded before the watch (where the echo is):
        // nothing of it is printed.
        ResultCase{"ErrorBeforeTheWatch", "\r\nERROR\r\n", 500, "", 2, "ERROR"},
        ResultCase{"BusyBeforeTheWatch", "ATDT5551234\r\r\nBUSY\r\n", 1500, "", 2, "BUSY"}),
    [](const auto& info) { return std::string(info.param.label); });

// An earlier failure is printed first, so that the modem's result is the line
// the call ends with.
TEST_F(DialTest, ModemResultIsTheLastLineEvenAfterAnEarlierFailure) {
    sp.shortWrite(5);
    sp.arrive("\r\nNO CARRIER\r\n", kWaitStarts + 1);
    dialRemote();
    EXPECT_EQ(scope.console,
              "sending string ATDT5551234\r\nonly wrote 5 bytes instead of 12\n"
              "waiting for connect\n\r\nNO received C\nARRIER\nCOM001 A comms error has occured\n");
    EXPECT_TRUE(isError(kQZR003DialFailed));
}

TEST_F(DialTest, AnEmptyReadBetweenCAndOBreaksThePair) {
    sp.arrive("C", kWaitStarts + 1);
    sp.arrive("O", kWaitStarts + 1001);  // after the next empty read
    dialRemote();
    EXPECT_EQ(afterHead(), "received C\nO");
    EXPECT_EQ(sp.sleeps, seconds(32));
}

TEST_F(DialTest, NulBytesCountAsEmptyReads) {
    sp.arrive(Bytes(30, 0), kWaitStarts + 1);
    dialRemote();
    EXPECT_EQ(scope.console, head);
    EXPECT_EQ(sp.sleeps, seconds(32));
    EXPECT_EQ(sp.waiting(), 1u);  // the first empty read plus 29 NULs make the 30
}

TEST_F(DialTest, BytesDoNotExtendTheIdleCount) {
    // Noise every half second: 30 empty reads still end the wait, however many
    // bytes come in between.
    for (int i = 0; i < 80; ++i) sp.arrive("N", kWaitStarts + 1 + 500 * i);
    dialRemote();
    EXPECT_EQ(sp.sleeps, seconds(32));
    EXPECT_EQ(afterHead(), std::string(58, 'N'));  // two a second for 29 seconds
}

TEST_F(DialTest, FailedReadsAreEmptyReadsAndLatchNothing) {
    sp.failNext("DosDevIOCtl:0x68", 22, 3);  // the discard's query and two waits
    sp.arrive("CO", kWaitStarts + 2000);
    dialRemote();
    std::string rc = "rc from DosDevIOCtl is 22\n";
    EXPECT_EQ(afterHead(), rc + rc + rc + "received C\ngot connect\n");
    EXPECT_EQ(sp.sleeps, seconds(4));
    EXPECT_EQ(errorPending, 0u);
}

TEST_F(DialTest, FailedCommandWriteIsLatchedAndTheWaitGoesOn) {
    sp.failNext("DosWrite", 5);
    sp.arrive("CO", kWaitStarts + 1);
    dialRemote();
    EXPECT_EQ(scope.console,
              "sending string ATDT5551234\r\nrc from DosWrite is 5\nwaiting for connect\n"
              "received C\ngot connect\n");
    EXPECT_TRUE(isError(kCOM001CommsError));
}

TEST_F(DialTest, ShortCommandWriteIsLatchedAndTheWaitGoesOn) {
    sp.shortWrite(5);
    dialRemote();
    EXPECT_EQ(scope.console,
              "sending string ATDT5551234\r\nonly wrote 5 bytes instead of 12\n"
              "waiting for connect\n");
    EXPECT_EQ(sp.sleeps, seconds(32));
    EXPECT_TRUE(isError(kCOM001CommsError));
}

TEST_F(DialTest, AnEarlierErrorDoesNotStopTheDial) {
    reportError(kESL001NoMemory, 18000ul);
    sp.arrive("CO", kWaitStarts + 1);
    dialRemote();
    EXPECT_EQ(afterHead(), "received C\ngot connect\n");
    EXPECT_EQ(sp.writes.size(), 1u);
    EXPECT_TRUE(isError(kESL001NoMemory));
}

// Nor the init string, nor a write of it that fails: the dial follows, and
// what is latched ends the call later.
TEST_F(DialTest, AnEarlierErrorOrAFailedInitWriteDoesNotStopTheDial) {
    for (bool failWrite : {false, true}) {
        SCOPED_TRACE(failWrite ? "failed write" : "earlier error");
        resetSession();
        std::strcpy(phoneNumber, "5551234");
        comPort.handle = ScriptedPlatform::kHandle;
        sp.writes.clear();
        clearError();
        if (failWrite)
            sp.failNext("DosWrite", 5);
        else
            reportError(kESL001NoMemory, 18000ul);
        initString = "ATZ";
        dialRemote();
        ASSERT_EQ(sp.writes.size(), failWrite ? 1u : 2u);  // a failed write is not recorded
        const std::string dial = "ATDT5551234\r";
        EXPECT_EQ(sp.writes.back(), Bytes(dial.begin(), dial.end()));
        EXPECT_TRUE(isError(failWrite ? kCOM001CommsError : kESL001NoMemory));
    }
}

TEST_F(DialTest, EmptyNumberDialsTheBareCommand) {
    phoneNumber[0] = '\0';
    dialRemote();
    ASSERT_EQ(sp.writes.size(), 1u);
    EXPECT_EQ(sp.writes[0], bytes("ATDT\r"));
    EXPECT_EQ(scope.console, "sending string ATDT\r\nwaiting for connect\n");
}

struct LengthCase {
    size_t digits;
    bool dialled;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.digits << " digits"; }

class NumberLengthTest : public DialTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(NumberLengthTest, LongestNumberThatTheCommandHolds) {
    const auto& lc = GetParam();
    std::string number(lc.digits, '9');
    std::strcpy(phoneNumber, number.c_str());
    dialRemote();
    if (lc.dialled) {
        ASSERT_EQ(sp.writes.size(), 1u);
        EXPECT_EQ(sp.writes[0], bytes("ATDT" + number + "\r"));
        EXPECT_EQ(scope.console,
                  "sending string ATDT" + number + "\r\nwaiting for connect\n");
        EXPECT_EQ(sp.sleeps, seconds(32));
    } else {
        // Refused before anything happens: no pause, no write, no wait.
        EXPECT_EQ(scope.console, "telephone number too long to dial\n");
        EXPECT_TRUE(sp.calls.empty());
    }
    EXPECT_EQ(errorPending, 0u);
}

INSTANTIATE_TEST_SUITE_P(Digits, NumberLengthTest,
                         ::testing::Values(LengthCase{45, true}, LengthCase{46, true},
                                           LengthCase{47, false}, LengthCase{48, false},
                                           LengthCase{49, false}),
                         [](const auto& info) { return std::to_string(info.param.digits); });

// Over IP the connection is made in place of the dialling: nothing is
// written, nothing paused; a connection that fails is latched as a failed
// open, and there is then nothing to close.
struct ConnectCase {
    const char* label;
    APIRET openRc;
    const char* console;
    bool connected;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.label; }

class ConnectTest : public ::testing::TestWithParam<ConnectCase> {
protected:
    ScriptedScope scope;
    ScriptedPlatform& sp = scope.platform;
    void SetUp() override { resetSession(); }
    void TearDown() override { resetSession(); }
};

TEST_P(ConnectTest, ConnectsInPlaceOfTheDialling) {
    const ConnectCase& c = GetParam();
    comOpen(&comPort, "telnet:bbs.example.org:2323");
    ASSERT_EQ(errorPending, 0u);
    EXPECT_TRUE(sp.calls.empty()) << "nothing is opened before the call is placed";
    if (c.openRc != 0) sp.failNext("DosOpen", c.openRc);
    connectRemote();
    EXPECT_EQ(scope.console, c.console);
    ASSERT_EQ(sp.callsOf("DosOpen").size(), 1u);
    EXPECT_EQ(sp.callsOf("DosOpen")[0]->name, "telnet:bbs.example.org:2323");
    EXPECT_TRUE(sp.writes.empty());
    EXPECT_TRUE(sp.sleeps.empty());
    EXPECT_EQ(comPort.connected, c.connected);
    EXPECT_EQ(errorPending != 0, !c.connected);
    if (!c.connected) {
        EXPECT_STREQ(errorText, "COM001 A comms error has occured\n");
    }
    const size_t before = sp.calls.size();
    comClose(&comPort);
    EXPECT_EQ(sp.callsOf("DosClose").size(), c.connected ? 1u : 0u);
    if (!c.connected) {
        EXPECT_EQ(sp.calls.size(), before) << "a connection never made is not closed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectTest,
    ::testing::Values(
        ConnectCase{"Connected", 0, "connecting to bbs.example.org:2323\nconnected\n", true},
        ConnectCase{"Refused", 111, "connecting to bbs.example.org:2323\nrc from DosOpen is 111\n",
                    false}),
    [](const auto& i) { return std::string(i.param.label); });

}  // namespace
