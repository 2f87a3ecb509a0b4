// SPDX-License-Identifier: MIT
// The built program at a terminal, as a person meets it: one real
// pseudo-terminal is its standard input, output and error. Each answer is
// typed only once its question is on the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_cwd.h"
#include "support/terminal_session.h"
#include "support/typed_input.h"

namespace {

using namespace std::chrono_literals;

// The screen as a person sees it: each carriage return goes back to the
// start of the line, each line feed to the next line, and what is written
// stands over what was there.
std::vector<std::string> rendered(const std::string& screen) {
    std::vector<std::string> rows(1);
    size_t col = 0;
    for (char c : screen) {
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            col = 0;
        } else {
            std::string& row = rows.back();
            if (row.size() <= col) row.resize(col + 1, ' ');
            row[col++] = c;
        }
    }
    for (auto& row : rows)
        while (!row.empty() && row.back() == ' ') row.pop_back();
    return rows;
}

// The row that holds this text, as shown; "" when none does.
std::string rowWith(const std::string& screen, const std::string& text) {
    for (const auto& row : rendered(screen))
        if (row.find(text) != std::string::npos) return row;
    return "";
}

struct TerminalTest : ::testing::Test {
    std::string zarno = builtZarnoPath();
    TempCwd dir;
    TerminalSession term;

    void SetUp() override {
        if (::access(zarno.c_str(), X_OK) != 0) GTEST_SKIP() << "no built program at " << zarno;
        ASSERT_TRUE(dir.ok());
    }
    std::string here() const { return std::filesystem::current_path().string(); }
    // zarno on a silent port, with its lock in the test's directory.
    void startOnSilentPort(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {term.silentPort()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(term.start(zarno, args, here(), {"ZARNO_LOCK_DIR=" + here()}));
    }
    // Ctrl-C, and the run is over.
    void interrupt() {
        term.type("\x03");
        rig::ChildExit e = term.finish(10s);
        EXPECT_FALSE(e.killed) << term.lines();
        EXPECT_EQ(e.signal, SIGINT) << e.describe();
    }
};

// The questions of the dialogue, one by one: a question that stays in a
// buffer until later answers are typed never shows, and the test stops
// there.
TEST_F(TerminalTest, EachQuestionIsOnTheScreenBeforeItsAnswerIsRead) {
    startOnSilentPort();
    struct Step {
        std::string question, answer;
    } steps[] = {
        {"enter destination net\r\n", "250\n"},
        {"enter destination node\r\n", "1\n"},
        {"enter destination phone number\r\n", "5551234\n"},
        {"enter filenames that you want, blank line to end\r\n", "FILES\n"},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(term.await(s.question, 5s)) << "not shown: " << s.question << "\n"
                                                << term.lines();
        term.type(s.answer);
    }
    // The file names are read while the list goes on: an echoed name comes
    // back before the next one is typed, and so does the dialling.
    ASSERT_TRUE(term.await("FILES\r\n", 5s)) << term.lines();
    term.type("NODELIST.ZIP\n");
    ASSERT_TRUE(term.await("NODELIST.ZIP\r\n", 5s)) << term.lines();
    term.type("\n");
    ASSERT_TRUE(term.await("sending string ATDT5551234\r", 5s)) << term.lines();
    ASSERT_TRUE(term.await("waiting for connect\r\n", 5s)) << term.lines();
    interrupt();
    std::ifstream req("00FA0001.REQ", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(req), {}), "FILES\r\nNODELIST.ZIP\r\n");
}

// Answers typed ahead on one line: every question still shows, in order.
TEST_F(TerminalTest, AnswersOnOneLineStillShowEveryQuestion) {
    startOnSilentPort();
    ASSERT_TRUE(term.await("enter destination net\r\n", 5s)) << term.lines();
    term.type("250 1 5551234\n");
    ASSERT_TRUE(term.await("enter destination node\r\n"
                           "enter destination phone number\r\n"
                           "enter filenames that you want, blank line to end\r\n",
                           5s))
        << term.lines();
    term.type("\n");
    ASSERT_TRUE(term.await("waiting for connect\r\n", 5s)) << term.lines();
    interrupt();
}

// The long waits on the screen: the wait for CONNECT and the greeting, each
// with its phase and clock, taken away before the next console line. Ctrl-C
// then ends the call, and its line starts on a line of its own, not after
// the ^C the terminal shows.
TEST_F(TerminalTest, TheWaitsShowTheirClockAndCtrlCEndsOnALineOfItsOwn) {
    startOnSilentPort();
    ASSERT_TRUE(term.await("enter destination net\r\n", 5s)) << term.lines();
    term.type("250 1 5551234\n\n");
    ASSERT_TRUE(term.await("waiting for connect\r\n", 5s)) << term.lines();
    ASSERT_TRUE(term.await("\rwaiting for CONNECT  2 s of 30", 5s)) << term.lines();
    const std::string modem = "CONNECT 9600\r\n";
    rig::writeAll(term.portMaster(), modem.data(), modem.size());
    // The wait's line is wiped before the console goes on.
    ASSERT_TRUE(term.await("\r" + std::string(30, ' ') + "\rreceived C\r\ngot connect\r\n", 5s))
        << term.lines();
    ASSERT_TRUE(term.await("\rgreeting the called system  0 s of 26", 5s)) << term.lines();
    ASSERT_TRUE(term.await("\rgreeting the called system  2 s of 26", 5s)) << term.lines();
    term.type("\x03");
    rig::ChildExit e = term.finish(10s);
    EXPECT_EQ(e.signal, SIGINT) << e.describe();
    const std::string& screen = term.screen();
    const size_t at = screen.find("QZR002 Call ended by signal SIGINT\r\n");
    ASSERT_NE(at, std::string::npos) << term.lines();
    EXPECT_TRUE(screen[at - 1] == '\n' || screen[at - 1] == '\r') << term.lines();
    // The ^C the terminal echoed after the greeting's clock goes with it:
    // nothing stands after the latched line on its row.
    EXPECT_EQ(rowWith(screen, "QZR002"), "QZR002 Call ended by signal SIGINT") << term.lines();
    // The modem's whole report, on standard error (the same terminal here).
    EXPECT_EQ(rowWith(screen, "zarno: modem:"), "zarno: modem: CONNECT 9600") << term.lines();
    EXPECT_EQ(rowWith(screen, "zarno: calling on"), "zarno: calling on " + term.silentPort())
        << term.lines();
}

// A last name typed without Enter: the first Ctrl-D hands it over, the
// second ends the list, as at any terminal; the name is requested, and the
// dial starts on a row of its own, not after the name's echo.
TEST_F(TerminalTest, LastNameEndedByCtrlDIsTakenAndTheDialStartsOnItsOwnRow) {
    startOnSilentPort();
    ASSERT_TRUE(term.await("enter destination net\r\n", 5s)) << term.lines();
    term.type("250 1 5551234\n");
    ASSERT_TRUE(term.await("enter filenames that you want, blank line to end\r\n", 5s))
        << term.lines();
    term.type("FILES\n");
    ASSERT_TRUE(term.await("FILES\r\n", 5s)) << term.lines();
    term.type("NODELIST.ZIP");
    ASSERT_TRUE(term.await("NODELIST.ZIP", 5s)) << term.lines();
    term.type("\x04");
    term.settle(300ms);
    term.type("\x04");
    ASSERT_TRUE(term.await("sending string ATDT5551234\r", 5s)) << term.lines();
    EXPECT_EQ(rowWith(term.screen(), "sending string"), "sending string ATDT5551234")
        << term.lines();
    ASSERT_TRUE(term.await("waiting for connect\r\n", 5s)) << term.lines();
    interrupt();
    std::ifstream req("00FA0001.REQ", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(req), {}), "FILES\r\nNODELIST.ZIP\r\n");
}

// The telephone number typed with a blank: asked again, on the screen,
// before anything is dialled; then what is typed goes to the modem as typed.
TEST_F(TerminalTest, ANumberWithABlankIsAskedAgainAndTheNextGoesAsTyped) {
    startOnSilentPort();
    ASSERT_TRUE(term.await("enter destination net\r\n", 5s)) << term.lines();
    term.type("250 1 555 1234\n");
    ASSERT_TRUE(term.await("type the telephone number without blanks\r\n"
                           "enter destination phone number\r\n",
                           5s))
        << term.lines();
    term.type("\n");  // Enter alone: the question again
    ASSERT_TRUE(term.await("enter destination phone number\r\n", 5s)) << term.lines();
    term.type("bbs.example.org:2323\n\n");
    ASSERT_TRUE(term.await("sending string ATDTbbs.example.org:2323\r", 5s)) << term.lines();
    interrupt();
}

// Ctrl-C at a question: the terminal's ^C, then the latched line below it.
TEST_F(TerminalTest, CtrlCAtAQuestionEndsOnALineOfItsOwn) {
    startOnSilentPort();
    ASSERT_TRUE(term.await("enter destination net\r\n", 5s)) << term.lines();
    interrupt();
    EXPECT_NE(term.screen().find("^C\r\nQZR002 Call ended by signal SIGINT\r\n"),
              std::string::npos)
        << term.lines();
}

// Ctrl-D at a question: the run ends at once with the latched line, after
// the port is closed, and nothing is dialled.
TEST_F(TerminalTest, EndOfInputAtAQuestionEndsTheRun) {
    startOnSilentPort();
    ASSERT_TRUE(term.await("enter destination net\r\n", 5s)) << term.lines();
    term.type("250\n");
    ASSERT_TRUE(term.await("enter destination node\r\n", 5s)) << term.lines();
    term.type("\x04");
    rig::ChildExit e = term.finish(10s);
    EXPECT_TRUE(e.exited && e.code == 1) << e.describe();
    EXPECT_NE(term.lines().find("enter destination node\n"
                                "QZR004 Input ended before the destination node was answered\n"),
              std::string::npos)
        << term.lines();
    EXPECT_EQ(term.lines().find("sending string"), std::string::npos) << term.lines();
    EXPECT_TRUE(std::filesystem::is_empty(here())) << "no request file, and the lock is gone";
}

// A wrong answer at a terminal: the rule, then the question again, each on
// the screen before the next answer is typed.
TEST_F(TerminalTest, AWrongAnswerIsAskedForAgain) {
    startOnSilentPort();
    ASSERT_TRUE(term.await("enter destination net\r\n", 5s)) << term.lines();
    term.type("two hundred\n");
    ASSERT_TRUE(term.await("the net number is a whole number from 0 to 65535\r\n"
                           "enter destination net\r\n",
                           5s))
        << term.lines();
    term.type("250 1 5551234\n");
    ASSERT_TRUE(term.await("enter filenames that you want, blank line to end\r\n", 5s))
        << term.lines();
    term.type("\n");
    ASSERT_TRUE(term.await("waiting for connect\r\n", 5s)) << term.lines();
    interrupt();
}

// Ctrl-C before the list of names is complete: the request file an earlier
// run wrote stays byte for byte, and nothing of the broken list is left.
struct BrokenList {
    const char* name;
    const char* typed;  // the names typed before Ctrl-C
};
void PrintTo(const BrokenList& c, std::ostream* os) { *os << c.name; }

class BrokenListTest : public TerminalTest, public ::testing::WithParamInterface<BrokenList> {};

TEST_P(BrokenListTest, LeavesTheEarlierRequestFileAsItWas) {
    const std::string earlier = "EARLIER.ZIP\r\nOTHER.TXT !secret\r\n\x01\xff";
    std::ofstream("00FA0001.REQ", std::ios::binary) << earlier;
    startOnSilentPort();
    ASSERT_TRUE(term.await("enter destination net\r\n", 5s)) << term.lines();
    term.type("250 1 5551234\n");
    ASSERT_TRUE(term.await("enter filenames that you want, blank line to end\r\n", 5s))
        << term.lines();
    const std::string typed = GetParam().typed;
    if (!typed.empty()) {
        term.type(typed);
        // Each name is echoed once it is typed; a last one without Enter too.
        const std::string last = typed.substr(typed.rfind('\n', typed.size() - 2) + 1);
        ASSERT_TRUE(term.await(last.substr(0, last.find('\n')), 5s)) << term.lines();
        term.settle(200ms);
    }
    interrupt();
    EXPECT_EQ(term.lines().find("sending string"), std::string::npos) << term.lines();
    std::ifstream req("00FA0001.REQ", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(req), {}), earlier);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(here()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"00FA0001.REQ"}) << "no temporary file, no lock";
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, BrokenListTest,
    ::testing::Values(BrokenList{"AtTheFirstName", ""},
                      BrokenList{"AfterTwoNames", "FILES\nNODELIST.ZIP\n"},
                      BrokenList{"InTheMiddleOfAName", "FILES\nNODEL"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
