// SPDX-License-Identifier: MIT
// Whole calls against the simulated called system's own greeting and lrzsz:
// the files and the greeting as the far side saw them, requests it cannot
// serve, a modem that never connects, a hang-up in mid-transfer, and the line
// released afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rig/crc16.h"
#include "../support/run_program.h"
#include "../support/terminal_session.h"
#include "whole_call.h"

namespace {

using namespace e2e;

// The project's helpers answer --help as programs do: the text on standard
// output, nothing on standard error, status 0.
TEST(Helpers, AnswerHelp) {
    for (const char* program : {FARSIDE_BIN, LINERELAY_BIN}) {
        for (const char* option : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(program) + " " + option);
            ProgramRun r = runProgram(program, {option});
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("--help"), std::string::npos);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.exitCode, 0);
        }
    }
}

// A whole call placed from a terminal, as a person places it: zarno's
// standard input, output and error on one pseudo-terminal, each answer typed
// once its question shows. The greeting's clock runs on the screen, each
// file's progress line ends in its time, and after the call's last console
// line comes the summary of what arrived and what did not.
TEST_F(WholeCall, FromATerminalTheWaitsShowAndTheSummaryComesLast) {
    using namespace std::chrono_literals;
    const fs::path offered = root_ / "offered", caller = root_ / "caller";
    fs::create_directories(offered);
    fs::create_directories(caller);
    writeAll(offered / "A.TXT", pseudoRandom(3000, 1));
    writeAll(offered / "BIG.BIN", pseudoRandom(20000, 2));
    rig::ChildSetup simSetup;
    simSetup.argv = {FARSIDE_BIN, "--dir", offered.string(), "--log", (root_ / "farside.log").string(),
                     "--pty-file", (root_ / "line").string(), "--timeout", "150"};
    simSetup.cwd = root_.string();
    rig::Child sim = rig::spawn(simSetup);
    ASSERT_GT(sim.pid, 0);
    std::string line;
    for (int i = 0; i < 200 && line.empty(); ++i) {
        line = readAll(root_ / "line");
        if (line.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(line.empty()) << "the far side gave no line";
    line = line.substr(0, line.find('\n'));

    TerminalSession term;
    ASSERT_TRUE(term.start(ZARNO_BIN, {line}, caller.string(),
                           {"ZARNO_LOCK_DIR=" + caller.string()}));
    ASSERT_TRUE(term.await("enter destination net\r\n", 5s)) << term.lines();
    term.type("250 1 5551234\n");
    ASSERT_TRUE(term.await("enter filenames that you want, blank line to end\r\n", 5s))
        << term.lines();
    term.type("A.TXT\nBIG.BIN\n\n");
    ASSERT_TRUE(term.await("\rgreeting the called system  1 s of 26", 15s)) << term.lines();
    ASSERT_TRUE(term.await("\rgreeting the called system  25 s of 26", 40s)) << term.lines();
    rig::ChildExit e = term.finish(120s);
    rig::waitChild(sim.pid, 30s);
    ASSERT_TRUE(e.exited) << e.describe() << "\n" << term.lines();

    const std::string screen = term.lines();
    EXPECT_EQ(readAll(caller / "A.TXT"), pseudoRandom(3000, 1));
    EXPECT_EQ(readAll(caller / "BIG.BIN"), pseudoRandom(20000, 2));
    for (const char* done : {"A.TXT  3000/3000  100%  ", "BIG.BIN  20000/20000  100%  "})
        EXPECT_NE(screen.find(done), std::string::npos) << screen;
    const std::string ending = "sending header 8\n"
                               "call summary, ";
    const size_t at = screen.rfind(ending);
    ASSERT_NE(at, std::string::npos) << screen;
    const std::string summary = screen.substr(at + ending.size());
    EXPECT_NE(summary.find(":\n  received   A.TXT  3000 bytes\n"
                           "  received   BIG.BIN  20000 bytes\n"),
              std::string::npos)
        << summary;
    // The verdict on standard output, after the summary.
    const std::string verdict = "\ncall complete\n";
    ASSERT_GE(summary.size(), verdict.size()) << summary;
    EXPECT_EQ(summary.substr(summary.size() - verdict.size()), verdict) << summary;
}

TEST_F(WholeCall, RequestedFilesArriveByteForByte) {
    Call call;
    call.offered = {
        {"README.TXT", "Far Side BBS\r\nNodelist and tools.\r\n"},
        {"ALLBYTES.BIN", [] {
             std::string s;
             for (int r = 0; r < 6; ++r)
                 for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
             return s;
         }()},
        {"EXACT.BIN", pseudoRandom(4096, 7)},  // a multiple of the block size
        {"NODELIST.ZIP", pseudoRandom(200'000, 11)},
        {"NOTASKED.TXT", "not requested\r\n"},
    };
    call.requested = {"README.TXT", "ALLBYTES.BIN", "EXACT.BIN", "NODELIST.ZIP"};
    Outcome o = place(call);

    EXPECT_EQ(o.zarnoExit, 0) << o.report();
    EXPECT_EQ(o.farsideExit, 0) << o.report();
    std::map<std::string, std::string> expected = {
        {kRequestFile, "README.TXT\r\nALLBYTES.BIN\r\nEXACT.BIN\r\nNODELIST.ZIP\r\n"}};
    for (auto& name : call.requested) expected[name] = call.offered[name];
    EXPECT_EQ(o.received.size(), expected.size()) << o.report();
    for (auto& [name, bytes] : expected) {
        ASSERT_TRUE(o.received.count(name)) << name << " did not arrive\n" << o.report();
        EXPECT_TRUE(o.received[name] == bytes)
            << name << ": " << o.received[name].size() << " bytes, expected " << bytes.size();
    }

    // Dialling, greeting, sending the request, receiving each file in the
    // order asked, and the closing exchange as the very last lines.
    std::vector<std::string> order = kDialogueAndDial;
    for (const char* l : {"sending ZRQINIT", "received headerType 1", "opening file 00FA0001.REQ",
                          "sending ZFILE", "received headerType 9", "in state machine",
                          "in SM_SENDZEOF", "sending ZFIN", "received headerType 8"})
        order.push_back(l);
    for (auto& name : call.requested) {
        order.push_back("in receiveFile");
        order.push_back("opening file " + name);
        order.push_back("closing file");
    }
    EXPECT_EQ(missingInOrder(o.lines, order), "") << o.report();
    ASSERT_GE(o.lines.size(), 3u);
    EXPECT_EQ(o.lines[o.lines.size() - 3], "received headerType 8") << o.report();
    EXPECT_EQ(o.lines[o.lines.size() - 2], "sending header 8") << o.report();
    EXPECT_EQ(o.lines.back(), "call complete") << o.report();
    EXPECT_EQ(countLines(o.lines, "closing file"), call.requested.size());
    expectLineReleased(o);
}

TEST_F(WholeCall, FarSideSeesTheWholeGreetingInOrder) {
    Call call;
    call.offered = {{"FILES.TXT", "FILES\r\n"}};
    call.requested = {"FILES.TXT"};
    call.probeAfterSeconds = 10;  // in the middle of the greeting
    Outcome o = place(call);

    // Exclusive use while the call is on: others cannot open the line (the
    // superuser can, so the mode is read back) and a second lock fails.
    EXPECT_TRUE(o.exclusiveDuring) << "the line was not in exclusive mode during the call";
    EXPECT_TRUE(o.lockedDuring) << "the line was not locked during the call";

    const auto& g = o.greeting;
    ASSERT_EQ(g.size(), 5 + 131 + 2u) << o.report();
    EXPECT_EQ(g.substr(0, 5), std::string(5, '\xF1'));
    EXPECT_EQ(g[5], '\x1F');
    const auto* hello = reinterpret_cast<const unsigned char*>(g.data() + 6);
    std::uint16_t sent = static_cast<std::uint16_t>(hello[128] << 8 | hello[129]);
    EXPECT_EQ(rig::crc16(hello, 128), sent) << "the hello's CRC (high byte first)";
    EXPECT_EQ(hello[0], 'o');
    EXPECT_EQ(hello[1], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello + 10), 12), "Zarno Dialer");
    EXPECT_EQ(hello[90] | hello[91] << 8, 666);   // zone
    EXPECT_EQ(hello[114] | hello[115] << 8, 4);   // ZMODEM only
    EXPECT_EQ(g[136], '\x05');
    EXPECT_EQ(g[137], '\x06');

    EXPECT_NE(o.farsideLog.find("hello crc ok: 666:666/666.0"), std::string::npos) << o.report();
    EXPECT_NE(o.farsideLog.find("greeting complete"), std::string::npos);
    EXPECT_EQ(o.received["FILES.TXT"], "FILES\r\n") << o.report();
    expectLineReleased(o);
}

// What the far side does with each requested name, and what reaches the caller.
struct RequestCase {
    const char* label;
    std::vector<std::string> requested;
    std::vector<std::string> arrive;         // besides the request file
    std::vector<std::string> farsideSays;    // lines of its log
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.label; }

class Requests : public WholeCall, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, OnlyFilesTheFarSideHoldsArrive) {
    const RequestCase& c = GetParam();
    Call call;
    call.offered = {{"HAVE.TXT", "have\r\n"}, {"sub/INNER.TXT", "inner\r\n"}};
    writeAll(root_ / "farside" / "OUTSIDE.TXT", "outside the offered directory\r\n");
    call.requested = c.requested;
    Outcome o = place(call);

    EXPECT_EQ(o.zarnoExit, 0) << o.report();
    EXPECT_EQ(o.farsideExit, 0) << o.report();
    std::vector<std::string> names;
    for (auto& [name, bytes] : o.received)
        if (name != kRequestFile) names.push_back(name);
    std::vector<std::string> want = c.arrive;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << o.report();
    if (o.received.count("HAVE.TXT")) {
        EXPECT_EQ(o.received["HAVE.TXT"], "have\r\n");
    }
    for (auto& s : c.farsideSays) EXPECT_NE(o.farsideLog.find(s), std::string::npos) << s << "\n" << o.report();
    // The receiving side ends with the closing exchange, nothing latched.
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_EQ(o.lines[o.lines.size() - 2], "sending header 8") << o.report();
    EXPECT_EQ(o.lines.back(), "call complete") << o.report();
    expectLineReleased(o);
}

INSTANTIATE_TEST_SUITE_P(
    WholeCall, Requests,
    ::testing::Values(
        RequestCase{"OneMissing", {"NOPE.ZIP", "HAVE.TXT"}, {"HAVE.TXT"},
                    {"missing NOPE.ZIP", "serve HAVE.TXT"}},
        RequestCase{"NothingThere", {"NOPE.ZIP"}, {}, {"missing NOPE.ZIP", "empty batch: ZFIN answered"}},
        RequestCase{"NothingAsked", {}, {}, {"request file 00FA0001.REQ, 0 bytes", "empty batch: ZFIN answered"}},
        RequestCase{"PathsRefused",
                    {"../OUTSIDE.TXT", "sub/INNER.TXT", "HAVE.TXT"},
                    {"HAVE.TXT"},
                    {"refused ../OUTSIDE.TXT", "refused sub/INNER.TXT", "serve HAVE.TXT"}}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.label); });

TEST_F(WholeCall, NoConnectStillGreetsThenTimesOut) {
    Call call;
    call.offered = {{"HAVE.TXT", "have\r\n"}};
    call.requested = {"HAVE.TXT"};
    call.farsideOptions = {"--no-connect"};
    call.limitSeconds = 200;
    Outcome o = place(call);

    EXPECT_EQ(o.zarnoExit, 1) << "a call that failed\n" << o.report();
    EXPECT_EQ(countLines(o.lines, "got connect"), 0u);
    EXPECT_EQ(missingInOrder(o.lines, {"waiting for connect", "sending hello", "sending ZRQINIT",
                                       "ZMD009 Timeout", "sending ZFIN"}),
              "")
        << o.report();
    EXPECT_EQ(countLines(o.lines, "sending ZRQINIT"), 10u) << o.report();
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_EQ(o.lines[o.lines.size() - 2], "ZMD009 Timeout") << o.report();
    EXPECT_EQ(o.lines.back(),
              "call failed: no CONNECT from the modem, and no answer on the line (ZMD009)")
        << o.report();
    EXPECT_EQ(o.received.size(), 1u) << "only the request file";
    expectLineReleased(o);
}

// A modem that answers within the pause after the dial command (a virtual
// modem, a serial server): its CONNECT comes with the echo and counts, so the
// call goes on to the greeting at once instead of after 30 silent seconds.
TEST_F(WholeCall, AModemThatAnswersAtOnceIsConnected) {
    Call call;
    call.offered = {{"HAVE.TXT", "have\r\n"}};
    call.requested = {"HAVE.TXT"};
    call.farsideOptions = {"--ring-ms", "0"};
    Outcome o = place(call);

    EXPECT_EQ(o.zarnoExit, 0) << o.report();
    EXPECT_EQ(o.farsideExit, 0) << o.report();
    EXPECT_EQ(missingInOrder(o.lines, {"waiting for connect", "got connect", "sending hello"}), "")
        << o.report();
    // Recognised among the discarded bytes, none of which is printed.
    EXPECT_EQ(countLines(o.lines, "received C"), 0u) << o.report();
    EXPECT_EQ(o.received["HAVE.TXT"], "have\r\n") << o.report();
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_EQ(o.lines[o.lines.size() - 2], "sending header 8") << o.report();
    EXPECT_EQ(o.lines.back(), "call complete") << o.report();
    expectLineReleased(o);
}

TEST_F(WholeCall, HangUpMidTransferEndsWithALatchedError) {
    Call call;
    call.offered = {{"BIG.ZIP", pseudoRandom(400'000, 3)}};
    call.requested = {"BIG.ZIP"};
    call.farsideOptions = {"--hangup-after", "60000"};
    call.limitSeconds = 150;
    Outcome o = place(call);

    ASSERT_EQ(o.zarnoExit, 1) << "zarno did not end by itself, or not as a failed call\n"
                              << o.report();
    EXPECT_NE(o.farsideLog.find("hanging up after 60000 bytes"), std::string::npos) << o.report();
    // The receiver misses the data, asks for it again, and that write meets
    // the dead line (EIO): the comms error stays latched and ends the call.
    EXPECT_EQ(missingInOrder(o.lines, {"opening file BIG.ZIP", "ZMD009 Timeout",
                                       "rc from DosWrite is 5"}),
              "")
        << o.report();
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_EQ(o.lines[o.lines.size() - 2], "COM001 A comms error has occured") << o.report();
    EXPECT_EQ(o.lines.back(), "call failed: the serial line failed (COM001)") << o.report();
    // The part that arrived is not kept under the file's name: only whole
    // files are. It waits, hidden, for the next call.
    EXPECT_FALSE(o.received.count("BIG.ZIP")) << o.report();
    const auto partials = partialsOf(o.received, "BIG.ZIP");
    ASSERT_EQ(partials.size(), 1u) << o.report();
    const std::string& held = o.received[partials[0]];
    EXPECT_GT(held.size(), 0u);
    EXPECT_LT(held.size(), 60000u);
    EXPECT_TRUE(held == call.offered["BIG.ZIP"].substr(0, held.size()));
    EXPECT_EQ(o.received.size(), 2u) << "the request file and the partial\n" << o.report();
}

// An interrupted file taken up over a line that damages what the far side
// sends: each damaged subpacket of the resumed part is asked for again, and
// the file still arrives byte for byte, carrying only the rest.
TEST_F(WholeCall, ADamagedLineDuringTheResumedPartStillGivesTheWholeFile) {
    const std::string big = pseudoRandom(300'000, 17);
    Call call;
    call.offered = {{"BIG.ZIP", big}};
    call.offeredDate = 1'700'000'000;
    call.present = {{".BIG.ZIP.zarno-part-300000-1700000000", big.substr(0, 150'000)}};
    call.requested = {"BIG.ZIP"};
    call.lineFaults = {"--seed", "5", "--ab-flip", "40000"};
    Outcome o = place(call);

    ASSERT_EQ(o.zarnoExit, 0) << o.report();
    EXPECT_EQ(missingInOrder(o.lines, {"opening file BIG.ZIP", "resuming file BIG.ZIP at offset 150000",
                                       "closing file"}),
              "")
        << o.report();
    // The damage met the resumed part and was made good.
    size_t damaged = 0;
    for (auto& l : o.lines) damaged += l.rfind("ZMD006", 0) == 0 || l.rfind("ZMD004", 0) == 0;
    EXPECT_GT(damaged, 0u) << o.report();
    EXPECT_TRUE(o.received["BIG.ZIP"] == big) << o.report();
    EXPECT_TRUE(partialsOf(o.received, "BIG.ZIP").empty()) << o.report();
    const long long sent = numberAfter(o.farsideLog, "sz exit 0 after ");
    // sz sent at least the rest of the file. Each repair costs what sz had
    // queued behind the damaged place (tens of KiB on these pipes), so on a
    // damaged line the count says little about the resumption itself.
    EXPECT_GT(sent, 150'000) << o.report();
    std::printf("resumed over a damaged line: sz sent %lld bytes; line %s\n", sent,
                o.relayStats.c_str());
}

// A whole call over a line that flips a bit in 1 of 5 000 bytes of what the
// far side sends, with files large enough that the line holds much of sz's
// stream each time zarno asks again: every file arrives byte for byte.
TEST_F(WholeCall, EveryFileArrivesWholeOverALineThatFlipsBits) {
    Call call;
    call.offered = {{"ONE.ZIP", pseudoRandom(200'000, 31)},
                    {"TWO.ZIP", pseudoRandom(400'000, 32)},
                    {"THREE.TXT", pseudoRandom(3'000, 33)}};
    call.requested = {"ONE.ZIP", "TWO.ZIP", "THREE.TXT"};
    call.lineFaults = {"--seed", "7", "--ab-flip", "5000"};
    Outcome o = place(call);

    ASSERT_EQ(o.zarnoExit, 0) << o.report();
    for (const auto& [name, bytes] : call.offered)
        EXPECT_TRUE(o.received[name] == bytes) << name << "\n" << o.report();
    std::printf("whole call over a flipping line: %s\n", o.relayStats.c_str());
}

}  // namespace

namespace {

using namespace e2e;

// A call as cron places it: every answer given by option (each option once
// with "=" and once with its value apart), standard input closed, the files
// received into --inbound, and the console appended to a log, each line with
// its time and the verdict last. The request file stays where it always is.
class FromCron : public WholeCall, public ::testing::WithParamInterface<const char*> {};

TEST_P(FromCron, EveryAnswerByOptionNoInputFilesIntoTheInboundAndALog) {
    const std::string peer = GetParam();
    const fs::path inbound = root_ / "inbound", log = root_ / "logs" / "zarno.log";
    fs::create_directories(inbound);
    fs::create_directories(log.parent_path());
    const std::string earlier = "an earlier call's line\n";
    writeAll(log, earlier);
    Call call;
    call.peer = peer;
    call.offered = {{"README.TXT", "Far Side BBS\r\nNodelist and tools.\r\n"},
                    {"NODELIST.ZIP", pseudoRandom(60'000, 21)},
                    {"NOTASKED.TXT", "not requested\r\n"}};
    call.options = {"-q", "--init=ATZ", "--dial", "ATDT", "--node=250/1", "--phone", "5551234",
                    "--file", "README.TXT", "--file=NODELIST.ZIP", "--inbound", inbound.string(),
                    "--log=" + log.string()};
    call.stdinClosed = true;
    Outcome o = place(call);

    EXPECT_EQ(o.zarnoExit, 0) << o.report();
    EXPECT_EQ(o.farsideExit, 0) << o.report();
    for (const char* asked : {"enter destination net", "enter destination phone number",
                              "enter filenames that you want, blank line to end"})
        EXPECT_EQ(countLines(o.lines, asked), 0u) << asked << "\n" << o.report();
    // Only the request file where zarno ran; what came, in the inbound.
    EXPECT_EQ(o.received.size(), 1u) << o.report();
    EXPECT_EQ(o.received[kRequestFile], "README.TXT\r\nNODELIST.ZIP\r\n");
    std::map<std::string, std::string> arrived;
    for (auto& e : fs::directory_iterator(inbound))
        arrived[e.path().filename()] = readAll(e.path());
    for (const char* name : {"README.TXT", "NODELIST.ZIP"}) {
        ASSERT_TRUE(arrived.count(name)) << name << "\n" << o.report();
        EXPECT_TRUE(arrived[name] == call.offered[name]) << name;
        arrived.erase(name);
    }
    // ifcico adds its report on the request, a packet; nothing else came.
    if (peer == "ifcico") {
        ASSERT_EQ(arrived.size(), 1u) << o.report();
        EXPECT_TRUE(isPacket(arrived.begin()->first)) << arrived.begin()->first;
    } else {
        EXPECT_TRUE(arrived.empty()) << arrived.begin()->first;
    }

    // The log: what was there stays, then each console line (standard
    // output, not the words on standard error) after its date and time.
    const std::string logged = readAll(log);
    ASSERT_EQ(logged.rfind(earlier, 0), 0u) << logged;
    std::vector<std::string> console;
    for (auto& line : o.lines)
        if (line.rfind("zarno: ", 0) != 0) console.push_back(line);
    const std::vector<std::string> lines = splitLines(logged.substr(earlier.size()));
    ASSERT_EQ(lines.size(), console.size()) << logged << "\n" << o.report();
    const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_GT(lines[i].size(), 20u) << lines[i];
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), stamp)) << lines[i];
        EXPECT_EQ(lines[i].substr(20), console[i]);
    }
    EXPECT_EQ(lines.back().substr(20), "call complete");
    expectLineReleased(o);
}

INSTANTIATE_TEST_SUITE_P(Peers, FromCron, ::testing::Values("lrzsz", "ifcico"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

}  // namespace
