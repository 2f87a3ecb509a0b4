// SPDX-License-Identifier: MIT
// The program's entry and its phase order: on the scripted platform, and the
// built binary as a user starts it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Fixture for runs inside the test process. A test queues the operator's answers with typed(),
// sets faults or arriving bytes on sp, calls run(), then compares the console text, the recorded
// platform calls and the files left in the temporary directory.
struct MainTest : ::testing::Test {
    TempCwd dir;
    ScriptedScope scope;
    // A reference into scope, so scope has to be declared first: members are initialised in the
    // order of their declaration.
    ScriptedPlatform& sp = scope.platform;
    TypedInput input;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        // Session state such as errorPending, requestName and requestedNames is global and
        // outlives a run. Resetting it before and after each test keeps one call's outcome out of
        // the next.
        resetSession();
    }
    void TearDown() override { resetSession(); }
    // The assertion is fatal to this helper alone; a test that calls typed() carries on after a
    // failure here.
    void typed(const std::string& text) { ASSERT_TRUE(input.type(text)); }
    // The strings are taken by value because argv needs writable characters that live until
    // zarnoMain returns. The closing null pointer follows the C convention for argv and is not
    // counted in argc.
    int run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return zarnoMain(static_cast<int>(args.size()), argv.data());
    }
    // Reduces the recorded calls to their service names, in call order, for tests that care about
    // the sequence and not the arguments.
    std::vector<std::string> services() const {
        std::vector<std::string> out;
        for (auto& c : sp.calls) out.push_back(c.service);
        return out;
    }
    // The services called after the last write: the close, and nothing of a
    // receiver (whose start would purge the input first).
    std::vector<std::string> afterLastWrite() const {
        // Starting at 0 means that with no DosWrite at all the result begins at the second call,
        // so use this where something was certainly written.
        size_t last = 0;
        for (size_t i = 0; i < sp.calls.size(); ++i)
            if (sp.calls[i].service == "DosWrite") last = i;
        std::vector<std::string> out;
        for (size_t i = last + 1; i < sp.calls.size(); ++i) out.push_back(sp.calls[i].service);
        return out;
    }
    // Compares raw bytes with characters, so needles should be ASCII: where char is signed, a byte
    // of 0x80 or above would not match its character.
    static bool contains(const Bytes& hay, const std::string& needle) {
        return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
    }
};

// A full set of answers waits on standard input, so the untouched stream position shows that the
// program chose not to read, not that it had nothing to read.
TEST_F(MainTest, NoArgumentPrintsTheUsageLineOnly) {
    typed("250\n1\n5551234\n");
    EXPECT_EQ(run({"zarno"}), kExitRefused);
    EXPECT_EQ(scope.console, "QZR001 Usage: zarno <port string>\n");
    EXPECT_TRUE(sp.calls.empty());
    EXPECT_EQ(std::ftell(input.stream()), 0);  // no dialogue
    EXPECT_EQ(errorPending, 0u);
}

// Without an open handle there is nothing to configure, use or close, so the run has to stop after
// the single DosOpen call.
TEST_F(MainTest, FailingOpenPrintsThreeLinesAndNeverPrompts) {
    typed("250\n1\n5551234\nFILES\n\n");
    // Makes the next DosOpen return 2, the number that the console line must repeat.
    sp.failNext("DosOpen", 2);
    EXPECT_EQ(run({"zarno", "COM9"}), kExitRefused);
    EXPECT_EQ(scope.console,
              "using port string of COM9\n"
              "rc from DosOpen is 2\n"
              "COM001 A comms error has occured\n");
    EXPECT_EQ(services(), std::vector<std::string>{"DosOpen"});  // and no close
    EXPECT_EQ(std::ftell(input.stream()), 0);
    // COM001 has been printed, and the latch is clear again by the time the run returns.
    EXPECT_EQ(errorPending, 0u);
}

// One port string: a second argument is refused as an unknown option is,
// before anything is opened.
TEST_F(MainTest, ExtraArgumentIsRefusedWithTheUsageLine) {
    typed("250\n1\n5551234\n");
    EXPECT_EQ(run({"zarno", "COM3", "COM4"}), kExitRefused);
    EXPECT_TRUE(sp.calls.empty());
    EXPECT_EQ(scope.console, "QZR001 Usage: zarno <port string>\n");
    // The two streams are kept apart: the usage line goes to the console, the reason with the
    // offending argument to the error text.
    EXPECT_EQ(scope.errors, "zarno: one port string only: COM4 is one too many\n");
    EXPECT_EQ(std::ftell(input.stream()), 0);
}

// An error latched before the run would otherwise be printed by its final report. The failing open
// keeps the run short; its own result is checked elsewhere, so the return value is ignored here.
TEST_F(MainTest, LatchFromBeforeTheRunIsCleared) {
    reportError(kZMD009Timeout);
    sp.failNext("DosOpen", 2);
    run({"zarno", "COM9"});
    EXPECT_EQ(scope.console.find("ZMD009"), std::string::npos);
}

TEST_F(MainTest, FailedConfigurationSkipsTheSessionAndTheClose) {
    typed("250\n1\n5551234\nFILES\n\n");
    // The part after the colon narrows the fault to one ioctl function, so other DosDevIOCtl calls
    // still succeed. The call list below holds names without that number.
    sp.failNext("DosDevIOCtl:0x43", 87);
    EXPECT_EQ(run({"zarno", "COM2:19200"}), kExitRefused);
    EXPECT_EQ(scope.console,
              "using port string of COM2:19200\n"
              "rc from DosDevIoCtl is 87\n"
              "COM001 A comms error has occured\n");
    // Two ioctl calls were made but one rc line was printed, and no DosClose follows even though
    // the open succeeded.
    EXPECT_EQ(services(), (std::vector<std::string>{"DosOpen", "DosDevIOCtl", "DosDevIOCtl"}));
    EXPECT_EQ(std::ftell(input.stream()), 0);
}

// A latched error does not cut the early phases short: after the dial command fails, the wait for
// CONNECT and the greeting still run. The sender is where the call stops, and the verdict then
// names COM001.
TEST_F(MainTest, ErrorLatchedEarlyStillRunsEveryPhaseUpToTheSender) {
    typed("250\n1\n5551234\nFILES\n\n");
    sp.failNext("DosWrite", 5);  // the dial command
    EXPECT_EQ(run({"zarno", "COM2"}), kExitCallFailed);

    // COM001 appears after "sending hello", not beside the failed DosWrite: the rc line is printed
    // at once, while the latched line waits for the report.
    EXPECT_EQ(scope.console, "using port string of COM2\n" + kPrompts +
                                 "sending string ATDT5551234\r\n"
                                 "rc from DosWrite is 5\n"
                                 "waiting for connect\n"
                                 "sending hello\n"
                                 "COM001 A comms error has occured\n"
                                 "call failed: the serial line failed (COM001)\n");
    // The greeting went out in full, then the sender's start, and nothing more.
    ASSERT_EQ(sp.written.size(), 5u + 131u + 2u + 3u);
    // The failed dial command is not among the 141 recorded bytes, so the first one already
    // belongs to the greeting.
    EXPECT_EQ(sp.written[0], 0xF1);
    EXPECT_EQ(Bytes(sp.written.end() - 3, sp.written.end()), Bytes({'r', 'z', '\r'}));
    // The port is closed after the session, DTR dropped first.
    ASSERT_GE(sp.calls.size(), 2u);
    const auto& drop = sp.calls[sp.calls.size() - 2];
    EXPECT_EQ(drop.service, "DosDevIOCtl");
    EXPECT_EQ(drop.function, ASYNC_SETMODEMCTRL);
    EXPECT_EQ(drop.parm, Bytes({0x00, 0xFE}));
    // Seen from the other side: after the final byte come just the modem control call and the
    // close, so no receiver was started.
    EXPECT_EQ(afterLastWrite(), (std::vector<std::string>{"DosDevIOCtl", "DosClose"}));
    // 58000 ms is the same total as the 58 one-second pauses of a silent line, so the failed write
    // shortens neither wait and the transfer adds no polling time.
    EXPECT_EQ(sp.totalSleptMs(), 32000u + 26000u);

    // The request file is named after the destination in hexadecimal, four digits each: net 250 is
    // 00FA and node 1 is 0001. Each requested name is written with CR LF behind it.
    std::ifstream req("00FA0001.REQ", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(req), {}), "FILES\r\n");
}

// Nothing ever arrives here, which makes this the reference run: dial, wait, greet, try to send,
// time out and close. Tests for single outcomes differ from it in one respect each.
TEST_F(MainTest, SilentLineRunsThePhasesInOrderAndSkipsTheReceiver) {
    typed("250\n1\n5551234\nFILES\n\n");
    EXPECT_EQ(run({"zarno", "COM2"}), kExitCallFailed);

    const std::string start = "using port string of COM2\n" + kPrompts +
                              "sending string ATDT5551234\r\n"
                              "waiting for connect\n"
                              "sending hello\n"
                              "sending ZRQINIT\n";
    // The beginning alone is pinned, because the sender's trace after it depends on how often it
    // retries before it gives up.
    EXPECT_EQ(scope.console.compare(0, start.size(), start), 0) << scope.console;
    // The sender ends on a timeout, printed once more by the final report,
    // and the verdict says it in words, last.
    const std::string last = "ZMD009 Timeout\n"
                             "call failed: no CONNECT from the modem, and no answer on the line "
                             "(ZMD009)\n";
    // The size is asserted before the subtraction below, which is unsigned and would wrap on a
    // console text shorter than the expected ending.
    ASSERT_GE(scope.console.size(), last.size());
    EXPECT_EQ(scope.console.substr(scope.console.size() - last.size()), last);
    EXPECT_EQ(errorPending, 0u);

    // Open and configure, dial, greet, send; the receiver's ZRINIT never goes out.
    EXPECT_EQ(sp.calls[0].service, "DosOpen");
    EXPECT_EQ(sp.calls[0].name, "COM2");
    const std::string dial = "ATDT5551234\r";
    ASSERT_GE(sp.writes.size(), 2u);
    // writes keeps one entry for each write, while written joins their bytes. The carriage return
    // ends the modem command; the console shows the same command with CR LF.
    EXPECT_EQ(sp.writes[0], Bytes(dial.begin(), dial.end()));
    EXPECT_EQ(sp.writes[1], Bytes{0xF1});
    // A ZMODEM hex header carries "B" and then its type as two hex digits, so searching for "B01"
    // finds a ZRINIT wherever it went out.
    EXPECT_TRUE(contains(sp.written, "rz\r"));
    EXPECT_TRUE(contains(sp.written, "B00"));   // ZRQINIT
    EXPECT_TRUE(contains(sp.written, "B08"));   // ZFIN
    EXPECT_FALSE(contains(sp.written, "B01"));  // ZRINIT
    // The sender's last timed read ends in a pause and a query; the close
    // follows at once, with no receiver's purge in between.
    ASSERT_GE(sp.calls.size(), 4u);
    // Points into the calls vector, so nothing may add a call while tail is in use. Indexes 0 to 3
    // cover the last four calls in order.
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
    // A fatal check stops at the first odd pause and prints its index, instead of repeating the
    // failure for the rest of the transfer's polls.
    for (size_t i = 58; i < sp.sleeps.size(); ++i) ASSERT_EQ(sp.sleeps[i], 10u) << i;
}

// -q: the protocol's trace is left off; what the operator needs stays: the
// dialogue, the dial, the line that ended the call, and last the verdict,
// which says how it ended in words. The summary goes before the verdict.
TEST_F(MainTest, QuietLeavesTheTraceOffAndTheVerdictSaysWhy) {
    typed("250\n1\n5551234\nFILES\n\n");
    std::string summary;
    // The summary is diverted into a local string, so the capture has to be switched off again
    // before that string goes out of scope; this is done right after the run.
    summaryCapture(&summary);
    EXPECT_EQ(run({"zarno", "-q", "COM2"}), kExitCallFailed);
    summaryCapture(nullptr);
    // Compared with the same call without -q, "sending hello" and the sender's lines are gone, and
    // ZMD009 is shown a single time. Comparing the whole text proves that nothing else slipped
    // through.
    EXPECT_EQ(scope.console, "using port string of COM2\n" + kPrompts +
                                 "sending string ATDT5551234\r\n"
                                 "waiting for connect\n"
                                 "ZMD009 Timeout\n"
                                 "call failed: no CONNECT from the modem, and no answer on the "
                                 "line (ZMD009)\n");
    EXPECT_TRUE(contains(sp.written, "rz\r")) << "the transfer still ran";
    // The port's number is one higher than the device's: COM2 is /dev/ttyS1, just as COM9 is
    // /dev/ttyS8.
    EXPECT_EQ(scope.errors, "zarno: calling on /dev/ttyS1\n");
    // The request was asked for but nothing arrived, so the summary lists the name as not received
    // even though quiet mode hides the trace.
    EXPECT_NE(summary.find("  not received  FILES\n"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("no file offered"), std::string::npos) << "no batch began";
}

// The input ends before the telephone number: there is no one to call. The
// port was opened and is closed again; nothing is dialled, nothing sent,
// and the latched line is the last one.
TEST_F(MainTest, InputThatEndsBeforeTheAnswersEndsTheRunUndialled) {
    // The input stops after net and node, so the third question meets the end of the input. The
    // earlier answers alone do not make a call possible.
    typed("250\n1\n");
    EXPECT_EQ(run({"zarno", "COM2"}), kExitCallFailed);
    EXPECT_EQ(scope.console, "using port string of COM2\n"
                             "enter destination net\n"
                             "enter destination node\n"
                             "enter destination phone number\n"
                             "QZR004 Input ended before the destination phone number was answered\n"
                             "call failed: the input ended before the destination was given "
                             "(QZR004)\n");
    EXPECT_TRUE(sp.writes.empty());
    EXPECT_EQ(sp.totalSleptMs(), 0u);
    EXPECT_EQ(sp.calls.back().service, "DosClose");
    // The temporary directory is still empty, so giving up at this point leaves no request file
    // behind.
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

// The modem says the dial failed: the call ends there, with the port closed
// and the result the last line; nothing of the greeting or a transfer goes out.
TEST_F(MainTest, ModemResultEndsTheCallBeforeTheGreeting) {
    typed("250\n1\n5551234\nFILES\n\n");
    sp.arrive("\r\nBUSY\r\n", 2500);
    EXPECT_EQ(run({"zarno", "COM2"}), kExitCallFailed);
    // The modem's own text, with its leading CR LF, reaches the console before the QZR003 line
    // that interprets it, so the operator sees both.
    const std::string end = "waiting for connect\n\r\nBUSY\nQZR003 Dial failed: modem reported BUSY\n"
                            "call failed: the modem reported BUSY (QZR003)\n";
    ASSERT_GE(scope.console.size(), end.size());
    EXPECT_EQ(scope.console.substr(scope.console.size() - end.size()), end) << scope.console;
    ASSERT_EQ(sp.writes.size(), 1u);  // the dial command only
    EXPECT_EQ(sp.callsOf("DosClose").size(), 1u);
    // Together with the single DosClose counted above, this shows that the port is closed exactly
    // once and that nothing touches it afterwards.
    EXPECT_EQ(sp.calls.back().service, "DosClose");
    EXPECT_EQ(sp.calls[sp.calls.size() - 2].function, ASYNC_SETMODEMCTRL);  // DTR dropped
}

// Every answer given on the command line, each option once with "=" and
// once with its value apart: nothing is asked, standard input is never read,
// and the call goes as if the answers had been typed.
TEST_F(MainTest, OptionsGiveTheAnswersAndNothingIsAsked) {
    // A decoy: if the program did ask for the net it would read 999, and the request file's name
    // would start with 03E7 instead of 00FA.
    typed("999\n");
    EXPECT_EQ(run({"zarno", "--init=ATZ", "--dial", "ATDP", "--node=250/1", "--phone", "5551234",
                   "--file=  FILES", "--file", "NEWS.ZIP !pw +1700000000", "COM2"}),
              kExitCallFailed);
    EXPECT_EQ(std::ftell(input.stream()), 0) << "standard input was read";
    EXPECT_EQ(scope.console.find("enter "), std::string::npos) << scope.console;
    // rfind with position 0 can match at the very start alone, so a result of 0 means "begins
    // with". This fixes that the init string goes out before the dial command.
    EXPECT_EQ(scope.console.rfind("using port string of COM2\nsending string ATZ\r\n", 0), 0u)
        << scope.console;
    ASSERT_GE(sp.writes.size(), 2u);
    EXPECT_EQ(std::string(sp.writes[0].begin(), sp.writes[0].end()), "ATZ\r");
    EXPECT_EQ(std::string(sp.writes[1].begin(), sp.writes[1].end()), "ATDP5551234\r");
    std::ifstream req("00FA0001.REQ", std::ios::binary);
    // The blanks in front of FILES are dropped, while a password and a time behind a name stay in
    // the request line.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(req), {}),
              "FILES\r\nNEWS.ZIP !pw +1700000000\r\n");
    // For matching what arrives, just the bare name is kept: "NEWS.ZIP !pw +1700000000" is
    // remembered as NEWS.ZIP.
    EXPECT_EQ(requestedNames, (std::vector<std::string>{"FILES", "NEWS.ZIP"}));
}

// The log: appended to, each console line after the date and time, the
// verdict last. A link or a named pipe at its name is refused before
// anything is opened (and the pipe is not waited for); what the link leads
// to is not touched.
TEST_F(MainTest, TheLogTakesEveryConsoleLineAndNeverFollowsALink) {
    // The temporary stream closes at the end of this statement, so the earlier line is on disk
    // when the program opens the log.
    std::ofstream("call.log") << "before\n";
    typed("250\n1\n5551234\nFILES\n\n");
    EXPECT_EQ(run({"zarno", "-q", "--log", "call.log", "COM2"}), kExitCallFailed);
    std::ifstream in("call.log", std::ios::binary);
    const std::string logged(std::istreambuf_iterator<char>(in), {});
    std::string expected = "before\n";
    std::string stamped;
    // The stamp is 20 characters long: 10 for the date, a blank, 8 for the time and a blank. The
    // loop below cuts each line at that length.
    const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    // Walks the log line by line from just behind "before\n", at offset 7. next is set at the top
    // of the body, before the step expression uses it.
    for (size_t at = expected.size(), next; at < logged.size(); at = next + 1) {
        next = logged.find('\n', at);
        ASSERT_NE(next, std::string::npos) << logged;
        const std::string line = logged.substr(at, next - at);
        // Must hold before the cut at 20; it also demands at least one character of text after the
        // stamp.
        ASSERT_GT(line.size(), 20u) << line;
        EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
        stamped += line.substr(20) + "\n";
    }
    EXPECT_EQ(logged.rfind(expected, 0), 0u) << logged;
    // With the stamps removed the log has to equal the console text exactly, so no line may be
    // missing, doubled or out of order.
    EXPECT_EQ(stamped, scope.console);
    EXPECT_NE(stamped.find("\ncall failed: "), std::string::npos) << stamped;

    for (const char* kind : {"link", "pipe"}) {
        SCOPED_TRACE(kind);
        // Two more runs happen within this one test, so the global session state and the captured
        // texts are cleared by hand before each.
        resetSession();
        scope.console.clear();
        scope.errors.clear();
        std::ofstream("target") << "kept\n";
        // On the second round the link from the first is still there and mkfifo would fail on the
        // existing name. Removing a link leaves its target alone, and on the first round there is
        // simply nothing to remove.
        std::filesystem::remove("planted");
        if (std::string(kind) == "link")
            std::filesystem::create_symlink("target", "planted");
        else
            ASSERT_EQ(::mkfifo("planted", 0600), 0);
        // The recorded calls pile up over the runs of a test, so the count is compared with the
        // one taken just before.
        const size_t before = sp.calls.size();
        EXPECT_EQ(run({"zarno", "--log=planted", "COM2"}), kExitRefused);
        EXPECT_EQ(sp.calls.size(), before) << "the port was opened";
        EXPECT_EQ(scope.errors, std::string("zarno: --log planted: ") +
                                    (std::string(kind) == "link"
                                         ? "a symbolic link, which the log does not follow\n"
                                         : "not a regular file\n"));
        std::ifstream target("target");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "kept\n");
    }
}

// What was not given is asked, and only that.
TEST_F(MainTest, OnlyWhatWasNotGivenIsAsked) {
    // There is no net or node in the input. If the program still asked for them, it would take the
    // telephone number as the net, and the dial line checked below would be wrong.
    typed("5551234\nFILES\n\n");
    run({"zarno", "--node", "250/1", "COM2"});
    EXPECT_EQ(scope.console.rfind("using port string of COM2\n"
                                  "enter destination phone number\n"
                                  "enter filenames that you want, blank line to end\n"
                                  "sending string ATDT5551234\r\n",
                                  0),
              0u)
        << scope.console;
    std::ifstream req("00FA0001.REQ", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(req), {}), "FILES\r\n");
}

// The verdict for each failure the README lists: its words, and in
// parentheses the code of the latched line it follows.
TEST_F(MainTest, EveryFailureHasAVerdictWithItsCode) {
    // A row pairs the action that brings about a failure with the verdict expected after it;
    // lambdas are used because the errors take different arguments.
    struct Case {
        std::function<void()> latch;
        std::string verdict;
    };
    // One row latches nothing. With requestWritten false, callVerdict has to find that failure
    // itself, and the check on errorText shows that it latches a QZR006 line as well.
    const Case cases[] = {
        {[] { reportError(kQZR002Signal, "SIGTERM"); },
         "call failed: interrupted by SIGTERM before the connection (QZR002)"},
        {[] { reportError(kQZR003DialFailed, "NO CARRIER"); },
         "call failed: the modem reported NO CARRIER (QZR003)"},
        {[] { reportError(kQZR004NoAnswer, "destination net"); },
         "call failed: the input ended before the destination was given (QZR004)"},
        {[] { reportError(kQZR005InitFailed, "ERROR", "ATZ"); },
         "call failed: the modem refused the init string (QZR005)"},
        {[] {}, "call failed: no request was sent (the request file was not written) (QZR006)"},
        {[] { reportError(kESL001NoMemory, 18000ul); }, "call failed: out of memory (ESL001)"},
        {[] { reportError(kCOM001CommsError); }, "call failed: the serial line failed (COM001)"},
        {[] { reportError(kZMD001ZrinitRefused); }, "call failed: the transfer broke down (ZMD001)"},
        {[] { reportError(kZMD002NoZrposAnswer); }, "call failed: the transfer broke down (ZMD002)"},
        {[] { reportError(kZMD004Crc16, 1u, 2u); }, "call failed: the transfer broke down (ZMD004)"},
        {[] { reportError(kZMD005TooLong); }, "call failed: the transfer broke down (ZMD005)"},
        {[] { reportError(kZMD006Crc32, 1ul, 2ul); }, "call failed: the transfer broke down (ZMD006)"},
        {[] { reportError(kZMD007FileData); }, "call failed: the transfer broke down (ZMD007)"},
        {[] { reportError(kZMD008BadHex, 0x51u); }, "call failed: the transfer broke down (ZMD008)"},
        {[] { reportError(kZMD009Timeout); },
         "call failed: no CONNECT from the modem, and no answer on the line (ZMD009)"},
        {[] { reportError(kZMD010Cancel); },
         "call failed: the called system cancelled the transfer (ZMD010)"},
        {[] { reportError(kZMD011SaveFailed, "A.ZIP", "No space left on device"); },
         "call failed: a received file could not be saved (ZMD011)"},
        {[] { reportError(kZMD012TooLong); },
         "call failed: the called system sent a file of 4 GiB or more (ZMD012)"},
        {[] { reportError(kZMD013NoProgress); },
         "call failed: the called system kept asking for the same data (ZMD013)"},
        {[] { reportError(kZMD014NoHeader, 262144ul, 30ul); },
         "call failed: the called system sent no ZMODEM header (ZMD014)"},
        {[] { reportError(kZMD015NoFileData, 101ul, "ZRQINIT"); },
         "call failed: the called system kept sending frames without file data (ZMD015)"},
        {[] { reportError(kZMD016NotSent, "00FA0001.REQ", "it never went out"); },
         "call failed: the request was not sent (ZMD016)"},
        {[] { reportError(kZMD017TooManyOffers, 10000ul); },
         "call failed: the transfer broke down (ZMD017)"},
    };
    for (const Case& c : cases) {
        // Each row starts with an empty latch and no written request; otherwise the error of the
        // row before could decide the verdict.
        resetLatch();
        requestWritten = false;
        // No run has chosen a request name here, so it is filled in by hand, bounded by the size
        // of the buffer.
        std::snprintf(requestName, sizeof requestName, "00FA0001.REQ");
        c.latch();
        std::string verdict;
        EXPECT_EQ(callVerdict(&verdict), kExitCallFailed) << c.verdict;
        EXPECT_EQ(verdict, c.verdict);
        // The code is that of the latched line shown before the verdict.
        const std::string code = c.verdict.substr(c.verdict.size() - 7, 6);
        EXPECT_EQ(std::string(errorText).rfind(code + " ", 0), 0u) << errorText;
    }
    resetLatch();
    // The latch is as empty as in the QZR006 row; the written request alone turns the outcome into
    // a completed call.
    requestWritten = true;
    std::string verdict;
    EXPECT_EQ(callVerdict(&verdict), kExitComplete);
    EXPECT_EQ(verdict, "call complete");
}
// The request is the call's one file: a called system that never takes it
// (it answers the offer with ZRINIT and nothing else, or declines it) makes
// the call fail in words, and nothing is received.
struct NotTaken {
    // The answer is a ZMODEM header type: 1 is ZRINIT and 5 is ZSKIP. The value 9 serves as a
    // marker for the row whose request file cannot be found, where no offer is made that could be
    // answered.
    const char* name;
    std::uint8_t answer;  // to every ZFILE
    const char* why;
};
void PrintTo(const NotTaken& c, std::ostream* os) { *os << c.name; }
// The parameter comes in through WithParamInterface, because MainTest already derives from
// ::testing::Test and TestWithParam would bring in a second copy of that base.
class RequestNotTaken : public MainTest, public ::testing::WithParamInterface<NotTaken> {};

TEST_P(RequestNotTaken, TheCallFailsInWords) {
    const auto& c = GetParam();
    typed("250\n1\n5551234\nFILES\n\n");
    // The size matches what the run will write: "FILES" and CR LF make 7 bytes. Leaving the entry
    // out is what makes the request impossible to find.
    if (c.answer != 9) sp.files.emplace_back("00FA0001.REQ", 7);  // found by the list's search
    zmf::ScriptedPeer peer(sp);
    // The peer's callback captures this by reference and needs it between frames: a subpacket has
    // no type of its own, so the last header tells what it belongs to.
    std::uint8_t last = 0;
    peer.onFrame = [&](const zmf::Frame& f) {
        if (f.kind == zmf::Frame::Header) last = f.type;
        // Plays the called system's part: a ZRQINIT, type 0, is met with a ZRINIT, so the sender
        // believes a receiver is ready and goes on to offer its file.
        if (f.kind == zmf::Frame::Header && f.type == 0)
            peer.send(zmf::hexHeader(1, zmf::flags(0x23)));
        // Waits for the subpacket behind a ZFILE header, type 4, because the offer is complete
        // only then. ZRINIT carries its capability flags again, while the other answers carry four
        // zero bytes.
        if (f.kind == zmf::Frame::Subpacket && last == 4)
            peer.send(zmf::hexHeader(c.answer, c.answer == 1 ? zmf::flags(0x23) : zmf::Data4{}));
        // Returns the sender's ZFIN, so that the session can finish in the regular way and the
        // failure comes from the refused offer, not from a timeout at the end.
        if (f.kind == zmf::Frame::Header && f.type == 8) peer.send(zmf::hexHeader(8));
    };
    EXPECT_EQ(run({"zarno", "COM2"}), kExitCallFailed);
    // The latched line, then the verdict that names it, last.
    const std::string ending = std::string("ZMD016 00FA0001.REQ was not sent: ") + c.why +
                               "\ncall failed: the request was not sent (ZMD016)\n";
    ASSERT_GE(scope.console.size(), ending.size());
    EXPECT_EQ(scope.console.substr(scope.console.size() - ending.size()), ending)
        << scope.console;
    // The peer does send ZRINIT headers, but written holds what the program put on the line, so a
    // "B01" in it could come from the program's own receiver alone.
    EXPECT_FALSE(contains(sp.written, "B01")) << "nothing is received";
}

// A repeated ZRINIT counts as no answer to the offer, whereas ZSKIP is an answer and gets its own
// wording. In both cases the call ends with the same verdict and code.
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
        // Without a built program these tests are reported as skipped, not failed; a skip in SetUp
        // also keeps the test body from running.
        if (::access(zarno.c_str(), X_OK) != 0) GTEST_SKIP() << "no built program at " << zarno;
    }
};

TEST_F(BinaryTest, NoArgument) {
    ProgramRun r = runProgram(zarno, {}, "250\n");
    // Checked first and fatally, since the output and exit code of a run that was cut off would
    // say nothing about the program.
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
    // Enough answers for a whole dialogue are supplied, so a program that wrongly began to ask
    // would show its prompts in the output and fail the exact comparison.
    ProgramRun r = runProgram(zarno, c.args, "250\n1\n5551234\n\n");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
}

const std::string kUsageLine = "QZR001 Usage: zarno <port string>\n";
// Builds the expected complaint around the value as it was given, so rows for a missing node, a
// number above 65535 and a sign share one wording.
std::string nodeRefused(const std::string& value) {
    return "zarno: --node is NET/NODE, two whole numbers from 0 to 65535 (250/1): \"" + value +
           "\"\n";
}
// The limit in the text is tested from just outside: a number of 47 digits has to be refused and
// repeated in full.
std::string phoneRefused(const std::string& value) {
    return "zarno: the telephone number is 1 to 46 printable characters without blanks: \"" +
           value + "\"\n";
}

// Faults in the arguments show the usage line on standard output. The last three rows pass that
// stage and fail at the port string itself, so their output begins with "using port string of"
// instead. Limits are tried one step beyond: 200 characters where a request line may have 199. A
// --file value of one blank counts as empty.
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
        OptionCase{"HelpWithAValue", {"--help=me"}, kUsageLine,
                   "zarno: --help takes no value: --help=me\n", kExitRefused},
        OptionCase{"QuietWithAValue", {"COM2", "--quiet=yes"}, kUsageLine,
                   "zarno: --quiet takes no value: --quiet=yes\n", kExitRefused},
        OptionCase{"InitEqualsNothing", {"--init=", "COM2"}, kUsageLine,
                   "zarno: the init string is 1 to 60 printable characters: \"\"\n", kExitRefused},
        OptionCase{"DialEqualsWithABlank", {"--dial=AT D", "COM2"}, kUsageLine,
                   "zarno: the dial prefix is 1 to 16 printable characters without blanks: "
                   "\"AT D\"\n",
                   kExitRefused},
        OptionCase{"NodeWithoutItsNode", {"--node=250", "COM2"}, kUsageLine,
                   nodeRefused("250"), kExitRefused},
        OptionCase{"NodePast16Bits", {"--node", "250/65536", "COM2"}, kUsageLine,
                   nodeRefused("250/65536"), kExitRefused},
        OptionCase{"NodeWithASign", {"--node", "+250/1", "COM2"}, kUsageLine,
                   nodeRefused("+250/1"), kExitRefused},
        OptionCase{"PhoneWithABlank", {"--phone=555 1234", "COM2"}, kUsageLine,
                   phoneRefused("555 1234"), kExitRefused},
        OptionCase{"PhoneTooLong", {"--phone", std::string(47, '5'), "COM2"}, kUsageLine,
                   phoneRefused(std::string(47, '5')), kExitRefused},
        OptionCase{"FileWithATab", {"--file", "A\tB", "COM2"}, kUsageLine,
                   "zarno: --file \"A\\x09B\": a name holds no control characters (a tab, DEL "
                   "and the like)\n",
                   kExitRefused},
        OptionCase{"FileWithABlank", {"COM2", "--file=NEWS ZIP"}, kUsageLine,
                   "zarno: --file \"NEWS ZIP\": a name holds no blanks; after it, one blank "
                   "each, may come only !password and +TIME\n",
                   kExitRefused},
        OptionCase{"FileTooLong", {"--file", std::string(200, 'n'), "COM2"}, kUsageLine,
                   "zarno: --file: a request line has at most 199 characters: \"" +
                       std::string(200, 'n') + "\"\n",
                   kExitRefused},
        OptionCase{"FileEmpty", {"--file= ", "COM2"}, kUsageLine,
                   "zarno: --file needs a name: \" \"\n", kExitRefused},
        OptionCase{"InboundThatIsNot", {"--inbound", "/nonexistent/in", "COM2"}, kUsageLine,
                   "zarno: --inbound /nonexistent/in: No such file or directory\n", kExitRefused},
        OptionCase{"InboundNotADirectory", {"--inbound=/dev/null", "COM2"}, kUsageLine,
                   "zarno: --inbound /dev/null: it is not a directory\n", kExitRefused},
        OptionCase{"LogNotAFile", {"--log=/dev/null", "COM2"}, kUsageLine,
                   "zarno: --log /dev/null: not a regular file\n", kExitRefused},
        OptionCase{"AddressWithoutItsZone", {"--address", "5020/999", "COM2"}, kUsageLine,
                   "zarno: --address is ZONE:NET/NODE[.POINT][@DOMAIN], each number 0 to 65535 "
                   "and the zone not 0 (2:5020/999, 2:5020/999.1@fidonet): \"5020/999\"\n",
                   kExitRefused},
        // A password is never taken from the command line, and never
        // repeated: other users can read the command line, not the console.
        OptionCase{"PasswordOnTheCommandLine", {"--password=Sesame42", "COM2"}, kUsageLine,
                   "zarno: no password is taken on the command line: set ZARNO_PASSWORD or give "
                   "--password-file FILE\n",
                   kExitRefused},
        OptionCase{"PasswordAsAnArgument", {"binkp:host", "--password", "Sesame42"}, kUsageLine,
                   "zarno: no password is taken on the command line: set ZARNO_PASSWORD or give "
                   "--password-file FILE\n",
                   kExitRefused},
        OptionCase{"PasswordFileThatIsNot", {"--password-file", "/nonexistent/pw", "COM2"},
                   kUsageLine,
                   "zarno: --password-file /nonexistent/pw: No such file or directory\n",
                   kExitRefused},
        OptionCase{"BinkpPortPast16Bits", {"BINKP:127.0.0.1:65536"},
                   "using port string of BINKP:127.0.0.1:65536\nrc from DosOpen is 22\n"
                   "COM001 A comms error has occured\n",
                   "zarno: BINKP:127.0.0.1:65536: not a host and port: binkp:HOST[:PORT], the "
                   "port 1 to 65535\n",
                   kExitRefused},
        OptionCase{"BinkpWithoutAHost", {"binkp:"},
                   "using port string of binkp:\nrc from DosOpen is 22\n"
                   "COM001 A comms error has occured\n",
                   "zarno: binkp:: not a host and port: binkp:HOST[:PORT], the port 1 to 65535\n",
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
    // Visits each line as the stretch from at to next, without its newline. The help text has to
    // end in a newline: otherwise find returns npos, and next + 1 wraps round to 0, the start of
    // the text.
    for (size_t at = 0, next; at < help.size(); at = next + 1) {
        next = help.find('\n', at);
        EXPECT_LE(next - at, 80u) << "a line wider than a terminal: " << help.substr(at, next - at);
    }
}

// The reason why the port does not open varies between machines, for example a missing device or
// missing rights. The test therefore asks the real platform layer first and expects the program to
// report the same code.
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
        // A port that does open makes the premise false, so it is closed again and the test is
        // skipped.
        if (rc == NO_ERROR) {
            posixPlatform().DosClose(h);
            GTEST_SKIP() << "COM9 opens on this machine";
        }
        expectedRc = rc;
    }
    // Digits alone are that COM number.
    for (std::string port : {"COM9", "9"}) {
        // The port string is echoed as typed, "9" or "COM9", yet both have to lead to the same
        // device, /dev/ttyS8, in the error text.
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

// The text is 100 characters long against a limit of 79. The console still echoes it in full, and
// the error text explains the limit rather than repeating the string.
TEST_F(BinaryTest, OverlongPortString) {
    ProgramRun r = runProgram(zarno, {std::string(100, 'x')});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "using port string of " + std::string(100, 'x') +
                         "\nrc from DosOpen is 36\nCOM001 A comms error has occured\n");
    EXPECT_EQ(r.err, "zarno: a port string has at most 79 characters\n");
    EXPECT_EQ(r.exitCode, kExitRefused);
}

}  // namespace
