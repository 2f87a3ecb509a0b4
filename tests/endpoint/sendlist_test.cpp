// SPDX-License-Identifier: MIT
// The directory walk and the send list: the prefix and letter-case rules on
// the scripted platform, whose file list feeds DosFindFirst/Next, and the
// list built by the real search in a temporary directory.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "endpoint/endpoint.h"
#include "support/scripted_platform.h"
#include "zmodem/zmsession.h"

namespace {

using Names = std::vector<std::string>;

// Keeps what a walk hands to its callback, in the order of the calls. A test sets stopAt before
// the walk and compares names with the expected list after it.
struct Collector {
    Names names;
    std::size_t stopAt = 0;  // the callback answers 0 for this name (1-based); 0: never
};

// The name is stored before the count is compared, so the name that stops the walk is also in the
// list: with stopAt 2 the answers are 1, then 0, and two names are kept. The count is at least 1
// by then, so a stopAt of 0 cannot match. The context must point to a Collector.
int collect(const char* fullName, void* context) {
    auto* c = static_cast<Collector*>(context);
    c->names.push_back(fullName);
    return c->names.size() == c->stopAt ? 0 : 1;
}

// Counts every name asked for, the first included (the scripted search
// hands that one out from DosFindFirst).
struct CountingSearch : ScriptedPlatform {
    // A walk stopped at its first name is expected to leave 1 here, so the tests rely on that name
    // passing through the override below too.
    std::size_t asked = 0;
    APIRET DosFindNext(HDIR dir, void* result, ULONG resultLen, ULONG* count) override {
        ++asked;
        return ScriptedPlatform::DosFindNext(dir, result, resultLen, count);
    }
};

// The order of the members matters: walking holds the platform fs, so fs is declared before it and
// destroyed after it. Each test gets a new fixture, whose endpoint starts zeroed with an empty
// list.
struct WalkTest : ::testing::Test {
    ScriptedScope scope;
    CountingSearch fs;
    PlatformScope walking{fs};
    ZMEndpoint endpoint{};

    void found(const Names& names) {
        for (auto& n : names) fs.files.emplace_back(n, 100);
    }
    std::size_t count(const char* service) const { return fs.callsOf(service).size(); }
    // Reads the list up to its end marker, the first empty name. The bound is tested before the
    // entry is read, so a list with no marker cannot take the loop past the last entry.
    Names listed() const {
        Names out;
        for (unsigned i = 0; i < kSendListEntries && endpoint.sendNames[i][0]; ++i)
            out.push_back(endpoint.sendNames[i]);
        return out;
    }
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The found names are what the search holds; the full ones are what the callback must
// be given, in the same order.
struct MatchCase {
    const char* name;
    const char* pattern;
    Names found;
    Names full;
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class Walk : public WalkTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(Walk, FullNamesAreThePrefixAndTheFoundNames) {
    const auto& c = GetParam();
    found(c.found);
    Collector got;
    // The answer is 1 when the search runs out, even if nothing matched; 0 means that the callback
    // stopped the walk.
    EXPECT_EQ(forEachMatch(c.pattern, collect, &got), 1);
    EXPECT_EQ(got.names, c.full);
    // Fatal on failure, because the next line reads the first recorded call. That call must carry
    // the pattern as given, even where the names come back in small letters.
    ASSERT_EQ(count("DosFindFirst"), 1u);
    EXPECT_EQ(fs.callsOf("DosFindFirst")[0]->name, c.pattern);
    // The walk ran to the end-of-search code and released the search.
    EXPECT_EQ(count("DosFindClose"), 1u);
    EXPECT_EQ(fs.calls.back().service, "DosFindClose");
}

// The prefix ends after the last backslash, else the last slash, else the colon, and is otherwise
// empty. So C:DIR/SUB:*.REQ is cut after the slash, and X.REQ becomes C:DIR/X.REQ. Found names
// keep their case when the pattern has no small letter, as abc.REQ does under *.REQ. The split
// literals keep the letters B and C from being read as more hex digits of the escape.
INSTANTIATE_TEST_SUITE_P(
    SendList, Walk,
    ::testing::Values(
        MatchCase{"drive_and_colon", "C:*.REQ", {"00FA0001.REQ"}, {"C:00FA0001.REQ"}},
        MatchCase{"capitals_keep_the_case_found", "C:\\OUTBOUND\\REQ\\*.REQ",
                  {"00FA0001.REQ", "MiXeD.ReQ"},
                  {"C:\\OUTBOUND\\REQ\\00FA0001.REQ", "C:\\OUTBOUND\\REQ\\MiXeD.ReQ"}},
        MatchCase{"small_letters_lower_everything", "c:\\outbound\\req\\*.req",
                  {"00FA0001.REQ", "MiXeD.ReQ"},
                  {"c:\\outbound\\req\\00fa0001.req", "c:\\outbound\\req\\mixed.req"}},
        // One small letter anywhere lowers the prefix and the names.
        MatchCase{"one_small_letter_in_the_directory", "C:\\Outbound\\*.REQ", {"00FA0001.REQ"},
                  {"c:\\outbound\\00fa0001.req"}},
        MatchCase{"small_letters_only_in_the_name", "C:\\OUT\\*.req", {"00FA0001.REQ"},
                  {"c:\\out\\00fa0001.req"}},
        // A backslash anywhere wins over a later slash.
        MatchCase{"backslash_before_slash", "C:\\DIR\\SUB/*.REQ", {"X.REQ"}, {"C:\\DIR\\X.REQ"}},
        MatchCase{"slash_before_colon", "C:DIR/SUB:*.REQ", {"X.REQ"}, {"C:DIR/X.REQ"}},
        MatchCase{"slashes", "DIR/SUB/*.REQ", {"X.REQ", "Y.REQ"}, {"DIR/SUB/X.REQ", "DIR/SUB/Y.REQ"}},
        MatchCase{"no_directory_part", "*.REQ", {"abc.REQ", "DEF.REQ"}, {"abc.REQ", "DEF.REQ"}},
        MatchCase{"no_wild_card", "00FA0001.REQ", {"00FA0001.REQ"}, {"00FA0001.REQ"}},
        // Lowering touches A to Z only.
        MatchCase{"bytes_beyond_ascii_stay", "x:\\\xC4Z\\*.req", {"\xC4" "BC[Z].REQ"},
                  {"x:\\\xC4z\\\xC4" "bc[z].req"}},
        MatchCase{"no_match", "C:\\*.REQ", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WalkTest, CallbackAnsweringZeroStopsAtOnce) {
    found({"A.REQ", "B.REQ", "C.REQ"});
    Collector got;
    got.stopAt = 1;
    EXPECT_EQ(forEachMatch("*.REQ", collect, &got), 0);
    EXPECT_EQ(got.names, Names{"A.REQ"});
    EXPECT_EQ(fs.asked, 1u);
    EXPECT_EQ(count("DosFindClose"), 0u);

    // The recorded calls and the counter start afresh but the files stay, so the second walk must
    // begin at A.REQ again.
    fs.calls.clear();
    fs.asked = 0;
    got = Collector{};
    got.stopAt = 2;
    EXPECT_EQ(forEachMatch("*.REQ", collect, &got), 0);
    // The extra parentheses are needed: the preprocessor would take the comma inside the braces as
    // one between macro arguments.
    EXPECT_EQ(got.names, (Names{"A.REQ", "B.REQ"}));
    EXPECT_EQ(fs.asked, 2u);
    EXPECT_EQ(count("DosFindClose"), 0u);
}

// Only the end-of-search code releases the search; another failure ends the
// walk without it.
TEST_F(WalkTest, FailedSearchCallsNothingAndReleasesNothing) {
    found({"A.REQ"});
    // A file is there to be found, so the empty result comes from the failure alone. The walk
    // still answers 1, the same as for a search without a match.
    fs.failNext("DosFindFirst", 3);
    Collector got;
    EXPECT_EQ(forEachMatch("NODIR\\*.REQ", collect, &got), 1);
    EXPECT_TRUE(got.names.empty());
    EXPECT_EQ(count("DosFindClose"), 0u);
}

// ----------------------------------------------------------------- the list

TEST_F(WalkTest, ListHoldsTheNamesThenTheEndMarker) {
    // Old text in three entries shows that the marker is really written after the two new names; a
    // zeroed entry would pass without it. The index of 7 shows that building starts at entry 0 and
    // leaves the index there, ready for the first file to be opened.
    std::snprintf(endpoint.sendNames[0], kSendNameSize, "stale");
    std::snprintf(endpoint.sendNames[1], kSendNameSize, "stale");
    std::snprintf(endpoint.sendNames[2], kSendNameSize, "stale");
    endpoint.sendIndex = 7;
    found({"00FA0001.REQ", "00FA0002.REQ"});
    buildSendList(&endpoint, "*.REQ");
    EXPECT_EQ(listed(), (Names{"00FA0001.REQ", "00FA0002.REQ"}));
    EXPECT_EQ(endpoint.sendNames[2][0], '\0');
    EXPECT_EQ(endpoint.sendIndex, 0u);
}

TEST_F(WalkTest, ListOfNothingIsTheEndMarker) {
    std::snprintf(endpoint.sendNames[0], kSendNameSize, "stale");
    buildSendList(&endpoint, "*.REQ");
    EXPECT_EQ(endpoint.sendNames[0][0], '\0');
    EXPECT_EQ(endpoint.sendIndex, 0u);
}

Names numbered(int n) {
    Names names;
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "F%02d.REQ", i);
        names.push_back(name);
    }
    return names;
}

// The list keeps one entry for its end marker: 39 names fill it.
TEST_F(WalkTest, ThirtyNineNamesFitAndTheWalkEndsNormally) {
    found(numbered(39));
    buildSendList(&endpoint, "*.REQ");
    EXPECT_EQ(listed(), numbered(39));
    EXPECT_EQ(endpoint.sendNames[39][0], '\0');
    EXPECT_EQ(count("DosFindClose"), 1u);
}

TEST_F(WalkTest, MoreThanThirtyNineNamesStopTheWalk) {
    found(numbered(45));
    buildSendList(&endpoint, "*.REQ");
    // Names F00 to F38 take entries 0 to 38, which leaves entry 39 for the marker.
    EXPECT_EQ(listed(), numbered(39));
    EXPECT_EQ(endpoint.sendNames[39][0], '\0');
    EXPECT_EQ(endpoint.sendIndex, 0u);
    // The 40th name was the last one asked for.
    EXPECT_EQ(fs.asked, 40u);
    EXPECT_EQ(count("DosFindClose"), 0u);
}

// A full name that does not fit 79 characters is passed over, not shortened
// into the name of some other file.
TEST_F(WalkTest, NamesThatDoNotFitArePassedOver) {
    const std::string fits(76, 'L');     // "C:\" + 76 = 79
    const std::string tooLong(77, 'L');  // 80
    // B.REQ stands last to show that the walk goes on after a name it passed over.
    found({"A.REQ", tooLong, fits, std::string(200, 'M'), "B.REQ"});
    buildSendList(&endpoint, "C:\\*");
    EXPECT_EQ(listed(), (Names{"C:\\A.REQ", "C:\\" + fits, "C:\\B.REQ"}));
    EXPECT_EQ(count("DosFindClose"), 1u);
}

TEST_F(WalkTest, DirectoryPartThatDoesNotFitMatchesNothing) {
    found({"X"});
    struct Case {
        std::size_t prefixLength;  // directory part, separator included
        Names full;
    };
    // With 78, the 77 letters, the backslash and X make 79 characters, which fit. With 79 the full
    // name has 80: the search runs, but its one name is passed over.
    for (Case c : {Case{78, {std::string(77, 'D') + "\\X"}}, Case{79, {}}, Case{80, {}},
                   Case{300, {}}}) {
        SCOPED_TRACE(c.prefixLength);
        fs.calls.clear();
        const std::string pattern = std::string(c.prefixLength - 1, 'D') + "\\*";
        Collector got;
        EXPECT_EQ(forEachMatch(pattern.c_str(), collect, &got), 1);
        EXPECT_EQ(got.names, c.full);
        // A prefix of 80 or more is not searched at all.
        EXPECT_EQ(count("DosFindFirst"), c.prefixLength >= 80 ? 0u : 1u);
    }
}

TEST_F(WalkTest, AddingANameThatDoesNotFitStoresNothing) {
    // The answer is 1 although nothing was stored, so a walk using this as its callback carries on
    // with the next name.
    EXPECT_EQ(addToSendList(std::string(80, 'N').c_str(), &endpoint), 1);
    EXPECT_EQ(endpoint.sendIndex, 0u);
    EXPECT_EQ(addToSendList(std::string(79, 'N').c_str(), &endpoint), 1);
    EXPECT_EQ(endpoint.sendIndex, 1u);
    EXPECT_EQ(std::string(endpoint.sendNames[0]), std::string(79, 'N'));
}

// --------------------------------------------------------- the real search

struct RealSearch : ::testing::Test {
    std::string dir;
    std::filesystem::path before;
    std::string console;
    ZMSession s{};
    ZMEndpoint endpoint{};

    void SetUp() override {
        char templ[] = "/tmp/zarno-list-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        before = std::filesystem::current_path();
        // The tests use relative names, so the search and the files they make meet in the
        // temporary directory.
        std::filesystem::current_path(dir);
        resetLatch();
        conCapture(&console);
        initDefaults(&s);
    }
    void TearDown() override {
        fileRelease(&endpoint);
        // The capture points at a member of this fixture and must end before that string is
        // destroyed.
        conCapture(nullptr);
        std::error_code ec;
        // Leaves the temporary directory before it is removed, so that later tests do not start in
        // one that is gone. The error code forms report a failure without throwing.
        std::filesystem::current_path(before, ec);
        std::filesystem::remove_all(dir, ec);
    }
    static void put(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    int openNext() { return fileOpenNext(&endpoint, s.fileName, &s.fileSize); }
};

TEST_F(RealSearch, OneRequestFile) {
    put("00FA0001.REQ", "NODEDIFF.Z\r\n");
    put("00FA0002.REQ", "other");
    // A name that merely begins with the one asked for must not match.
    std::filesystem::create_directory("00FA0001.REQ.d");
    buildSendList(&endpoint, "00FA0001.REQ");
    EXPECT_STREQ(endpoint.sendNames[0], "00FA0001.REQ");
    EXPECT_EQ(endpoint.sendNames[1][0], '\0');
    EXPECT_EQ(endpoint.sendIndex, 0u);
    EXPECT_EQ(openNext(), 1);
    // Ten characters of text and the two line-end bytes make 12; writing in binary keeps both.
    EXPECT_EQ(s.fileSize, 12u);
    // The second call meets the end marker, whose empty name accounts for the bare "opening file"
    // line in the console text.
    EXPECT_EQ(openNext(), 0);
    EXPECT_EQ(console, "opening file 00FA0001.REQ\nopening file \nfailed to open file \n");
}

TEST_F(RealSearch, NoMatch) {
    put("00FA0002.REQ", "other");
    buildSendList(&endpoint, "00FA0001.REQ");
    EXPECT_EQ(endpoint.sendNames[0][0], '\0');
    EXPECT_EQ(openNext(), 0);
    EXPECT_EQ(console, "opening file \nfailed to open file \n");
}

// Only ordinary files are listed, never a directory that matches.
TEST_F(RealSearch, WildCardListsOrdinaryFilesOnly) {
    put("A.REQ", "a");
    put("B.REQ", "b");
    put("C.TXT", "c");
    std::filesystem::create_directory("D.REQ");
    buildSendList(&endpoint, "*.REQ");
    std::vector<std::string> names;
    for (unsigned i = 0; endpoint.sendNames[i][0]; ++i) names.push_back(endpoint.sendNames[i]);
    // The order in which a real directory gives its entries is not fixed, so the names are sorted
    // before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A.REQ", "B.REQ"}));
}

TEST_F(RealSearch, MissingDirectoryListsNothing) {
    buildSendList(&endpoint, "NOWHERE/*.REQ");
    EXPECT_EQ(endpoint.sendNames[0][0], '\0');
}

}  // namespace
