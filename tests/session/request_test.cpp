// SPDX-License-Identifier: MIT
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
#include <utility>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "session/session.h"
#include "support/scripted_platform.h"
#include "support/temp_cwd.h"
#include "support/typed_input.h"

namespace {

// What a directory holds besides the request file: nothing is left over from
// writing it.
std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("."))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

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
    static std::string latched() { return errorPending ? std::string(errorText) : std::string(); }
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
                      NameCase{"0", "0", 0, 0, "00000000.REQ"},
                      NameCase{"10", "4096", 10, 4096, "000A1000.REQ"},
                      NameCase{"000250", "00001", 250, 1, "00FA0001.REQ"}),
    [](const auto& info) { return std::string(info.param.net) + "_" + info.param.node; });

TEST_F(RequestTest, BlanksAroundGoAndTheEmptyLineEnds) {
    answer("250\n1\n5551234\nFILES  \n  NEWS.ZIP  \n\nAFTER.ZIP\n");
    EXPECT_EQ(contents("00FA0001.REQ"), "FILES\r\nNEWS.ZIP\r\n");
    EXPECT_EQ(unread(), "AFTER.ZIP\n");
    EXPECT_EQ(scope.console, kPrompts);
    EXPECT_STREQ(phoneNumber, "5551234");
    EXPECT_EQ(errorPending, 0u);
}

// Names as WaZOO has them: a name, and after one blank each a password and
// an update time. Any other line gets the question again, after a line that
// says why, and the names before it stay.
struct BodyCase {
    BodyCase(const char* l, std::string typed, std::string file, std::string console = "")
        : label(l), lines(std::move(typed)), expected(std::move(file)), said(std::move(console)) {}
    const char* label;
    std::string lines;     // typed after the telephone-number line
    std::string expected;  // the request file
    std::string said;      // the console after the questions, if anything
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.label; }

class RequestBodyTest : public RequestTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(RequestBodyTest, WritesTheNamesAndAsksAgainForTheRest) {
    const auto& bc = GetParam();
    answer("250\n1\n5551234\n" + bc.lines);
    EXPECT_EQ(contents("00FA0001.REQ"), bc.expected);
    EXPECT_EQ(scope.console, kPrompts + bc.said);
    EXPECT_EQ(errorPending, 0u);
}

const std::string k198(198, 'a');
const std::string k199(199, 'b');
const std::string k450(450, 'c');
const std::string kQuestion = "enter filenames that you want, blank line to end\n";
const std::string kControl =
    "a name holds no control characters (a tab, DEL and the like)\n" + kQuestion;
const std::string kBlank =
    "a name holds no blanks; after it, one blank each, may come only !password and +TIME\n" +
    kQuestion;

INSTANTIATE_TEST_SUITE_P(
    Lines, RequestBodyTest,
    ::testing::Values(
        BodyCase{"EmptyFirstLine", "\nFILES\n", ""},
        BodyCase{"BlanksOnlyFirstLine", "     \nFILES\n", ""},
        BodyCase{"TabsAroundGo", "\tFILES \t\n \t NEWS\t\n\n", "FILES\r\nNEWS\r\n"},
        BodyCase{"TabOnlyLineIsEmpty", "\t\nNEXT\n\n", ""},
        BodyCase{"InnerTabAskedAgain", "A\tB\nFILES\n\n", "FILES\r\n", kControl},
        BodyCase{"CarriageReturnAskedAgain", "FILES\r\nFILES\n\n", "FILES\r\n", kControl},
        BodyCase{"EscapeAskedAgain", "X\x1b[2J\nFILES\n\n", "FILES\r\n", kControl},
        BodyCase{"DelAloneAskedAgain", "FI\x7fLES\nFILES\n\n", "FILES\r\n", kControl},
        BodyCase{"NulAskedAgain", std::string("FI\0LES\nFILES\n\n", 14), "FILES\r\n", kControl},
        BodyCase{"HighBytesAreAName", "CAF\xe9.ZIP\n\n", "CAF\xe9.ZIP\r\n"},
        BodyCase{"InnerBlankAskedAgain", "NEWS ZIP\nNEWS.ZIP\n\n", "NEWS.ZIP\r\n", kBlank},
        BodyCase{"TwoBlanksBeforeAFieldAskedAgain", "NEWS.ZIP  !secret\n\n", "", kBlank},
        BodyCase{"Password", "NEWS.ZIP !secret\n\n", "NEWS.ZIP !secret\r\n"},
        BodyCase{"PasswordAsTyped", "NEWS.ZIP !Se!c+r3t\n\n", "NEWS.ZIP !Se!c+r3t\r\n"},
        BodyCase{"UpdateTime", "NODELIST.* +1700000000\n\n", "NODELIST.* +1700000000\r\n"},
        BodyCase{"BothFields", "  A.ZIP !pw +1700000000 \n\n", "A.ZIP !pw +1700000000\r\n"},
        BodyCase{"BothFieldsTheOtherWay", "A.ZIP +17 !pw\n\n", "A.ZIP +17 !pw\r\n"},
        BodyCase{"PasswordTwiceAskedAgain", "A.ZIP !a !b\nB\n\n", "B\r\n", kBlank},
        BodyCase{"EmptyPasswordAskedAgain", "A.ZIP !\nB\n\n", "B\r\n",
                 "!password needs the password after the !\n" + kQuestion},
        BodyCase{"TimeNotDigitsAskedAgain", "A.ZIP +soon\nB\n\n", "B\r\n",
                 "+TIME is the time of the copy held, in seconds since 1970: digits only\n" +
                     kQuestion},
        BodyCase{"TabBeforeAFieldAskedAgain", "A.ZIP\t!pw\nB\n\n", "B\r\n", kControl},
        BodyCase{"NamesBeforeABadLineStay", "A\nB C\nD\n\n", "A\r\nD\r\n", kBlank},
        BodyCase{"EndOfInputEndsTheList", "A\nB\n", "A\r\nB\r\n"},
        BodyCase{"LastLineWithoutLineFeed", "A\nB", "A\r\nB\r\n"},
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

// "5551234 extra" would dial 5551234 and lose what followed: a telephone
// number is one word, and a line with more after it is asked for again.
TEST_F(RequestTest, MoreAfterThePhoneNumberIsAskedAgain) {
    answer("250\n1\n555 1234\n5551234 extra words\n5551234\nFILES\n\n");
    EXPECT_STREQ(phoneNumber, "5551234");
    EXPECT_EQ(contents("00FA0001.REQ"), "FILES\r\n");
    EXPECT_EQ(scope.console, "enter destination net\nenter destination node\n"
                             "enter destination phone number\n"
                             "type the telephone number without blanks\n"
                             "enter destination phone number\n"
                             "type the telephone number without blanks\n"
                             "enter destination phone number\n"
                             "enter filenames that you want, blank line to end\n");
}

// Blanks after an answer end its line with it: the next question is asked
// once, and the file names start on the next line.
TEST_F(RequestTest, BlanksAfterTheLastAnswerEndItsLine) {
    answer("250 \n1\t\n5551234   \nFILES\n\n");
    EXPECT_STREQ(phoneNumber, "5551234");
    EXPECT_EQ(contents("00FA0001.REQ"), "FILES\r\n");
    EXPECT_EQ(scope.console, kPrompts);
}

// Enter alone is no answer: the question comes again, so that the operator
// sees what is still wanted.
TEST_F(RequestTest, EmptyAnswerGetsTheQuestionAgain) {
    answer("\n250\n  \n1\n\n5551234\nFILES\n\n");
    EXPECT_EQ(destNet, 250);
    EXPECT_EQ(destNode, 1);
    EXPECT_STREQ(phoneNumber, "5551234");
    EXPECT_EQ(scope.console, "enter destination net\nenter destination net\n"
                             "enter destination node\nenter destination node\n"
                             "enter destination phone number\nenter destination phone number\n"
                             "enter filenames that you want, blank line to end\n");
}

// The names asked for, as the summary lists what did not come: the first
// word of each line (a password or an update time may follow it).
TEST_F(RequestTest, RequestedNamesAreTheFirstWordOfEachLine) {
    answer("250 1 5551234\nFILES\n  NODELIST.ZIP !secret\n*.TXT +1700000000\n\n");
    EXPECT_EQ(requestedNames, (std::vector<std::string>{"FILES", "NODELIST.ZIP", "*.TXT"}));
}

// Over IP nothing is dialled: the telephone number is not asked, and the
// rest of the node's line is what the file names follow.
TEST_F(RequestTest, OverIpTheTelephoneNumberIsNotAsked) {
    comOpen(&comPort, "tcp:bbs.example.org");
    ASSERT_EQ(errorPending, 0);
    ASSERT_TRUE(comOverIp(&comPort));
    scope.console.clear();
    answer("250\n1 more\n5551234\nFILES\n\n");
    EXPECT_EQ(scope.console,
              "enter destination net\nenter destination node\n"
              "enter filenames that you want, blank line to end\n");
    EXPECT_EQ(phoneNumber[0], '\0');
    EXPECT_EQ(contents("00FA0001.REQ"), "5551234\r\nFILES\r\n");
}

// Over IP with the destination and the names given by option, there is
// nothing to ask: the input is not read at all.
TEST_F(RequestTest, OverIpWithEveryAnswerGivenNothingIsRead) {
    comOpen(&comPort, "tcp:bbs.example.org");
    ASSERT_EQ(errorPending, 0);
    scope.console.clear();
    given.destination = true;
    given.net = 250;
    given.node = 1;
    given.files = {"FILES", "NODELIST.ZIP !pw"};
    answer("2\n3\nTYPED\n\n");
    EXPECT_EQ(scope.console, "");
    EXPECT_EQ(std::ftell(input.stream()), 0) << "the input was read";
    EXPECT_EQ(contents("00FA0001.REQ"), "FILES\r\nNODELIST.ZIP !pw\r\n");
    EXPECT_EQ(requestedNames, (std::vector<std::string>{"FILES", "NODELIST.ZIP"}));
    EXPECT_EQ(errorPending, 0u);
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

// The input ends before the three questions are answered: there is no one
// to call. The run ends with a latched line, no request file is made, and
// (see the session's tests) nothing is dialled.
struct UnansweredCase {
    const char* label;
    std::string typed;
    std::string console;
    const char* question;  // as the latched line names it
};

void PrintTo(const UnansweredCase& c, std::ostream* os) { *os << c.label; }

class UnansweredTest : public RequestTest, public ::testing::WithParamInterface<UnansweredCase> {};

const std::string kNetQ = "enter destination net\n";
const std::string kNodeQ = "enter destination node\n";
const std::string kPhoneQ = "enter destination phone number\n";
const std::string kFilesQ = "enter filenames that you want, blank line to end\n";
const std::string kNetRule = "the net number is a whole number from 0 to 65535\n";
const std::string kNodeRule = "the node number is a whole number from 0 to 65535\n";
const std::string kPhoneRule =
    "the telephone number is 1 to 46 printable characters without blanks\n";
const std::string kNoBlanks = "type the telephone number without blanks\n";

TEST_P(UnansweredTest, EndsTheRunWithNoRequest) {
    const auto& c = GetParam();
    answer(c.typed);
    EXPECT_EQ(scope.console, c.console);
    EXPECT_EQ(latched(), std::string("QZR004 Input ended before the ") + c.question +
                             " was answered\n");
    EXPECT_FALSE(requestWritten);
    EXPECT_TRUE(entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Questions, UnansweredTest,
    ::testing::Values(
        UnansweredCase{"AtNet", "", kNetQ, "destination net"},
        // Each empty answer gets the question again.
        UnansweredCase{"BlankLinesOnly", "\n  \n\n", kNetQ + kNetQ + kNetQ + kNetQ,
                       "destination net"},
        UnansweredCase{"AtNode", "250\n", kNetQ + kNodeQ, "destination node"},
        UnansweredCase{"AtPhone", "250\n1\n", kNetQ + kNodeQ + kPhoneQ,
                       "destination phone number"},
        UnansweredCase{"AfterAWrongNet", "abc\n", kNetQ + kNetRule + kNetQ, "destination net"},
        UnansweredCase{"AfterAWrongNumber", "250 1 " + std::string(47, '5') + "\n",
                       kNetQ + kNodeQ + kPhoneQ + kPhoneRule + kPhoneQ,
                       "destination phone number"}),
    [](const auto& info) { return std::string(info.param.label); });

struct EndCase {
    const char* label;
    std::string typed;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class EndOfInputTest : public RequestTest, public ::testing::WithParamInterface<EndCase> {};

// Once the three answers are in, the end of input ends the list of names.
TEST_P(EndOfInputTest, AfterTheAnswersGivesAnEmptyRequest) {
    answer(GetParam().typed);
    EXPECT_EQ(scope.console, kPrompts);
    EXPECT_STREQ(phoneNumber, "5551234");
    EXPECT_STREQ(requestName, "00FA0001.REQ");
    ASSERT_TRUE(exists("00FA0001.REQ"));
    EXPECT_EQ(contents("00FA0001.REQ"), "");
    EXPECT_EQ(errorPending, 0u);
}

INSTANTIATE_TEST_SUITE_P(Prompts, EndOfInputTest,
                         ::testing::Values(EndCase{"RightAfterThePhone", "250\n1\n5551234"},
                                           EndCase{"AtFirstFileName", "250\n1\n5551234\n"}),
                         [](const auto& info) { return std::string(info.param.label); });

// An answer that is not what was asked is asked for again, after one line
// that says what is allowed; what was typed after it on its line goes with
// it. The answers that follow are taken as usual.
struct AgainCase {
    const char* label;
    std::string typed;
    std::string console;  // up to the question for the file names
    std::int32_t net, node;
    const char* phone;
    const char* requestLines;
};

void PrintTo(const AgainCase& c, std::ostream* os) { *os << c.label; }

class AskedAgainTest : public RequestTest, public ::testing::WithParamInterface<AgainCase> {};

TEST_P(AskedAgainTest, UntilTheAnswerIsGood) {
    const auto& c = GetParam();
    answer(c.typed);
    EXPECT_EQ(scope.console, c.console + kFilesQ);
    EXPECT_EQ(destNet, c.net);
    EXPECT_EQ(destNode, c.node);
    EXPECT_STREQ(phoneNumber, c.phone);
    EXPECT_EQ(contents(requestName), c.requestLines);
    EXPECT_EQ(errorPending, 0u);
}

const std::string k46(46, '5');

INSTANTIATE_TEST_SUITE_P(
    Answers, AskedAgainTest,
    ::testing::Values(
        AgainCase{"Letters", "abc\n250\n1\n5551234\nF\n\n",
                  kNetQ + kNetRule + kNetQ + kNodeQ + kPhoneQ, 250, 1, "5551234", "F\r\n"},
        AgainCase{"Negative", "-1\n250\n1\n5551234\nF\n\n",
                  kNetQ + kNetRule + kNetQ + kNodeQ + kPhoneQ, 250, 1, "5551234", "F\r\n"},
        AgainCase{"AboveSixteenBits", "65536\n70000\n2\n3\n5551234\n\n",
                  kNetQ + kNetRule + kNetQ + kNetRule + kNetQ + kNodeQ + kPhoneQ, 2, 3,
                  "5551234", ""},
        AgainCase{"ManyDigits", "99999999999999999999999\n250\n1\n5551234\n\n",
                  kNetQ + kNetRule + kNetQ + kNodeQ + kPhoneQ, 250, 1, "5551234", ""},
        AgainCase{"DigitsThenLetters", "250net\n250\n1\n5551234\n\n",
                  kNetQ + kNetRule + kNetQ + kNodeQ + kPhoneQ, 250, 1, "5551234", ""},
        AgainCase{"PlusSign", "+250\n250\n1\n5551234\n\n",
                  kNetQ + kNetRule + kNetQ + kNodeQ + kPhoneQ, 250, 1, "5551234", ""},
        // The answers typed after a wrong one on its line are not taken.
        AgainCase{"RestOfTheLineGoesWithIt", "abc 1 5551234\n250 1 5551234\nF\n\n",
                  kNetQ + kNetRule + kNetQ + kNodeQ + kPhoneQ, 250, 1, "5551234", "F\r\n"},
        AgainCase{"Node", "250\nxyz 5551234\n1\n5551234\nF\n\n",
                  kNetQ + kNodeQ + kNodeRule + kNodeQ + kPhoneQ, 250, 1, "5551234", "F\r\n"},
        AgainCase{"PhoneWithABlank", "250 1\n555 1234\n5551234\n\n",
                  kNetQ + kNodeQ + kPhoneQ + kNoBlanks + kPhoneQ, 250, 1, "5551234", ""},
        AgainCase{"PhoneWithAControlCharacter", "250 1\n555\x01" "1234\n5551234\n\n",
                  kNetQ + kNodeQ + kPhoneQ + kPhoneRule + kPhoneQ, 250, 1, "5551234", ""},
        AgainCase{"PhoneWithAnEightBitCharacter", "250 1\n555\xe9\n5551234\n\n",
                  kNetQ + kNodeQ + kPhoneQ + kPhoneRule + kPhoneQ, 250, 1, "5551234", ""},
        AgainCase{"PhoneTooLongToDial", "250 1\n" + k46 + "5\n" + k46 + "\n\n",
                  kNetQ + kNodeQ + kPhoneQ + kPhoneRule + kPhoneQ, 250, 1, k46.c_str(), ""},
        AgainCase{"PhoneFarTooLong", "250 1\n" + std::string(300, '7') + "\n5551234\n\n",
                  kNetQ + kNodeQ + kPhoneQ + kPhoneRule + kPhoneQ, 250, 1, "5551234", ""},
        AgainCase{"PhoneFarTooLongWithMore", "250 1\n" + std::string(300, '7') + " F\n5551234\n\n",
                  kNetQ + kNodeQ + kPhoneQ + kNoBlanks + kPhoneQ, 250, 1, "5551234", ""},
        // What a dial string takes, in either case.
        AgainCase{"DialCharacters", "250 1 *70,9W5551234;\n\n", kNetQ + kNodeQ + kPhoneQ, 250,
                  1, "*70,9W5551234;", ""},
        AgainCase{"DialCharactersLowerCase", "250 1 p9w#5551234!@tr\n\n",
                  kNetQ + kNodeQ + kPhoneQ, 250, 1, "p9w#5551234!@tr", ""},
        // Punctuation a modem ignores, and what virtual modems dial, as typed.
        AgainCase{"Dashes", "250 1 555-1234\n\n", kNetQ + kNodeQ + kPhoneQ, 250, 1,
                  "555-1234", ""},
        AgainCase{"Parentheses", "250 1 (555)1234\n\n", kNetQ + kNodeQ + kPhoneQ, 250, 1,
                  "(555)1234", ""},
        AgainCase{"HostAndPort", "250 1 bbs.example.org:2323\n\n", kNetQ + kNodeQ + kPhoneQ,
                  250, 1, "bbs.example.org:2323", ""},
        AgainCase{"AddressAndPort", "250 1 192.168.1.5:23\n\n", kNetQ + kNodeQ + kPhoneQ, 250,
                  1, "192.168.1.5:23", ""},
        AgainCase{"Quoted", "250 1 \"host:port\"\n\n", kNetQ + kNodeQ + kPhoneQ, 250, 1,
                  "\"host:port\"", ""},
        AgainCase{"LargestNumbers", "65535 65535 1\n\n", kNetQ + kNodeQ + kPhoneQ, 65535,
                  65535, "1", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RequestTest, ExistingRequestFileIsReplaced) {
    {
        std::ofstream old("00FA0001.REQ", std::ios::binary);
        old << "OLD CONTENT THAT IS LONGER\r\n";
    }
    answer("250\n1\n5551234\nNEW\n\n");
    EXPECT_EQ(contents("00FA0001.REQ"), "NEW\r\n");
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
        answer("250\n1\n5551234\nFILES\n\n");
        EXPECT_EQ(scope.console, std::string(kPrompts) + "failed to create request file 00FA0001.REQ: " +
                                     std::strerror(reason) + "\n");
        EXPECT_EQ(errorPending, 0u);
        EXPECT_EQ(destNet, 250);
        EXPECT_EQ(destNode, 1);
        EXPECT_STREQ(phoneNumber, "5551234");
        EXPECT_STREQ(requestName, "00FA0001.REQ");
        // Not one name is read.
        EXPECT_EQ(unread(), "FILES\n\n");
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
