// SPDX-License-Identifier: MIT
// Names as they travel in binkp, and the arguments around them: a name from
// the far side must never make a path, hide a file or reach the terminal.
#include <gtest/gtest.h>

#include <string>

#include "binkp/names.h"

namespace {

TEST(BinkpNames, EscapesBlanksControlsBackslashAndHighBytes) {
    EXPECT_EQ(binkp::escapeName("file list.txt"), "file\\x20list.txt");
    // The explicit length 7 keeps the NUL in the name. The backslash must itself be escaped, or a
    // name holding the plain text \x41 would come back as "A".
    EXPECT_EQ(binkp::escapeName(std::string("a\0b\\c\x7f\xe4", 7)), "a\\x00b\\x5cc\\x7f\\xe4");
    EXPECT_EQ(binkp::escapeName("00FA0001.REQ"), "00FA0001.REQ");
}

// Hex digits are read in either case, so \x2E and \x2e both give a dot.
TEST(BinkpNames, DecodesEitherCaseAndComesBackWhole) {
    std::string name;
    ASSERT_TRUE(binkp::unescapeName("file\\x20list\\x2E\\x2etxt", &name));
    EXPECT_EQ(name, "file list..txt");
    std::string every;
    // The counter is an int because an 8-bit one could never reach 256 and end the loop.
    for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
    ASSERT_TRUE(binkp::unescapeName(binkp::escapeName(every), &name));
    EXPECT_EQ(name, every);
}

TEST(BinkpNames, BackslashThatBeginsNoEscapeIsRefused) {
    std::string name;
    // A backslash needs an x and two hex digits after it. The last case shows that a doubled
    // backslash is no escape for a single one: that is written \x5c.
    for (const char* bad : {"a\\", "a\\x", "a\\x4", "a\\x4g", "a\\y41", "\\\\x41"})
        EXPECT_FALSE(binkp::unescapeName(bad, &name)) << bad;
}

// One row of the table: the refusal is compared word for word, since the engine prints it after
// the name it skips.
struct HostileName {
    const char* label;
    const char* travels;  // as the far side sends it
    const char* refusal;  // nullptr: a file may be made under it
};

class BinkpHostileName : public ::testing::TestWithParam<HostileName> {};

// What a name decodes to is judged, not what it looked like on the line.
TEST_P(BinkpHostileName, IsJudgedAfterDecoding) {
    const HostileName& c = GetParam();
    std::string name;
    // Each row must decode, so that a refusal here comes from the judgement of the name; broken
    // escapes have their own test above.
    ASSERT_TRUE(binkp::unescapeName(c.travels, &name));
    const char* why = binkp::nameRefusal(name);
    if (!c.refusal) {
        EXPECT_EQ(why, nullptr) << why;
    } else {
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.refusal);
    }
}

// Several rows break two rules and so fix which is named: ".." also begins with a dot but is
// called a path, while "." alone falls to the dot rule. Two dots together are refused even inside
// a name, as in "a..b". High bytes pass, but 0x7F counts as a control character.
INSTANTIATE_TEST_SUITE_P(
    Table, BinkpHostileName,
    ::testing::Values(
        HostileName{"Plain", "nodelist.zip", nullptr},
        HostileName{"Blank", "file\\x20list.txt", nullptr},
        HostileName{"HighBytes", "d\\xe4t\\xe4.txt", nullptr},
        HostileName{"Slash", "etc/passwd", "a path in the name"},
        HostileName{"EscapedSlash", "..\\x2f..\\x2fetc\\x2fpasswd", "a path in the name"},
        HostileName{"Absolute", "\\x2ftmp\\x2fx", "a path in the name"},
        HostileName{"Backslash", "c:\\x5cwindows\\x5cx", "a path in the name"},
        HostileName{"DotDot", "..", "a path in the name"},
        HostileName{"EscapedDotDot", "\\x2e\\x2e", "a path in the name"},
        HostileName{"DotDotInside", "a..b", "a path in the name"},
        HostileName{"LeadingDot", ".profile", "name begins with a dot"},
        HostileName{"EscapedLeadingDot", "\\x2ebashrc", "name begins with a dot"},
        HostileName{"Dot", ".", "name begins with a dot"},
        HostileName{"Nul", "a\\x00b", "control characters in the name"},
        HostileName{"LineFeed", "a\\x0ab", "control characters in the name"},
        HostileName{"Escape", "\\x1b[2Jx", "control characters in the name"},
        HostileName{"Delete", "a\\x7f", "control characters in the name"},
        HostileName{"Empty", "", "no name"}),
    [](const auto& info) { return std::string(info.param.label); });

// The flag says whether an offset is the fourth word, both in parsing and in formatting. The name
// stays escaped throughout; decoding it is a separate step.
TEST(BinkpArgs, FileArgumentsParseAndFormat) {
    binkp::FileArgs a;
    ASSERT_TRUE(binkp::parseFileArgs("file\\x20a.txt 300001 1700000000 0", true, &a));
    EXPECT_EQ(a.name, "file\\x20a.txt");
    EXPECT_EQ(a.size, 300001u);
    EXPECT_EQ(a.time, 1700000000);
    EXPECT_EQ(a.offset, 0);
    EXPECT_EQ(binkp::formatFileArgs(a, true), "file\\x20a.txt 300001 1700000000 0");
    EXPECT_EQ(binkp::formatFileArgs(a, false), "file\\x20a.txt 300001 1700000000");
    // -1 is the one negative offset taken: the sender waits to be asked before it sends data.
    ASSERT_TRUE(binkp::parseFileArgs("x 5 0 -1", true, &a));
    EXPECT_EQ(a.offset, -1);
    // Runs of blanks count as one, and blanks at either end are passed over. Without the offset
    // three words are enough.
    ASSERT_TRUE(binkp::parseFileArgs("  x  5  7  ", false, &a));
    EXPECT_EQ(a.time, 7);
    // Words after the ones wanted are another version's.
    ASSERT_TRUE(binkp::parseFileArgs("x 5 7 0 more", true, &a));
}

TEST(BinkpArgs, BadArgumentsAreRefused) {
    binkp::FileArgs a;
    // A number must fill its whole word in plain decimal, so "5x", "0x10" and "1e3" fail, as does
    // a sign on the size. The twenty nines do not fit in 64 bits and are refused rather than
    // wrapped. "x 5 7" fails only because an offset is wanted here.
    for (const char* bad :
         {"", "x", "x 5", "x 5 7", "x -5 7 0", "x +5 7 0", "x 5x 7 0", "x 5 7 -2",
          "x 99999999999999999999 7 0", "x 5 7 0x10", "x 5 7 1e3"})
        EXPECT_FALSE(binkp::parseFileArgs(bad, true, &a)) << bad;
    // Even without an offset the time may not be left out.
    EXPECT_FALSE(binkp::parseFileArgs("x 5", false, &a));
}

}  // namespace
