// SPDX-License-Identifier: MIT
// The date of a received file on real files: the sender's date when its
// information gives one that can be the file's, the time of arrival when not.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>

#include "diag/console.h"
#include "diag/latch.h"
#include "endpoint/endpoint.h"
#include "support/temp_cwd.h"
#include "zmodem/zmsession.h"

namespace {

constexpr std::time_t kDated = 1'700'000'000;  // 2023-11-14 22:13:20 UTC, 14524770400 in octal

std::string octal(long long seconds) {
    char b[32];
    std::snprintf(b, sizeof b, "%llo", seconds);
    return b;
}

struct DateCase {
    const char* name;
    std::string information;
    bool senders;  // the file carries the sender's date, else the time of arrival
    std::time_t date = kDated;
};
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class FileDate : public ::testing::TestWithParam<DateCase> {
protected:
    TempCwd cwd;
    std::string console;
    ZMSession s{};
    ZMEndpoint endpoint{};
    void SetUp() override {
        ASSERT_TRUE(cwd.ok());
        resetLatch();
        conCapture(&console);
        initDefaults(&s);
    }
    void TearDown() override {
        fileRelease(&endpoint);
        conCapture(nullptr);
        resetLatch();
    }
};

// The file is written in several blocks and closed as the receiver does at
// ZEOF; the last block is still buffered when the date is set.
TEST_P(FileDate, WholeFileGetsTheSendersDateIfPlausible) {
    const auto& c = GetParam();
    const std::time_t before = std::time(nullptr);
    fileCreate(&endpoint, "NODELIST.Z23", c.information.c_str(), &s.filePos, &s.skipFile);
    ASSERT_EQ(s.skipFile, 0u);
    const std::string block(1000, 'n');
    for (int i = 0; i < 3; ++i)
        fileWriteBlock(&endpoint, block.data(), static_cast<ULONG>(block.size()));
    fileClose(&endpoint);
    const std::time_t after = std::time(nullptr);

    struct stat st{};
    ASSERT_EQ(::stat("NODELIST.Z23", &st), 0);
    EXPECT_EQ(st.st_size, 3000);
    if (c.senders) {
        EXPECT_EQ(st.st_mtim.tv_sec, c.date);
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    } else {
        // A file's times come from the kernel's coarse clock, which can be a
        // second on either side of time() at a second's turn.
        EXPECT_GE(st.st_mtim.tv_sec, before - 1);
        EXPECT_LE(st.st_mtim.tv_sec, after + 1);
    }
    EXPECT_EQ(errorPending, 0u);
}

const std::time_t kNow = std::time(nullptr);

INSTANTIATE_TEST_SUITE_P(
    Information, FileDate,
    ::testing::Values(
        DateCase{"LengthAndDate", "3000 14524770400", true},
        // What lrzsz's sz sends: length, date, mode, serial number, files and bytes left.
        DateCase{"AsSzSendsIt", "3000 14524770400 100644 0 1 3000", true},
        DateCase{"Old", "3000 " + octal(315'532'800), true, 315'532'800},  // 1980-01-01
        // A sender's clock somewhat ahead of ours.
        DateCase{"AnHourAhead", "3000 " + octal(kNow + 3600), true, kNow + 3600},
        DateCase{"LengthOnly", "3000", false},
        DateCase{"NoInformation", "", false},
        // Our own sender, and others, send 0 for a date they do not give.
        DateCase{"ZeroDate", "3000 0 0 0", false},
        DateCase{"NotOctal", "3000 1799999999", false},
        DateCase{"YearsAhead", "3000 " + octal(kNow + 10LL * 365 * 24 * 3600), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
