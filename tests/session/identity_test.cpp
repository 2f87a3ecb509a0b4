// SPDX-License-Identifier: MIT
// Who we are and how a binkp call is asked for: the port string's
// translation to the socket line, --address, and the password file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "session/session.h"
#include "support/temp_cwd.h"

namespace {

// One field carries both expectations: a null lineName means the string must be refused, and the
// test derives the expected true or false from it, so a row cannot promise success without naming
// its line.
struct PortCase {
    const char* label;
    const char* portString;
    const char* lineName;  // nullptr: no binkp call
};

// gtest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// PortCase; a failing row is then printed as its label.
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.label; }

class BinkpPortString : public ::testing::TestWithParam<PortCase> {};

TEST_P(BinkpPortString, IsTheSocketLineWithBinkpsPort) {
    const auto& c = GetParam();
    // The sentinel shows that a refusal leaves the output alone: "COM2" must return false with
    // line still "untouched".
    std::string line = "untouched";
    EXPECT_EQ(binkpPortString(c.portString, &line), c.lineName != nullptr);
    EXPECT_EQ(line, c.lineName ? c.lineName : "untouched");
}

// Unbracketed "2001:db8::7" holds several colons, so its last part is not taken for a port: it
// gains brackets and the default 24554. The labels become part of the test names, which gtest
// wants unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Forms, BinkpPortString,
    ::testing::Values(PortCase{"HostAlone", "binkp:bbs.example.org", "tcp:bbs.example.org:24554"},
                      PortCase{"HostAndPort", "binkp:bbs.example.org:24555", "tcp:bbs.example.org:24555"},
                      PortCase{"AnyCase", "BinKP:127.0.0.1", "tcp:127.0.0.1:24554"},
                      PortCase{"Bracketed6", "binkp:[::1]", "tcp:[::1]:24554"},
                      PortCase{"Bracketed6WithPort", "binkp:[2001:db8::7]:2000", "tcp:[2001:db8::7]:2000"},
                      PortCase{"Bare6", "binkp:2001:db8::7", "tcp:[2001:db8::7]:24554"},
                      // Left for the socket line to refuse, in words.
                      PortCase{"NoHost", "binkp:", "tcp::24554"},
                      PortCase{"BadPort", "binkp:host:0", "tcp:host:0"},
                      PortCase{"Tcp", "tcp:host", nullptr},
                      PortCase{"Device", "COM2", nullptr},
                      PortCase{"PrefixInside", "xbinkp:host", nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// Refused rows leave overBinkp at its default, since the test reads it just for good ones.
struct AddressCase {
    const char* label;
    const char* text;
    bool good;
    const char* overBinkp = "";  // as M_ADR presents it
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.label; }

class Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Address, IsTakenOrRefusedWhole) {
    const auto& c = GetParam();
    OurAddress a;
    a.zone = 9;  // a refused text leaves what stood
    EXPECT_EQ(addressText(c.text, &a), c.good);
    if (c.good) {
        // The default domain fills in for a missing one: "2:5020/999" is shown with "@fidonet",
        // while "21:1/100@fsxnet" keeps its own.
        EXPECT_EQ(addressShown(a, kDefaultDomain), c.overBinkp);
    } else {
        // Nine is neither the default zone 666 nor the 2 of "2:5020/999x", so both a reset and a
        // half-stored parse would show here.
        EXPECT_EQ(a.zone, 9u);
    }
}

// The rows sit on the limits: 65535 passes in each of the four numbers, and a net of 65536 fails.
// "05020" is read as 5020, but the ten digits of "0000005020" are refused although the value fits.
// A point of 0 disappears when shown. The domain refused as too long has 21 letters.
INSTANTIATE_TEST_SUITE_P(
    Texts, Address,
    ::testing::Values(AddressCase{"Node", "2:5020/999", true, "2:5020/999@fidonet"},
                      AddressCase{"Point", "2:5020/999.1", true, "2:5020/999.1@fidonet"},
                      AddressCase{"PointZero", "2:5020/999.0", true, "2:5020/999@fidonet"},
                      AddressCase{"Domain", "21:1/100@fsxnet", true, "21:1/100@fsxnet"},
                      AddressCase{"Top", "65535:65535/65535.65535@a-b_c.d", true,
                                  "65535:65535/65535.65535@a-b_c.d"},
                      AddressCase{"ZoneZero", "0:5020/999", false},
                      AddressCase{"Past16Bits", "2:65536/1", false},
                      AddressCase{"NoZone", "5020/999", false},
                      AddressCase{"Sign", "2:+5020/999", false},
                      AddressCase{"Trailing", "2:5020/999x", false},
                      AddressCase{"EmptyPoint", "2:5020/999.", false},
                      AddressCase{"EmptyDomain", "2:5020/999@", false},
                      AddressCase{"DomainWithABlank", "2:5020/999@fido net", false},
                      AddressCase{"DomainTooLong", "2:5020/999@abcdefghijklmnopqrstu", false},
                      AddressCase{"LeadingZeros", "0002:05020/0999", true, "2:5020/999@fidonet"},
                      AddressCase{"ManyDigits", "2:0000005020/999", false}),
    [](const auto& info) { return std::string(info.param.label); });

// A null domain argument leaves the suffix off altogether, which is the form without "@".
TEST(Address, TheDefaultIs666AndOverBinkpInFidonet) {
    EXPECT_EQ(addressShown(OurAddress{}, nullptr), "666:666/666");
    EXPECT_EQ(addressShown(OurAddress{}, kDefaultDomain), "666:666/666@fidonet");
}

// The file's content is a std::string rather than a char pointer so that a row can hold a NUL
// byte.
struct PasswordCase {
    const char* label;
    std::string bytes;     // the file
    bool taken;
    std::string password;  // taken: the password; else nothing
    const char* why = nullptr;
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.label; }

class PasswordFile : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordFile, FirstLineWithoutItsEnd) {
    const auto& c = GetParam();
    TempCwd dir;
    ASSERT_TRUE(dir.ok());
    {
        // Binary mode writes the line ends exactly as the row gives them, and the inner block
        // closes the stream, so the bytes are on disk before the file is read back.
        std::ofstream out("pw", std::ios::binary);
        out << c.bytes;
    }
    ::chmod("pw", 0600);
    std::string password = "before";
    // Starting from a non-null text makes success prove something: readPasswordFile has to set why
    // to null itself.
    const char* why = "unset";
    EXPECT_EQ(readPasswordFile("pw", &password, &why), c.taken);
    if (c.taken) {
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(why, nullptr);
    } else {
        EXPECT_EQ(password, "before");
        EXPECT_STREQ(why, c.why);
    }
}

const char* kLong = "its first line is longer than the 64 characters a password may have";

// The 64 characters are counted without the line end, so 64 letters and "\n" pass while 65 fail.
// The NUL row states its length of 5, because a string built from the bare literal would stop at
// "ab".
INSTANTIATE_TEST_SUITE_P(
    Files, PasswordFile,
    ::testing::Values(PasswordCase{"CrLf", "Sesame42\r\nsecond line\r\n", true, "Sesame42"},
                      PasswordCase{"Lf", "Sesame42\n", true, "Sesame42"},
                      PasswordCase{"NoLineEnd", "Sesame42", true, "Sesame42"},
                      PasswordCase{"BlanksKept", " two words \n", true, " two words "},
                      PasswordCase{"SixtyFour", std::string(64, 'p') + "\n", true, std::string(64, 'p')},
                      PasswordCase{"SixtyFive", std::string(65, 'p') + "\n", false, "", kLong},
                      PasswordCase{"LongWithoutLineEnd", std::string(300, 'p'), false, "", kLong},
                      PasswordCase{"Empty", "", false, "", "its first line is empty"},
                      PasswordCase{"EmptyFirstLine", "\r\nSesame42\r\n", false, "", "its first line is empty"},
                      PasswordCase{"Nul", std::string("ab\0c\n", 5), false, "", "its first line holds a NUL byte"}),
    [](const auto& info) { return std::string(info.param.label); });

// The first text is the system's own for a failed open; /dev/null exists, so it gets past that and
// is refused for its file type instead.
TEST(PasswordFileMissing, SaysTheSystemsWords) {
    std::string password;
    const char* why = nullptr;
    EXPECT_FALSE(readPasswordFile("/nonexistent/pw", &password, &why));
    EXPECT_STREQ(why, "No such file or directory");
    EXPECT_FALSE(readPasswordFile("/dev/null", &password, &why));
    EXPECT_STREQ(why, "not a regular file");
}

}  // namespace
