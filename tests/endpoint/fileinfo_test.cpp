// SPDX-License-Identifier: MIT
// The fields taken from an offer's information string: each one only when it
// is there and well formed, since senders stop after any field.
#include <gtest/gtest.h>

#include <ostream>

#include "endpoint/fileinfo.h"

namespace {

struct InfoCase {
    const char* name;
    const char* info;
    bool hasLength;
    long long length;
    bool hasDate;
    long long date;
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class FileInfoFields : public ::testing::TestWithParam<InfoCase> {};

TEST_P(FileInfoFields, TakenWhenPresentAndWellFormed) {
    const auto& c = GetParam();
    const OfferedFileInfo got = parseFileInfo(c.info);
    EXPECT_EQ(got.hasLength, c.hasLength);
    if (c.hasLength) {
        EXPECT_EQ(got.length, c.length);
    }
    EXPECT_EQ(got.hasDate, c.hasDate);
    if (c.hasDate) {
        EXPECT_EQ(got.date, c.date);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Strings, FileInfoFields,
    ::testing::Values(
        // As a mailer sends it, and as lrzsz's sz does.
        InfoCase{"Mailer", "33 15312534272 100644 0 0 0", true, 33, true, 015312534272LL},
        InfoCase{"LengthOnly", "1024", true, 1024, false, 0},
        InfoCase{"Empty", "", false, 0, false, 0},
        InfoCase{"Null", nullptr, false, 0, false, 0},
        InfoCase{"ZeroLength", "0 0 0 0", true, 0, true, 0},
        InfoCase{"LeadingSpaces", "  12  17", true, 12, true, 15},
        InfoCase{"SignedLength", "-5 17", false, 0, false, 0},
        InfoCase{"LetterInLength", "12x 17", false, 0, false, 0},
        InfoCase{"NotOctalDate", "12 19", true, 12, false, 0},
        InfoCase{"OverlongLength", "99999999999999999999999 1", false, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
