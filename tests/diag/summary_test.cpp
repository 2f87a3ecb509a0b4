// SPDX-License-Identifier: MIT
// The summary after a call: what is recorded, as the person reads it, and
// that it is shown once, after the call, only where there is a terminal.
#include "diag/summary.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diag/console.h"

namespace {

struct SummaryCase {
    const char* name;
    std::function<void()> record;
    std::uint32_t elapsedMs;
    std::string text;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class SummaryText : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryText, SaysWhatTheCallBrought) {
    const auto& c = GetParam();
    summaryBegin(1000);
    c.record();
    EXPECT_EQ(summaryText(c.elapsedMs), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SummaryText,
    ::testing::Values(
        SummaryCase{"NothingOffered", [] {}, 42'300, "call summary, 0:42.3:\n  no file offered\n"},
        SummaryCase{"InTheOrderTheyCame",
                    [] {
                        summaryReceived("FILES.TXT", 10292);
                        summarySkipped("OLD.ZIP", "could not be created here");
                        summaryReceived("ONE", 1);
                        summaryCutShort("BIG.ZIP", 3000, 10000);
                    },
                    61'000,
                    "call summary, 1:01.0:\n"
                    "  received   FILES.TXT  10292 bytes\n"
                    "  skipped    OLD.ZIP  could not be created here\n"
                    "  received   ONE  1 byte\n"
                    "  cut short  BIG.ZIP  3000 bytes of 10000, not kept\n"},
        SummaryCase{"CutShortAndKeptToResume",
                    [] { summaryCutShort("BIG.ZIP", 3000, 10000, true); }, 0,
                    "call summary, 0:00.0:\n  cut short  BIG.ZIP  3000 bytes of 10000, kept to resume\n"},
        SummaryCase{"CutShortOfAnUnknownLength", [] { summaryCutShort("X", 512, 0); }, 0,
                    "call summary, 0:00.0:\n  cut short  X  512 bytes, not kept\n"},
        // A resumed file is one entry, however it ends.
        SummaryCase{"ResumedAndWhole",
                    [] {
                        summaryResumed("BIG.ZIP", 4096);
                        summaryReceived("BIG.ZIP", 10000);
                    },
                    0,
                    "call summary, 0:00.0:\n"
                    "  received   BIG.ZIP  10000 bytes, resumed from byte 4096\n"},
        SummaryCase{"ResumedAndCutShortAgain",
                    [] {
                        summaryReceived("A", 5);
                        summaryResumed("BIG.ZIP", 4096);
                        summaryCutShort("BIG.ZIP", 6000, 10000);
                    },
                    0,
                    "call summary, 0:00.0:\n"
                    "  received   A  5 bytes\n"
                    "  cut short  BIG.ZIP  6000 bytes of 10000, not kept, resumed from byte 4096\n"},
        SummaryCase{"ResumedAndNeverEnded", [] { summaryResumed("BIG.ZIP", 4096); }, 0,
                    "call summary, 0:00.0:\n  resumed    BIG.ZIP, resumed from byte 4096\n"},
        // The same name twice (offered again later) is two files.
        SummaryCase{"SameNameTwice",
                    [] {
                        summaryReceived("A", 5);
                        summaryReceived("A", 6);
                    },
                    0, "call summary, 0:00.0:\n  received   A  5 bytes\n  received   A  6 bytes\n"},
        // The far side chooses the names: nothing in them acts on the terminal.
        SummaryCase{"ControlCharactersInANameShownAsQuestionMarks",
                    [] { summaryReceived("A\x1b]0;x\x07\n\xff", 1); }, 3'723'500,
                    "call summary, 1:02:03.5:\n  received   A?]0;x???  1 byte\n"},
        // A call that ended before the called system's batch began says
        // nothing of offers: only how it ended.
        SummaryCase{"EndedBeforeTheBatch",
                    [] {
                        summaryReceiving(false);
                    },
                    0,
                    "call summary, 0:00.0:\n"},
        // What was asked for and did not come, in any case of its name; a
        // wildcard says nothing of what it should have brought, and a name
        // skipped or cut short is listed as such, not twice.
        SummaryCase{"AskedForAndNotReceived",
                    [] {
                        summaryRequested({"README.TXT", "NOPE.ZIP", "*.BIN", "files", "OLD.ZIP",
                                          "BIG.ZIP", "A\x07" "B"});
                        summaryReceived("README.TXT", 36);
                        summaryReceived("ALLBYTES.BIN", 1536);
                        summaryReceived("FILES", 3);
                        summarySkipped("OLD.ZIP", "could not be created here");
                        summaryCutShort("BIG.ZIP", 3000, 10000);
                    },
                    0,
                    "call summary, 0:00.0:\n"
                    "  received   README.TXT  36 bytes\n"
                    "  received   ALLBYTES.BIN  1536 bytes\n"
                    "  received   FILES  3 bytes\n"
                    "  skipped    OLD.ZIP  could not be created here\n"
                    "  cut short  BIG.ZIP  3000 bytes of 10000, not kept\n"
                    "  not received  NOPE.ZIP\n"
                    "  not received  A?B\n"},
        SummaryCase{"NothingOfferedAndNothingReceived",
                    [] {
                        summaryRequested({"NOPE.ZIP"});
                    },
                    0,
                    "call summary, 0:00.0:\n  no file offered\n  not received  NOPE.ZIP\n"},
        // The called system's report, under its own heading; its lines
        // cannot act on the terminal either.
        SummaryCase{"TheCalledSystemsReport",
                    [] {
                        summaryReceived("0FA00001.PKT", 400);
                        summaryReport("OK: README.TXT");
                        summaryReport("ER: NOPE.ZIP not found\x1b[31m");
                    },
                    0,
                    "call summary, 0:00.0:\n"
                    "  received   0FA00001.PKT  400 bytes\n"
                    "the called system says:\n"
                    "  OK: README.TXT\n"
                    "  ER: NOPE.ZIP not found?[31m\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Summary, ShownOnceAfterACallAndNeverWithoutOne) {
    // A call begun by an earlier test in this process ends unseen first.
    summaryCapture(nullptr);
    summaryTo(nullptr);
    summaryEnd(0);
    std::string shown;
    summaryCapture(&shown);
    summaryEnd(0);
    EXPECT_EQ(shown, "") << "no call was placed";
    summaryBegin(500);
    summaryReceived("A", 5);
    summaryEnd(2500);
    EXPECT_EQ(shown, "call summary, 0:02.0:\n  received   A  5 bytes\n");
    shown.clear();
    summaryEnd(3000);
    EXPECT_EQ(shown, "");
    summaryCapture(nullptr);
}

TEST(Summary, ReceivedNamesAreThoseThatArrivedWhole) {
    summaryBegin(0);
    summaryReceived("A.PKT", 5);
    summarySkipped("B.RSP", "name too long");
    summaryCutShort("C.RSP", 1, 10);
    summaryResumed("D.RSP", 4);
    summaryReceived("D.RSP", 8);
    EXPECT_EQ(summaryReceivedNames(), (std::vector<std::string>{"A.PKT", "D.RSP"}));
}

TEST(Summary, NothingShownWithoutATerminal) {
    summaryTo(nullptr);
    summaryBegin(0);
    summaryReceived("A", 5);
    testing::internal::CaptureStderr();
    summaryEnd(10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

// Whatever a far side sends, the record stays small: the first entries are
// listed, the rest only counted. An entry listed early still takes its end,
// and a requested file that came among the unlisted ones is not said to be
// missing.
TEST(Summary, KeepsABoundedRecord) {
    summaryBegin(0);
    summaryRequested({"LATE.ZIP", "last.zip", "NEVER.ZIP"});
    summaryResumed("EARLY.ZIP", 10);
    for (int i = 0; i < 100'000; ++i) summarySkipped("..", "not a file name");
    summaryReceived("EARLY.ZIP", 20);
    summaryResumed("LATE.ZIP", 10);
    summaryReceived("LATE.ZIP", 20);
    summaryCutShort("LAST.ZIP", 5, 10);
    const std::string text = summaryText(0);

    std::string expected = "call summary, 0:00.0:\n"
                           "  received   EARLY.ZIP  20 bytes, resumed from byte 10\n";
    for (int i = 1; i < kSummaryListed; ++i) expected += "  skipped    ..  not a file name\n";
    // Skips past the list, the late file once, the last one.
    expected += "  and 99903 more not listed\n";
    expected += "  not received  NEVER.ZIP\n";
    EXPECT_EQ(text, expected);
}
