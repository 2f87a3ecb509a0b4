// SPDX-License-Identifier: MIT
// The port string taken apart: which device, which rate, or why not. Only
// what was typed is ever opened: no form stands for a port that was not.
#include <gtest/gtest.h>

#include <string>

#include "platform/port_string.h"

namespace {

// One port string and what the parser must make of it. A bitRate of 0 means that no rate was
// typed; in rows that expect an error, device and bitRate are not compared.
struct PortStringRow {
    const char* label;
    std::string text;
    PortStringError error;
    std::string device;
    std::int32_t bitRate;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the whole
// row.
void PrintTo(const PortStringRow& r, std::ostream* os) { *os << r.label; }

class PortStringRows : public ::testing::TestWithParam<PortStringRow> {};

TEST_P(PortStringRows, GiveTheDeviceAndRateThatWereTyped) {
    const auto& r = GetParam();
    PortParts parts;
    EXPECT_EQ(parsePortString(r.text.c_str(), &parts), r.error);
    if (r.error != PortStringError::None) return;
    EXPECT_EQ(std::string(parts.device), r.device);
    EXPECT_EQ(parts.bitRate, r.bitRate);
}

// Bare digits gain the COM prefix, but 1x stays as typed. The length limit applies to the text,
// not the result: 79 digits pass and grow to 82 characters with the prefix, while 80 characters
// are refused. A rate too large for 32 bits becomes 2147483647 and still parses; a sign, letters
// or a second colon make it a bad rate. The labels become test names, so they must be unique and
// hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Forms, PortStringRows,
    ::testing::Values(
        PortStringRow{"ComName", "COM2", PortStringError::None, "COM2", 0},
        PortStringRow{"OneDigit", "2", PortStringError::None, "COM2", 0},
        PortStringRow{"TwoDigits", "10", PortStringError::None, "COM10", 0},
        PortStringRow{"NineteenIsNotOne", "19", PortStringError::None, "COM19", 0},
        PortStringRow{"DigitThenLetter", "1x", PortStringError::None, "1x", 0},
        PortStringRow{"DigitsWithRate", "10:19200", PortStringError::None, "COM10", 19200},
        PortStringRow{"NameWithRate", "ttyUSB0:115200", PortStringError::None, "ttyUSB0", 115200},
        PortStringRow{"PathWithRate", "/dev/ttyS1:9600", PortStringError::None, "/dev/ttyS1", 9600},
        PortStringRow{"EmptyRateKeepsIt", "COM2:", PortStringError::None, "COM2", 0},
        PortStringRow{"HugeRateIsRefusedByTheDevice", "COM2:99999999999", PortStringError::None,
                      "COM2", INT32_MAX},
        PortStringRow{"LongestDigits", std::string(79, '7'), PortStringError::None,
                      "COM" + std::string(79, '7'), 0},
        PortStringRow{"LettersInRate", "COM2:abc", PortStringError::BadRate, "", 0},
        PortStringRow{"SignedRate", "2:+9600", PortStringError::BadRate, "", 0},
        PortStringRow{"SecondColon", "COM2:38400:9", PortStringError::BadRate, "", 0},
        PortStringRow{"TooLong", std::string(80, 'x'), PortStringError::TooLong, "", 0}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
