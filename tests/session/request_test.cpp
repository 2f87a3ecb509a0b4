// The operator dialogue: answers read from a stream, the request file written
// in a fresh directory and compared byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "session/session.h"
#include "support/scripted_platform.h"
#include "support/temp_cwd.h"
#include "support/typed_input.h"

namespace {

struct RequestTest : ::testing::Test {
    TempCwd dir;
    ScriptedScope scope;
    TypedInput input;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        resetSession();
    }
    void TearDown() override { resetSession(); }

    // Runs the dialogue on the given typed text.
    void answer(const std::string& typed) {
        ASSERT_TRUE(input.type(typed));
        collectRequest();
    }
    // What the dialogue left unread.
    std::string unread() {
        std::string rest;
        int c;
        while ((c = std::fgetc(input.stream())) != EOF) rest += static_cast<char>(c);
        return rest;
    }
    static bool exists(const std::string& name) {
        struct stat st{};
        return ::stat(name.c_str(), &st) == 0;
    }
    static std::string contents(const std::string& name) {
        std::ifstream f(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

struct NameCase {
    const char* net;
    const char* node;
    std::int32_t destNet, destNode;
    const char* requestName;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.requestName; }

class RequestNameTest : public RequestTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RequestNameTest, NameIsNetAndNodeInHex) {
    const auto& nc = GetParam();
    answer(std::string(nc.net) + "\n" + nc.node + "\n5551234\nNODELIST.ZIP\n\n");
    EXPECT_EQ(destNet, nc.destNet);
    EXPECT_EQ(destNode, nc.destNode);
    EXPECT_STREQ(requestName, nc.requestName);
    EXPECT_EQ(contents(nc.requestName), "NODELIST.ZIP\r\n");
    EXPECT_EQ(scope.console, kPrompts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestNameTest,
    ::testing::Values(NameCase{"250", "1", 250, 1, "00FA0001.REQ"},
                      NameCase{"65535", "65535", 65535, 65535, "FFFFFFFF.REQ"},
                      NameCase{"-1", "1", -1, 1, "FFFFFFFF0001.REQ"},
                      NameCase{"70000", "1", 70000, 1, "111700001.REQ"},
                      NameCase{"0", "0", 0, 0, "00000000.REQ"},
                      NameCase{"-2147483648", "-1", INT32_MIN, -1, "80000000FFFFFFFF.REQ"},
                      NameCase{"10", "4096", 10, 4096, "000A1000.REQ"}),
    [](const auto& info) {
        std::string n = info.param.requestName;
        return n.substr(0, n.find('.'));
    });

TEST_F(RequestTest, LeadingBlanksStayTrailingBlanksGoAndTheEmptyLineEnds) {
    answer("250\n1\n5551234\nFILES  \n  NEWS.ZIP  \n\nAFTER.ZIP\n");
    const std::string expected = "FILES\r\n  NEWS.ZIP\r\n";
    ASSERT_EQ(expected.size(), 19u);
    EXPECT_EQ(contents("00FA0001.REQ"), expected);
    EXPECT_EQ(unread(), "AFTER.ZIP\n");
    EXPECT_EQ(scope.console, kPrompts);
    EXPECT_STREQ(phoneNumber, "5551234");
    EXPECT_EQ(errorPending, 0u);
}

struct BodyCase {
    const char* label;
    std::string lines;     // typed after the telephone-number line
    std::string expected;  // the request file
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.label; }

class RequestBodyTest : public RequestTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(RequestBodyTest, WritesTheTrimmedLines) {
    const auto& bc = GetParam();
    answer("250\n1\n5551234\n" + bc.lines);
    EXPECT_EQ(contents("00FA0001.REQ"), bc.expected);
    EXPECT_EQ(scope.console, kPrompts);
}

const std::string k198(198, 'a');
const std::string k199(199, 'b');
const std::string k450(450, 'c');

INSTANTIATE_TEST_SUITE_P(
    Lines, RequestBodyTest,
    ::testing::Values(
        BodyCase{"EmptyFirstLine", "\nFILES\n", ""},
        BodyCase{"BlanksOnlyFirstLine", "     \nFILES\n", ""},
        BodyCase{"TabIsKept", "FILES\t\n\n", "FILES\t\r\n"},
        BodyCase{"BlanksAfterATabGoTheTabStays", "FILES \t  \n\n", "FILES \t\r\n"},
        BodyCase{"CarriageReturnIsKept", "FILES\r\n\n", "FILES\r\r\n"},
        BodyCase{"TabOnlyLineIsNotEmpty", "\t\nNEXT\n\n", "\t\r\nNEXT\r\n"},
        BodyCase{"EndOfInputEndsTheList", "A\nB\n", "A\r\nB\r\n"},
        BodyCase{"LastLineWithoutLineFeed", "A\nB", "A\r\nB\r\n"},
        BodyCase{"WordsInALineStayTogether", "NEWS.ZIP !secret\n\n", "NEWS.ZIP !secret\r\n"},
        BodyCase{"LongestWholeLine", k198 + "\nNEXT\n\n", k198 + "\r\nNEXT\r\n"},
        // 199 characters fill the buffer; the line feed comes as a piece of its
        // own, which is empty and ends the list.
        BodyCase{"LineFeedAsItsOwnPiece", k199 + "\nNEXT\n\n", k199 + "\r\n"},
        BodyCase{"LongLineInPieces", k450 + "\n\n",
                 std::string(199, 'c') + "\r\n" + std::string(199, 'c') + "\r\n" +
                     std::string(52, 'c') + "\r\n"},
        // Each piece is trimmed on its own.
        BodyCase{"EachPieceTrimmed", std::string(190, 'd') + std::string(9, ' ') + "eee  \n\n",
                 std::string(190, 'd') + "\r\neee\r\n"},
        BodyCase{"BlankPieceEndsTheList", k199 + "          \nNEXT\n\n", k199 + "\r\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RequestTest, RestOfThePhoneLineIsDiscarded) {
    answer("250\n1\n5551234 extra words\nFILES\n\n");
    EXPECT_STREQ(phoneNumber, "5551234");
    EXPECT_EQ(contents("00FA0001.REQ"), "FILES\r\n");
}

TEST_F(RequestTest, AnswersOnOneLine) {
    answer("250 1 5551234\nFILES\n\n");
    EXPECT_EQ(destNet, 250);
    EXPECT_EQ(destNode, 1);
    EXPECT_STREQ(phoneNumber, "5551234");
    EXPECT_EQ(contents("00FA0001.REQ"), "FILES\r\n");
    EXPECT_EQ(scope.console, kPrompts);  // every prompt, answered or not
}

TEST_F(RequestTest, BlankLinesAndBlanksBeforeTheNumbersAreSkipped) {
    answer("\n\n  250\n\n\t1\n\n   5551234\nFILES\n\n");
    EXPECT_EQ(destNet, 250);
    EXPECT_EQ(destNode, 1);
    EXPECT_STREQ(phoneNumber, "5551234");
    EXPECT_EQ(contents("00FA0001.REQ"), "FILES\r\n");
}

struct EndCase {
    const char* label;
    std::string typed;
    std::int32_t net, node;
    const char* phone;
    const char* requestName;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class EndOfInputTest : public RequestTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndOfInputTest, EveryPromptIsStillShownAndAnEmptyRequestWritten) {
    const auto& ec = GetParam();
    answer(ec.typed);
    EXPECT_EQ(scope.console, kPrompts);
    EXPECT_EQ(destNet, ec.net);
    EXPECT_EQ(destNode, ec.node);
    EXPECT_STREQ(phoneNumber, ec.phone);
    EXPECT_STREQ(requestName, ec.requestName);
    ASSERT_TRUE(exists(ec.requestName));
    EXPECT_EQ(contents(ec.requestName), "");
    EXPECT_EQ(errorPending, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, EndOfInputTest,
    ::testing::Values(EndCase{"AtNet", "", 0, 0, "", "00000000.REQ"},
                      EndCase{"AtNode", "250\n", 250, 0, "", "00FA0000.REQ"},
                      EndCase{"AtPhone", "250\n1\n", 250, 1, "", "00FA0001.REQ"},
                      EndCase{"RightAfterThePhone", "250\n1\n5551234", 250, 1, "5551234",
                              "00FA0001.REQ"},
                      EndCase{"AtFirstFileName", "250\n1\n5551234\n", 250, 1, "5551234",
                              "00FA0001.REQ"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RequestTest, NetThatDoesNotParseLeavesItsTextForTheNextReads) {
    // "abc" is neither a net nor a node; it stays in the input and becomes the
    // telephone number, and the lines after it are file names.
    answer("abc\n1\n555\n");
    EXPECT_EQ(destNet, 0);
    EXPECT_EQ(destNode, 0);
    EXPECT_STREQ(phoneNumber, "abc");
    EXPECT_STREQ(requestName, "00000000.REQ");
    EXPECT_EQ(contents("00000000.REQ"), "1\r\n555\r\n");
    EXPECT_EQ(scope.console, kPrompts);
}

TEST_F(RequestTest, NodeThatDoesNotParse) {
    answer("250\nxyz 5551234\nFILES\n\n");
    EXPECT_EQ(destNet, 250);
    EXPECT_EQ(destNode, 0);
    EXPECT_STREQ(phoneNumber, "xyz");  // the rest of its line is discarded
    EXPECT_EQ(contents("00FA0000.REQ"), "FILES\r\n");
}

TEST_F(RequestTest, NumberFollowedByLettersStopsAtTheLetters) {
    answer("250net\n1\nFILES\n\n");
    EXPECT_EQ(destNet, 250);
    EXPECT_EQ(destNode, 0);  // "net" is not a number
    EXPECT_STREQ(phoneNumber, "net");
    EXPECT_EQ(contents("00FA0000.REQ"), "1\r\nFILES\r\n");
}

TEST_F(RequestTest, PhoneNumberKeepsAtMost49Characters) {
    std::string longNumber = std::string(49, '5') + "12345678901";
    answer("250\n1\n" + longNumber + " tail\nFILES\n\n");
    EXPECT_STREQ(phoneNumber, std::string(49, '5').c_str());
    EXPECT_EQ(contents("00FA0001.REQ"), "FILES\r\n");  // the cut-off digits are not a file name
    EXPECT_EQ(scope.console, kPrompts);
}

TEST_F(RequestTest, PhoneNumberOfExactly49Characters) {
    std::string number(49, '7');
    answer("250\n1\n" + number + "\nFILES\n\n");
    EXPECT_EQ(phoneNumber, number);
    EXPECT_EQ(contents("00FA0001.REQ"), "FILES\r\n");
}

TEST_F(RequestTest, ExistingRequestFileIsReplaced) {
    {
        std::ofstream old("00FA0001.REQ", std::ios::binary);
        old << "OLD CONTENT THAT IS LONGER\r\n";
    }
    answer("250\n1\n5551234\nNEW\n\n");
    EXPECT_EQ(contents("00FA0001.REQ"), "NEW\r\n");
}

// What a directory holds besides the request file: nothing is left over from
// writing it.
std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("."))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(RequestTest, RequestFileIsAnOrdinaryFileAndNothingIsLeftBeside) {
    const mode_t mask = ::umask(022);
    answer("250\n1\n5551234\nFILES\n\n");
    ::umask(mask);
    struct stat st{};
    ASSERT_EQ(::lstat("00FA0001.REQ", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(entries(), std::vector<std::string>{"00FA0001.REQ"});
    EXPECT_TRUE(requestWritten);
}

// Something that is not a file stands at the request file's name, planted
// perhaps by another user of a shared directory: it is replaced itself, and
// what it leads to is neither followed nor touched.
struct PlantedCase {
    const char* label;
    const char* kind;  // as the console names it
    void (*plant)();
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.label; }

class PlantedNameTest : public RequestTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedNameTest, IsReplacedAndNeverFollowed) {
    const auto& pc = GetParam();
    {
        std::ofstream victim("victim", std::ios::binary);
        victim << "the caller's own file\n";
    }
    ::chmod("victim", 0600);
    pc.plant();
    answer("250\n1\n5551234\nFILES\n\n");
    EXPECT_EQ(scope.console, kPrompts + "replacing " + pc.kind +
                                 " 00FA0001.REQ with the request file\n");
    struct stat st{};
    ASSERT_EQ(::lstat("00FA0001.REQ", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(contents("00FA0001.REQ"), "FILES\r\n");
    EXPECT_EQ(contents("victim"), "the caller's own file\n");
    EXPECT_FALSE(exists("nowhere"));  // a dangling link's target is not made
    EXPECT_TRUE(requestWritten);
    auto names = entries();
    EXPECT_EQ(names, (std::vector<std::string>{"00FA0001.REQ", "victim"}));
}

INSTANTIATE_TEST_SUITE_P(
    Planted, PlantedNameTest,
    ::testing::Values(
        PlantedCase{"LinkToAFile", "symbolic link", [] { ::symlink("victim", "00FA0001.REQ"); }},
        PlantedCase{"DanglingLink", "symbolic link",
                    [] { ::symlink("nowhere", "00FA0001.REQ"); }},
        PlantedCase{"NamedPipe", "named pipe", [] { ::mkfifo("00FA0001.REQ", 0666); }}),
    [](const auto& info) { return std::string(info.param.label); });

// The disk takes only the first bytes of the request (a file size limit
// stands in for a full disk): the operator is told, the part written is
// removed, the request file that was there before stays as it was, and none
// is sent.
TEST_F(RequestTest, RequestThatCannotBeWrittenWholeIsReportedAndRemoved) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "an older request file" : "no file before");
        if (before) {
            std::ofstream old("00FA0001.REQ", std::ios::binary);
            old << "OLD\r\n";
        }
        scope.console.clear();
        ASSERT_TRUE(input.type("250\n1\n5551234\nFIRST.ZIP\nSECOND.ZIP\n\n"));
        struct rlimit was{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
        auto ignored = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = was;
        small.rlim_cur = 10;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        collectRequest();
        ::setrlimit(RLIMIT_FSIZE, &was);
        std::signal(SIGXFSZ, ignored);

        EXPECT_EQ(scope.console, kPrompts + "failed to write request file 00FA0001.REQ: " +
                                     std::strerror(EFBIG) + "\n");
        EXPECT_FALSE(requestWritten);
        EXPECT_EQ(errorPending, 0u);
        if (before) {
            EXPECT_EQ(contents("00FA0001.REQ"), "OLD\r\n");
            EXPECT_EQ(entries(), std::vector<std::string>{"00FA0001.REQ"});
        } else {
            EXPECT_TRUE(entries().empty());
        }
    }
}

// The request file cannot be created: a directory stands in its place, or the
// current directory takes no new files (read-only, or not ours to write).
// The operator is told the name and the reason; the dialogue ends there and
// the call goes on.
TEST_F(RequestTest, RequestFileThatCannotBeCreatedIsReportedAndTheCallGoesOn) {
    for (bool unwritable : {false, true}) {
        SCOPED_TRACE(unwritable ? "directory not writable" : "a directory in its place");
        const std::string here = unwritable ? "ro" : ".";
        if (unwritable) {
            ASSERT_EQ(::mkdir("ro", 0555), 0);
            // The superuser writes where the mode says no; a read-only
            // filesystem stops it too.
            if (::geteuid() == 0 && ::mount("zarno-test", "ro", "tmpfs", MS_RDONLY, nullptr) != 0)
                GTEST_SKIP() << "cannot make a directory that root cannot write";
            ASSERT_EQ(::chdir("ro"), 0);
        } else {
            ASSERT_EQ(::mkdir("00FA0001.REQ", 0755), 0);
        }
        int probe = ::open("00FA0001.REQ", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int reason = errno;
        ASSERT_LT(probe, 0);
        scope.console.clear();
        answer("250\n1\n5551234 rest\nFILES\n\n");
        EXPECT_EQ(scope.console, std::string(kPrompts) + "failed to create request file 00FA0001.REQ: " +
                                     std::strerror(reason) + "\n");
        EXPECT_EQ(errorPending, 0u);
        EXPECT_EQ(destNet, 250);
        EXPECT_EQ(destNode, 1);
        EXPECT_STREQ(phoneNumber, "5551234");
        EXPECT_STREQ(requestName, "00FA0001.REQ");
        EXPECT_EQ(unread(), " rest\nFILES\n\n");  // not even the rest of the phone line
        if (unwritable) {
            ASSERT_EQ(::chdir(".."), 0);
            if (::geteuid() == 0) ::umount2("ro", MNT_DETACH);
        }
    }
}

TEST_F(RequestTest, StripHelpers) {
    struct Case {
        const char* in;
        const char* newline;  // after stripNewline
        const char* spaces;   // after stripTrailingSpaces of the original
    } cases[] = {
        {"", "", ""},
        {"\n", "", "\n"},
        {"a\n\n", "a\n", "a\n\n"},
        {"a  \n", "a  ", "a  \n"},
        {"   ", "   ", ""},
        {"  a b  ", "  a b  ", "  a b"},
        {"a\t ", "a\t ", "a\t"},
        {"a \r", "a \r", "a \r"},
    };
    for (auto& c : cases) {
        char a[32], b[32];
        std::snprintf(a, sizeof a, "%s", c.in);
        std::snprintf(b, sizeof b, "%s", c.in);
        EXPECT_EQ(stripNewline(a), a);
        EXPECT_STREQ(a, c.newline) << '"' << c.in << '"';
        EXPECT_EQ(stripTrailingSpaces(b), b);
        EXPECT_STREQ(b, c.spaces) << '"' << c.in << '"';
    }
}

}  // namespace
