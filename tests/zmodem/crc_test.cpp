// SPDX-License-Identifier: MIT
// The two checksums of the protocol, against the standard check values and
// against the CRCs that appear in real frames.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zmodem/zmsession.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Crc16Case {
    const char* what;
    Bytes bytes;
    std::uint16_t crc;
};
void PrintTo(const Crc16Case& c, std::ostream* os) { *os << '"' << c.what << '"'; }

class Crc16Values : public ::testing::TestWithParam<Crc16Case> {};

TEST_P(Crc16Values, MatchesKnownValue) {
    const auto& c = GetParam();
    EXPECT_EQ(crc16Of(c.bytes.data(), static_cast<unsigned>(c.bytes.size())), c.crc)
        << std::hex << "got " << crc16Of(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
}

// Header CRCs cover the type and the four data bytes; subpacket CRCs the data
// and the frame-end character.
INSTANTIATE_TEST_SUITE_P(
    Known, Crc16Values,
    ::testing::Values(
        Crc16Case{"xmodem check value", Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x31C3},
        Crc16Case{"nothing", Bytes{}, 0x0000},
        Crc16Case{"ZRQINIT, all zero", Bytes{0, 0, 0, 0, 0}, 0x0000},
        Crc16Case{"ZRINIT 00 00 00 23", Bytes{1, 0, 0, 0, 0x23}, 0xBE50},
        Crc16Case{"ZFIN", Bytes{8, 0, 0, 0, 0}, 0x022D},
        Crc16Case{"ZSKIP", Bytes{5, 0, 0, 0, 0}, 0x2357},
        Crc16Case{"ZRPOS 4660", Bytes{9, 0x34, 0x12, 0, 0}, 0x6367},
        Crc16Case{"ZEOF 16909060", Bytes{0x0B, 4, 3, 2, 1}, 0x091D},
        Crc16Case{"ZEOF 0", Bytes{0x0B, 0, 0, 0, 0}, 0xECFF},
        Crc16Case{"ZFILE binary", Bytes{4, 0, 0, 0, 1}, 0x9927},
        Crc16Case{"ZDATA 0", Bytes{0x0A, 0, 0, 0, 0}, 0x46AE},
        Crc16Case{"ZDATA 4096", Bytes{0x0A, 0, 0x10, 0, 0}, 0x05CD},
        Crc16Case{"empty subpacket ZCRCE", Bytes{'h'}, 0xEDAE},
        Crc16Case{"abc ZCRCE", Bytes{'a', 'b', 'c', 'h'}, 0x69BA},
        Crc16Case{"abc ZCRCG", Bytes{'a', 'b', 'c', 'i'}, 0x799B},
        Crc16Case{"0x11 ZCRCE", Bytes{0x11, 'h'}, 0xDDEC},
        Crc16Case{"0x43 ZCRCG", Bytes{0x43, 'i'}, 0xA510}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

struct Crc32Case {
    const char* what;
    std::string bytes;
    std::uint32_t crc;  // complemented, as it travels
};
void PrintTo(const Crc32Case& c, std::ostream* os) { *os << '"' << c.what << '"'; }

class Crc32Values : public ::testing::TestWithParam<Crc32Case> {};

TEST_P(Crc32Values, MatchesKnownValue) {
    const auto& c = GetParam();
    EXPECT_EQ(crc32Of(c.bytes.data(), static_cast<unsigned>(c.bytes.size())), c.crc);
}

INSTANTIATE_TEST_SUITE_P(
    Known, Crc32Values,
    ::testing::Values(Crc32Case{"check_value", "123456789", 0xCBF43926u},
                      Crc32Case{"nothing", "", 0x00000000u},
                      Crc32Case{"single_a", "a", 0xE8B7BE43u},
                      Crc32Case{"fox", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
                      // Sent least significant byte first: 3A 81 34 E4.
                      Crc32Case{"abc_ZCRCE", "abch", 0xE434813Au}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Crc32, TravelsLeastSignificantByteFirst) {
    std::uint32_t crc = crc32Of("abch", 4);
    const unsigned char wire[4] = {0x3A, 0x81, 0x34, 0xE4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ((crc >> (8 * i)) & 0xFF, wire[i]) << "byte " << i;
}

// Entry i of each table is the CRC of the single byte i; a few entries of the
// standard tables pin the polynomials and the bit order.
TEST(CrcTables, EntriesAreSingleByteCrcs) {
    EXPECT_EQ(crc16Table[0], 0x0000u);
    EXPECT_EQ(crc16Table[1], 0x1021u);
    EXPECT_EQ(crc16Table[0x80], 0x9188u);
    EXPECT_EQ(crc16Table[0xFF], 0x1EF0u);
    EXPECT_EQ(crc32Table[0], 0x00000000u);
    EXPECT_EQ(crc32Table[1], 0x77073096u);
    EXPECT_EQ(crc32Table[0x80], 0xEDB88320u);
    EXPECT_EQ(crc32Table[0xFF], 0x2D02EF8Du);
    for (unsigned i = 0; i < 256; ++i) {
        unsigned char b = static_cast<unsigned char>(i);
        ASSERT_EQ(crc16Update(0, b), crc16Table[i]) << i;
        ASSERT_LE(crc16Table[i], 0xFFFFu) << i;
        ASSERT_EQ(crc32Update(0, b), crc32Table[i]) << i;
    }
}

// Folding byte by byte, as the reader does while bytes arrive, gives the same
// value as the whole-buffer helpers; the CRC-32 only after the complement.
TEST(CrcTables, ByteByByteEqualsWholeBuffer) {
    std::vector<unsigned char> data(3000);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    std::uint16_t c16 = 0;
    std::uint32_t c32 = 0xFFFFFFFFu;
    for (auto b : data) {
        c16 = crc16Update(c16, b);
        c32 = crc32Update(c32, b);
    }
    EXPECT_EQ(c16, crc16Of(data.data(), static_cast<unsigned>(data.size())));
    EXPECT_EQ(~c32, crc32Of(data.data(), static_cast<unsigned>(data.size())));
    // A CRC-16 over data followed by its own CRC, high byte first, is 0: the
    // property that lets a receiver check a frame in one pass.
    const std::uint16_t sent = c16;
    c16 = crc16Update(c16, static_cast<unsigned char>(sent >> 8));
    c16 = crc16Update(c16, static_cast<unsigned char>(sent & 0xFF));
    EXPECT_EQ(c16, 0);
}

// Runs are folded eight bytes at a time with the rest byte by byte: every
// length around the step, at every alignment and from a register that is
// not the starting value, gives what byte-by-byte folding gives.
TEST(CrcTables, RunsOfEveryLengthAndAlignmentEqualByteByByte) {
    std::vector<unsigned char> data(64 + 8);
    std::uint32_t x = 777;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    for (unsigned offset = 0; offset < 8; ++offset)
        for (unsigned length = 0; length <= 64; ++length) {
            const unsigned char* p = data.data() + offset;
            std::uint16_t c16 = 0xA5C3;
            std::uint32_t c32 = 0x12345678u;
            for (unsigned i = 0; i < length; ++i) {
                c16 = crc16Update(c16, p[i]);
                c32 = crc32Update(c32, p[i]);
            }
            ASSERT_EQ(crc16Over(0xA5C3, p, length), c16) << offset << " " << length;
            ASSERT_EQ(crc32Over(0x12345678u, p, length), c32) << offset << " " << length;
        }
}

// Table k of the slices is the CRC of byte i followed by k zero bytes.
TEST(CrcTables, EachSliceIsTheByteFollowedByZeros) {
    for (unsigned k = 0; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c16 = crc16Update(0, static_cast<unsigned char>(i));
            std::uint32_t c32 = crc32Update(0, static_cast<unsigned char>(i));
            for (unsigned z = 0; z < k; ++z) {
                c16 = crc16Update(c16, 0);
                c32 = crc32Update(c32, 0);
            }
            ASSERT_EQ(crc16Slices[k][i], c16) << k << " " << i;
            ASSERT_EQ(crc32Slices[k][i], c32) << k << " " << i;
        }
}

struct PositionCase {
    std::uint32_t position;
    std::uint8_t data[4];
};

TEST(HeaderPosition, LeastSignificantByteFirst) {
    const PositionCase cases[] = {
        {0, {0, 0, 0, 0}},
        {4660, {0x34, 0x12, 0, 0}},
        {16909060, {4, 3, 2, 1}},
        {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0x80000000u, {0, 0, 0, 0x80}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        ZMHeader h{};
        putPosition(h, c.position);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(h.headerData[i], c.data[i]) << c.position << " " << i;
        EXPECT_EQ(headerPosition(h), c.position);
    }
}

}  // namespace
