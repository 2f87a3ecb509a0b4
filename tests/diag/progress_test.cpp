// SPDX-License-Identifier: MIT
// The progress line on fixed times: what one drawing says, and when the line
// is drawn, padded, taken away and ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "diag/console.h"
#include "diag/progress.h"

namespace {

struct TextCase {
    const char* name;
    const char* file;
    std::uint32_t bytes, size, elapsedMs;
    ProgressState state;
    const char* text;
    std::uint32_t from = 0;  // where the file resumed
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ProgressText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ProgressText, SaysWhatAPersonNeeds) {
    const auto& c = GetParam();
    EXPECT_EQ(progressText(c.file, c.bytes, c.size, c.elapsedMs, c.state, c.from), c.text);
}

constexpr auto kRun = ProgressState::Running;
constexpr auto kWhole = ProgressState::Whole;
constexpr auto kStopped = ProgressState::Stopped;

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressText,
    ::testing::Values(
        TextCase{"Start", "NODELIST.ZIP", 0, 65536, 0, kRun, "NODELIST.ZIP  0/65536  0%"},
        // Within the first second the rate would say more about the start.
        TextCase{"NoRateInTheFirstSecond", "N", 4096, 65536, 999, kRun, "N  4096/65536  6%"},
        // 9600 bit/s: 960 bytes a second, 86400 bytes to go.
        TextCase{"ModemSpeed", "N", 9600, 96000, 10'000, kRun,
                 "N  9600/96000  10%  960 B/s  1:30 left"},
        TextCase{"TimeLeftRoundsUp", "N", 1000, 1500, 1000, kRun,
                 "N  1000/1500  66%  1000 B/s  0:01 left"},
        TextCase{"KibAndHours", "N", 1'048'576, 4'000'000'000u, 1'024'000, kRun,
                 "N  1048576/4000000000  0%  1.0 KiB/s  1084:47:06 left"},
        TextCase{"Mib", "N", 10'485'760, 20'971'520, 2000, kRun,
                 "N  10485760/20971520  50%  5.0 MiB/s  0:02 left"},
        TextCase{"NoSizeAnnounced", "N", 5000, 0, 10'000, kRun, "N  5000 bytes  500 B/s"},
        // A sender that sends more than it announced: the size is ignored.
        TextCase{"MoreThanAnnounced", "N", 2000, 1000, 2000, kRun, "N  2000 bytes  1000 B/s"},
        TextCase{"WholeQuickly", "N", 65536, 65536, 30, kWhole,
                 "N  65536/65536  100%  2.1 MiB/s  in 0:00.0"},
        TextCase{"WholeInSeconds", "N", 10240, 10240, 2500, kWhole,
                 "N  10240/10240  100%  4.0 KiB/s  in 0:02.5"},
        TextCase{"WholeSlowly", "N", 65536, 65536, 68'000, kWhole,
                 "N  65536/65536  100%  964 B/s  in 1:08.0"},
        TextCase{"EmptyFile", "N", 0, 0, 0, kWhole, "N  0 bytes  in 0:00.0"},
        TextCase{"BrokenOff", "N", 1024, 3000, 22'000, kStopped,
                 "N  1024/3000  34%  47 B/s  stopped after 0:22.0"},
        // Resumed at 90000: the rate is that of the 9600 bytes of this call.
        TextCase{"Resumed", "N", 99600, 120000, 10'000, kRun,
                 "N  99600/120000  83%  960 B/s  0:22 left", 90000},
        TextCase{"ResumedNothingYet", "N", 90000, 120000, 5000, kRun, "N  90000/120000  75%",
                 90000},
        TextCase{"ResumedWhole", "N", 120000, 120000, 30'000, kWhole,
                 "N  120000/120000  100%  1000 B/s  in 0:30.0", 90000},
        TextCase{"LongNameIsCut", "ABCDEFGHIJKLMNOPQRSTUVWXYZ.ZIP", 0, 1, 0, kRun,
                 "ABCDEFGHIJKLMNOPQRSTU...  0/1  0%"},
        // The far side chooses the name: nothing in it may act on the terminal.
        TextCase{"ControlCharactersShownAsQuestionMarks", "A\x1b[2J\r\x7f\xff", 0, 1, 0, kRun,
                 "A?[2J???  0/1  0%"}),
    [](const auto& info) { return std::string(info.param.name); });

// The drawings of one file, captured; the console is captured too, so that
// its lines can be seen to make way for the progress line.
struct ProgressLine : ::testing::Test {
    std::string drawn, console;
    void SetUp() override {
        progressCapture(&drawn);
        conCapture(&console);
    }
    void TearDown() override {
        progressCapture(nullptr);
        conCapture(nullptr);
    }
};

TEST_F(ProgressLine, DrawnAtMostOnceAnIntervalAndEndedWithALineFeed) {
    progressBegin("F", 10000, 1000);
    progressAt(1024, 1100);
    progressAt(2048, 1249);
    EXPECT_EQ(drawn, "") << "nothing is drawn within the first interval";
    progressAt(3072, 1250);
    EXPECT_EQ(drawn, "\rF  3072/10000  30%");
    progressAt(4096, 1499);
    progressAt(5120, 1500);
    progressAt(6144, 1600);
    EXPECT_EQ(drawn, "\rF  3072/10000  30%\rF  5120/10000  51%");
    drawn.clear();
    progressEnd(10000, 2000, true);
    EXPECT_EQ(drawn, "\rF  10000/10000  100%  9.8 KiB/s  in 0:01.0\n");
    drawn.clear();
    progressAt(10000, 5000);
    progressEnd(10000, 5000, true);
    EXPECT_EQ(drawn, "") << "after its end the file draws nothing more";
}

TEST_F(ProgressLine, AShorterDrawingCoversTheLongerOne) {
    progressBegin("F", 601000, 0);
    progressAt(1000, 1000);
    progressAt(2000, 2000);
    EXPECT_EQ(drawn,
              "\rF  1000/601000  0%  1000 B/s  10:00 left"
              "\rF  2000/601000  0%  1000 B/s  9:59 left ");
    drawn.clear();
    progressEnd(2000, 2000, false);
    EXPECT_EQ(drawn, "\rF  2000/601000  0%  1000 B/s  stopped after 0:02.0\n");
}

TEST_F(ProgressLine, AConsoleLineTakesTheDrawingAwayFirst) {
    progressBegin("F", 1000, 0);
    progressAt(100, 300);
    ASSERT_EQ(drawn, "\rF  100/1000  10%");
    conPrintf("sending header 3\n");
    conPrintf("received headerType a\n");
    EXPECT_EQ(drawn, "\rF  100/1000  10%\r" + std::string(16, ' ') + "\r") << "erased once";
    EXPECT_EQ(console, "sending header 3\nreceived headerType a\n");
    drawn.clear();
    progressAt(200, 400);
    EXPECT_EQ(drawn, "") << "the next drawing waits for its interval";
    progressAt(300, 550);
    EXPECT_EQ(drawn, "\rF  300/1000  30%") << "nothing left to cover";
    progressEnd(1000, 600, true);
}

// A long wait: its phase and clock, redrawn in place, and taken away by the
// next console line. It stays off while a file's line is up, and while the
// console's last line is unfinished (it would cover it).
TEST_F(ProgressLine, AWaitShowsItsPhaseAndClockUntilTheNextConsoleLine) {
    progressWait("waiting for CONNECT", 0, 30);
    progressWait("waiting for CONNECT", 12, 30);
    EXPECT_EQ(drawn, "\rwaiting for CONNECT  0 s of 30\rwaiting for CONNECT  12 s of 30");
    drawn.clear();
    progressWait("waiting for the called system", 3, 0);
    EXPECT_EQ(drawn, "\rwaiting for the called system  3 s");
    drawn.clear();
    conPrintf("got connect\n");
    EXPECT_EQ(drawn, "\r" + std::string(34, ' ') + "\r");
    EXPECT_EQ(console, "got connect\n");

    drawn.clear();
    conPrintf("R");  // the modem's echo, a character at a time
    progressWait("waiting for CONNECT", 5, 30);
    EXPECT_EQ(drawn, "") << "the unfinished console line is not covered";
    conPrintf("ING\n");
    progressWait("waiting for CONNECT", 6, 30);
    EXPECT_EQ(drawn, "\rwaiting for CONNECT  6 s of 30");

    drawn.clear();
    progressBegin("F", 10000, 0);
    progressWait("waiting for the called system", 1, 0);
    EXPECT_EQ(drawn, "\r" + std::string(30, ' ') + "\r") << "the file's line takes the wait's place";
    progressEnd(10000, 10, true);
}

TEST_F(ProgressLine, TheClockMayWrap) {
    progressBegin("F", 1000, 0xFFFFFF00u);
    progressAt(500, 0x00000010u);
    EXPECT_EQ(drawn, "\rF  500/1000  50%");
    drawn.clear();
    progressEnd(1000, 0x00000300u, true);
    EXPECT_EQ(drawn, "\rF  1000/1000  100%  977 B/s  in 0:01.0\n");
}

TEST_F(ProgressLine, NothingAtAllWithoutATerminal) {
    progressCapture(nullptr);
    progressTo(nullptr);
    progressBegin("F", 1000, 0);
    progressCapture(&drawn);
    progressAt(500, 1000);
    progressEnd(1000, 2000, true);
    conPrintf("closing file\n");
    EXPECT_EQ(drawn, "") << "a file begun with nowhere to draw stays undrawn";
}

}  // namespace
