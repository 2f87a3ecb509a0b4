// SPDX-License-Identifier: MIT
// The frame reader on the scripted platform: bytes arrive on the fake line,
// the reader takes them one at a time, and the session record and the error
// latch show what it made of them. Timeouts cost no real time: the pauses of
// a timed read only move the fake clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "support/engine_on_line.h"
#include "support/scripted_platform.h"
#include "support/zm_frames.h"
#include "zmodem/reader.h"
#include "zmodem/zmsession.h"
#include "zmodem/writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using zmf::putOurEscaped;

// Bytes as a line with parity delivers them: bit 8 set where it makes the
// count of one bits even (or odd).
Bytes withParity(Bytes bytes, bool odd) {
    for (auto& b : bytes) {
        const bool ones = __builtin_parity(b & 0x7F) != 0;
        if (ones != odd) b |= 0x80;
    }
    return bytes;
}

Bytes hexHeader(const std::string& digits) { return bytesOf("**\x18" "B" + digits + "\r\n\x11"); }

// Type and data under the escaping rule, then the CRC the format calls for.
Bytes binHeader(char format, std::uint8_t type, const Bytes& data) {
    Bytes body = {type};
    body = body + data;
    Bytes out = {'*', 0x18, static_cast<std::uint8_t>(format)};
    for (auto b : body) putOurEscaped(out, b);
    if (format == 'C') {
        std::uint32_t crc = crc32Of(body.data(), 5);
        for (int i = 0; i < 4; ++i) putOurEscaped(out, std::uint8_t(crc >> (8 * i)));
    } else {
        std::uint16_t crc = crc16Of(body.data(), 5);
        putOurEscaped(out, std::uint8_t(crc >> 8));
        putOurEscaped(out, std::uint8_t(crc & 0xFF));
    }
    return out;
}

// A data subpacket: data escaped, ZDLE and the frame end, the CRC of the kind
// the header announced.
Bytes subpacket(const Bytes& data, std::uint8_t frameEnd, bool crc32) {
    Bytes out;
    for (auto b : data) putOurEscaped(out, b);
    out.push_back(0x18);
    out.push_back(frameEnd);
    Bytes covered = data;
    covered.push_back(frameEnd);
    if (crc32) {
        std::uint32_t crc = crc32Of(covered.data(), static_cast<unsigned>(covered.size()));
        for (int i = 0; i < 4; ++i) putOurEscaped(out, std::uint8_t(crc >> (8 * i)));
    } else {
        std::uint16_t crc = crc16Of(covered.data(), static_cast<unsigned>(covered.size()));
        putOurEscaped(out, std::uint8_t(crc >> 8));
        putOurEscaped(out, std::uint8_t(crc & 0xFF));
    }
    return out;
}

std::string text(const char* tmpl, unsigned long a, unsigned long b) {
    char buf[300];
    std::snprintf(buf, sizeof buf, tmpl, a, b);
    return buf;
}

struct ReaderTest : ::testing::Test, EngineOnLine {
    std::string latched() const { return errorPending ? errorText : ""; }
    Bytes stored() const { return Bytes(s.bufStart, s.bufCur); }
    std::size_t portQueries() const {
        std::size_t n = 0;
        for (auto& c : line.calls)
            if (c.service == "DosDevIOCtl" && c.function == 0x68) ++n;
        return n;
    }
};

// ------------------------------------------------------------------ headers

struct HeaderCase {
    const char* name;
    Bytes input;
    std::string error;  // latched text, empty for none
    char format;
    std::uint8_t type;
    Bytes data;
    std::size_t unread;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class Headers : public ReaderTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(Headers, ReadsOrRefuses) {
    const auto& c = GetParam();
    line.arrive(c.input);
    s.header = ZMHeader{'?', 0xEE, {0xEE, 0xEE, 0xEE, 0xEE}};
    getHeader(&s);
    EXPECT_EQ(latched(), c.error);
    EXPECT_EQ(s.gotHeader, c.error.empty() ? 1u : 0u);
    if (c.format) {
        EXPECT_EQ(s.header.headerFormat, c.format);
    }
    if (!c.data.empty()) {
        EXPECT_EQ(s.header.headerType, c.type);
        EXPECT_EQ(Bytes(s.header.headerData, s.header.headerData + 4), c.data);
    }
    EXPECT_EQ(line.waiting(), c.unread);
    char lineText[64];
    std::snprintf(lineText, sizeof lineText, "received headerType %x\n", c.type);
    EXPECT_EQ(scope.console, c.error.empty() ? std::string(lineText) : std::string());
}

const Bytes kZfileBody = {0, 0, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Reader, Headers,
    ::testing::Values(
        // CR, LF and XON after a hex header are left in the input.
        HeaderCase{"hex_ZRINIT", hexHeader("0100000023be50"), "", 'B', 1, {0, 0, 0, 0x23}, 3},
        // Where a subpacket follows, the end of the hex header is taken with
        // it, LF with bit 8 as sz sends it too; the subpacket stays.
        HeaderCase{"hex_ZSINIT_takes_its_end", bytesOf("**\x18" "B02000000400c47\r\x8a\x11\x18@"),
                   "", 'B', 2, {0, 0, 0, 0x40}, 2},
        HeaderCase{"hex_ZFILE_without_xon", bytesOf("**\x18" "B04000000008906\r\nab"), "", 'B', 4,
                   {0, 0, 0, 0}, 2},
        HeaderCase{"hex_after_noise", bytesOf("rz\r\x18\x18*x*\x18\x18") + hexHeader("0800000000022d"),
                   "", 'B', 8, {0, 0, 0, 0}, 3},
        HeaderCase{"hex_after_many_pads", bytesOf("*****") + hexHeader("0800000000022d"), "", 'B', 8,
                   {0, 0, 0, 0}, 3},
        // A single "*" does not open a hex header.
        HeaderCase{"single_pad_hex_is_no_header", bytesOf("*\x18" "B0100000023be50\r\n\x11"),
                   kZMD009Timeout, 0, 0, {}, 0},
        HeaderCase{"single_pad_binary", binHeader('A', 4, kZfileBody), "", 'A', 4, kZfileBody, 0},
        HeaderCase{"three_pads_binary", bytesOf("**") + binHeader('A', 4, kZfileBody), "", 'A', 4,
                   kZfileBody, 0},
        // The "*" in the format's place opens a new lead-in.
        HeaderCase{"pad_after_zdle_opens_new_lead_in", bytesOf("**\x18") + binHeader('A', 4, kZfileBody),
                   "", 'A', 4, kZfileBody, 0},
        HeaderCase{"pad_run_not_followed_by_zdle", bytesOf("**X") + binHeader('A', 4, kZfileBody), "",
                   'A', 4, kZfileBody, 0},
        HeaderCase{"unknown_format_is_skipped", bytesOf("**\x18" "D0100") + binHeader('A', 4, kZfileBody),
                   "", 'A', 4, kZfileBody, 0},
        HeaderCase{"upper_case_hex_digit", bytesOf("**\x18" "B0A00000000"), text(kZMD008BadHex, 0x41, 0),
                   'B', 0, {}, 8},
        HeaderCase{"bad_second_hex_digit", bytesOf("**\x18" "B0g00000000"), text(kZMD008BadHex, 0x67, 0),
                   'B', 0, {}, 8},
        // A wrong CRC leaves the received values in the header record.
        HeaderCase{"hex_wrong_crc", hexHeader("0100000023be51"), text(kZMD004Crc16, 0xbe50, 0xbe51), 'B',
                   1, {0, 0, 0, 0x23}, 3},
        HeaderCase{"bin16_escapes", binHeader('A', 0x0A, {0x18, 0x11, 0x91, 0x00}), "", 'A', 0x0A,
                   {0x18, 0x11, 0x91, 0x00}, 0},
        // An unescaped 0x90 is a byte like any other; bare XON and XOFF, with
        // or without bit 8, are the line's flow control and are dropped;
        // escaped (ZDLE 0xD3) they are bytes.
        HeaderCase{"bin16_raw_high_bit_bytes",
                   [] {
                       Bytes body = {0x0A, 0x93, 0x90, 0x00, 0x11};
                       std::uint16_t crc = crc16Of(body.data(), 5);
                       return Bytes{'*', 0x18, 'A', 0x0A, 0x91, 0x18, 0xD3, 0x11, 0x90, 0x13,
                                    0x00, 0x18, 0x51, std::uint8_t(crc >> 8), 0x93,
                                    std::uint8_t(crc & 0xFF)};
                   }(),
                   "", 'A', 0x0A, {0x93, 0x90, 0x00, 0x11}, 0},
        // Flow control anywhere in a header's lead-in, body and CRC.
        HeaderCase{"flow_control_in_hex_header",
                   bytesOf("*\x11*\x13\x18\x91" "B0\x93" "1000000\x11" "23be\x13" "50\r\n\x11"), "",
                   'B', 1, {0, 0, 0, 0x23}, 3},
        HeaderCase{"flow_control_in_bin32_header",
                   [] {
                       Bytes h = binHeader('C', 0x0A, {0, 0x10, 0, 0});
                       Bytes out;
                       for (auto b : h) out = out + Bytes{0x11, b, 0x93};
                       return out;
                   }(),
                   "", 'C', 0x0A, {0, 0x10, 0, 0}, 1},
        // A line that sets bit 8 (parity): a hex header is read all the same.
        HeaderCase{"hex_header_even_parity", withParity(hexHeader("0800000000022d"), false), "",
                   'B', 8, {0, 0, 0, 0}, 3},
        HeaderCase{"hex_header_odd_parity", withParity(hexHeader("0800000000022d"), true), "",
                   'B', 8, {0, 0, 0, 0}, 3},
        // A binary header cannot pass such a line: ZDLE with bit 8 opens none.
        HeaderCase{"binary_header_after_high_zdle",
                   [] {
                       Bytes h = binHeader('A', 4, kZfileBody);
                       h[1] = 0x98;
                       return h;
                   }(),
                   kZMD009Timeout, 0, 0, {}, 0},
        // Inside a header a frame-end marker is just the byte it names.
        HeaderCase{"bin16_frame_end_inside_header",
                   [] {
                       Bytes body = {0x0A, 'h', 0, 0, 0};
                       std::uint16_t crc = crc16Of(body.data(), 5);
                       Bytes out = {'*', 0x18, 'A', 0x0A, 0x18, 'h', 0, 0, 0};
                       putOurEscaped(out, std::uint8_t(crc >> 8));
                       putOurEscaped(out, std::uint8_t(crc & 0xFF));
                       return out;
                   }(),
                   "", 'A', 0x0A, {'h', 0, 0, 0}, 0},
        HeaderCase{"bin16_wrong_crc",
                   Bytes{'*', 0x18, 'A', 0x04, 0, 0, 0, 1, 0x99, 0x28},
                   text(kZMD004Crc16, 0x9927, 0x9928), 'A', 4, kZfileBody, 0},
        HeaderCase{"bin32_ZDATA_4096", binHeader('C', 0x0A, {0, 0x10, 0, 0}), "", 'C', 0x0A,
                   {0, 0x10, 0, 0}, 0},
        HeaderCase{"bin32_escapes", binHeader('C', 0x0A, {0x18, 0x13, 0x93, 0x10}), "", 'C', 0x0A,
                   {0x18, 0x13, 0x93, 0x10}, 0},
        // DEL and DEL with the high bit may come as ZRUB0 and ZRUB1.
        HeaderCase{"bin32_zrub0_zrub1",
                   [] {
                       Bytes body = {0x0A, 0x7F, 0xFF, 0x7F, 0};
                       std::uint32_t crc = crc32Of(body.data(), 5);
                       Bytes out = {'*', 0x18, 'C', 0x0A, 0x18, 'l', 0x18, 'm', 0x18, 'l', 0};
                       for (int i = 0; i < 4; ++i) putOurEscaped(out, std::uint8_t(crc >> (8 * i)));
                       return out;
                   }(),
                   "", 'C', 0x0A, {0x7F, 0xFF, 0x7F, 0}, 0},
        HeaderCase{"bin32_wrong_crc",
                   [] {
                       Bytes h = binHeader('C', 4, kZfileBody);
                       h.back() ^= 0x01;
                       return h;
                   }(),
                   [] {
                       Bytes body = {4, 0, 0, 0, 1};
                       std::uint32_t crc = crc32Of(body.data(), 5);
                       return text(kZMD006Crc32, crc, crc ^ 0x01000000u);
                   }(),
                   'C', 4, kZfileBody, 0},
        HeaderCase{"timeout_inside_hex_header", bytesOf("**\x18" "B0100"), kZMD009Timeout, 'B', 1,
                   {0, 0xEE, 0xEE, 0xEE}, 0},
        HeaderCase{"silence", Bytes{}, kZMD009Timeout, '?', 0, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, NextHeaderSkipsWhatFollowedAHexHeader) {
    line.arrive(hexHeader("0100000023be50") + hexHeader("0800000000022d"));
    getHeader(&s);
    ASSERT_EQ(errorPending, 0u);
    EXPECT_EQ(line.waiting(), 3u + 21u);
    getHeader(&s);
    ASSERT_EQ(errorPending, 0u);
    EXPECT_EQ(s.header.headerType, ZFIN);
    EXPECT_EQ(line.waiting(), 3u);
    EXPECT_EQ(scope.console, "received headerType 1\nreceived headerType 8\n");
}

// A line that sends nothing but flow control is silent: the read times
// out after its usual wait, however many of them come.
TEST_F(ReaderTest, FlowControlAloneTimesOut) {
    for (std::uint64_t at = 0; at < 10'000; at += 5) line.arrive(Bytes{0x13}, at);
    readByte(&s);
    EXPECT_STREQ(errorText, kZMD009Timeout);
    EXPECT_GE(line.totalSleptMs(), 2000u);
    EXPECT_LT(line.totalSleptMs(), 2200u);
}

TEST_F(ReaderTest, UpperCaseDigitIsLeftInLastChar) {
    line.arrive(bytesOf("**\x18" "B0A"));
    getHeader(&s);
    EXPECT_STREQ(errorText, "ZMD008 Bad hex character 41 received\n");
    EXPECT_EQ(s.lastChar, 0x41);
}

// ----------------------------------------------------------- single bytes

TEST_F(ReaderTest, TimedOutReadLeavesLastCharAndPausesTwoSeconds) {
    s.lastChar = 0x55;
    readByte(&s);
    EXPECT_STREQ(errorText, kZMD009Timeout);
    EXPECT_EQ(s.lastChar, 0x55);
    EXPECT_EQ(line.sleeps, std::vector<ULONG>(200, 10));
}

TEST_F(ReaderTest, ReadByteTakesALateByteWithinTheWait) {
    line.arrive(Bytes{0xC3}, 1500);
    readByte(&s);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(s.lastChar, 0xC3);
}

TEST_F(ReaderTest, ZdleWhoseSecondReadTimesOutStaysZdle) {
    line.arrive(Bytes{0x18});
    s.frameEnd = 1;
    readZdle(&s);
    EXPECT_STREQ(errorText, kZMD009Timeout);
    EXPECT_EQ(s.lastChar, 0x18);
    EXPECT_EQ(s.frameEnd, 0u);
}

struct ZdleCase {
    Bytes input;
    int lastChar;
    std::uint32_t frameEnd;
};

TEST_F(ReaderTest, ZdleDecoding) {
    const ZdleCase cases[] = {
        {{0x41}, 0x41, 0},
        // Bare flow control is dropped, before a byte and inside a ZDLE pair.
        {{0x11, 0x41}, 0x41, 0},  {{0x93, 0x18, 0x51}, 0x11, 0},  {{0x18, 0x13, 0x91, 0x58}, 0x18, 0},
        {{0x18, 0x58}, 0x18, 0},  {{0x18, 0x51}, 0x11, 0},  {{0x18, 0x50}, 0x10, 0},
        {{0x18, 0xD8}, 0x98, 0},  {{0x18, 0xD1}, 0x91, 0},  {{0x18, 0x40}, 0x00, 0},
        {{0x18, 0x5F}, 0x1F, 0},  {{0x18, 0xC0}, 0x80, 0},  {{0x18, 0xDF}, 0x9F, 0},
        {{0x18, 'h'}, 'h', 1},    {{0x18, 'i'}, 'i', 1},    {{0x18, 'j'}, 'j', 1},
        {{0x18, 'k'}, 'k', 1},    {{0x18, 0x00}, 0x00, 1},
        {{0x18, 0x7F}, 0x7F, 1},  {{0x18, 0xE0}, 0xE0, 1},  {{0x18, 0x3F}, 0x3F, 1},
        // ZRUB0 and ZRUB1: DEL and DEL with the high bit.
        {{0x18, 'l'}, 0x7F, 0},   {{0x18, 'm'}, 0xFF, 0},   {{0x18, 'n'}, 'n', 1},
        // A second ZDLE may begin a cancel: fewer than five in a row are
        // dropped, and the byte after them is read as the one after a ZDLE.
        {{0x18, 0x18, 'h'}, 'h', 1},  {{0x18, 0x18, 0x18, 0x18, 0x58}, 0x18, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        line.arrive(c.input);
        readZdle(&s);
        EXPECT_EQ(errorPending, 0u);
        EXPECT_EQ(s.lastChar, c.lastChar);
        EXPECT_EQ(s.frameEnd, c.frameEnd);
        EXPECT_EQ(line.waiting(), 0u);
    }
}

struct HexByteCase {
    const char* input;
    std::string error;
    int lastChar;
    std::size_t unread;
};

TEST_F(ReaderTest, HexByteDecoding) {
    const HexByteCase cases[] = {
        {"00", "", 0x00, 0},
        {"ff", "", 0xFF, 0},
        {"a5", "", 0xA5, 0},
        {"09", "", 0x09, 0},
        // The second digit of a bad first one is not read.
        {"F0", text(kZMD008BadHex, 'F', 0), 'F', 1},
        {"0G", text(kZMD008BadHex, 'G', 0), 'G', 0},
        {"g0", text(kZMD008BadHex, 'g', 0), 'g', 1},
        {" 0", text(kZMD008BadHex, ' ', 0), ' ', 1},
        {"0", kZMD009Timeout, '0', 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        resetLatch();
        while (line.waiting()) readByte(&s);
        line.arrive(std::string(c.input));
        readHexByte(&s);
        EXPECT_EQ(latched(), c.error);
        EXPECT_EQ(s.lastChar, c.lastChar);
        EXPECT_EQ(line.waiting(), c.unread);
    }
}

// A read made while a failure is latched takes one byte and drops it.
TEST_F(ReaderTest, ReadsUnderALatchedFailureDropOneByte) {
    reportError(kZMD004Crc16, 1u, 2u);
    line.arrive(hexHeader("0100000023be50"));
    s.lastChar = 0x55;
    readByte(&s);
    EXPECT_EQ(s.lastChar, 0x55);
    readZdle(&s);
    readHexByte(&s);
    EXPECT_EQ(s.lastChar, 0x55);
    getHeader(&s);
    EXPECT_EQ(s.gotHeader, 0u);
    EXPECT_EQ(line.waiting(), 21u - 4u);
    EXPECT_EQ(scope.console, "");
    EXPECT_TRUE(isError(kZMD004Crc16));
}

// ---------------------------------------------------------------- pollHeader

TEST_F(ReaderTest, PollWithNothingWaitingTimesOutAfterOneAttempt) {
    pollHeader(&s);
    EXPECT_STREQ(errorText, kZMD009Timeout);
    EXPECT_EQ(portQueries(), 1u);
    EXPECT_TRUE(line.sleeps.empty());
    EXPECT_EQ(s.timedReads, 1u);
    EXPECT_EQ(s.gotHeader, 0u);
}

TEST_F(ReaderTest, PollTakesAWaitingHeader) {
    line.arrive(hexHeader("09341200006367"));
    pollHeader(&s);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(s.header.headerType, ZRPOS);
    EXPECT_EQ(headerPosition(s.header), 4660);
    EXPECT_EQ(s.timedReads, 1u);
    EXPECT_TRUE(line.sleeps.empty());
}

// Half a header is consumed and lost; its rest holds no "*" and is skipped
// by the next search, which finds the header behind it.
TEST_F(ReaderTest, PollLosesHalfAHeader) {
    const Bytes zrpos = hexHeader("09341200006367");
    line.arrive(Bytes(zrpos.begin(), zrpos.begin() + 9));
    pollHeader(&s);
    EXPECT_STREQ(errorText, kZMD009Timeout);
    EXPECT_EQ(line.waiting(), 0u);
    EXPECT_EQ(s.timedReads, 1u);
    EXPECT_TRUE(line.sleeps.empty());

    clearError();
    line.arrive(Bytes(zrpos.begin() + 9, zrpos.end()) + hexHeader("0800000000022d"));
    getHeader(&s);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(s.header.headerType, ZFIN);
    EXPECT_EQ(scope.console, "received headerType 8\n");
}

// --------------------------------------------------------------- subpackets

struct DataCase {
    const char* name;
    char format;
    Bytes input;
    std::int32_t streamingBefore;
    std::string error;
    Bytes stored;
    std::int32_t streamingAfter;
    std::size_t unread;
    std::string console;
};
void PrintTo(const DataCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class Subpackets : public ReaderTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(Subpackets, StoresAndChecksButLeavesThePosition) {
    const auto& c = GetParam();
    s.header.headerFormat = c.format;
    s.filePos = 1000;
    s.streaming = c.streamingBefore;
    line.arrive(c.input);
    getData(&s);
    EXPECT_EQ(latched(), c.error);
    EXPECT_EQ(stored(), c.stored);
    // A subpacket is not yet file data: only the receiver moves the position.
    EXPECT_EQ(s.filePos, 1000u);
    EXPECT_EQ(s.streaming, c.streamingAfter);
    EXPECT_EQ(line.waiting(), c.unread);
    EXPECT_EQ(scope.console, c.console);
}

const Bytes kAbc = {'a', 'b', 'c'};

INSTANTIATE_TEST_SUITE_P(
    Reader, Subpackets,
    ::testing::Values(
        DataCase{"crc16_ZCRCE", 'A', {0x61, 0x62, 0x63, 0x18, 'h', 0x69, 0xBA}, 1, "", kAbc, 0, 0, ""},
        DataCase{"crc16_ZCRCG_keeps_streaming", 'A', {0x61, 0x62, 0x63, 0x18, 'i', 0x79, 0x9B}, 1, "",
                 kAbc, 1, 0, ""},
        DataCase{"crc16_ZCRCG_never_raises_streaming", 'A', {0x61, 0x62, 0x63, 0x18, 'i', 0x79, 0x9B},
                 0, "", kAbc, 0, 0, ""},
        // ZCRCQ asks for a ZACK and goes on with data: the frame goes on.
        DataCase{"crc16_ZCRCQ", 'A', subpacket(kAbc, 'j', false), 1, "", kAbc, 1, 0, ""},
        DataCase{"crc16_ZCRCW", 'B', subpacket(kAbc, 'k', false), 1, "", kAbc, 0, 0, ""},
        DataCase{"crc32_ZCRCE", 'C', {0x61, 0x62, 0x63, 0x18, 'h', 0x3A, 0x81, 0x34, 0xE4}, 1, "",
                 kAbc, 0, 0, ""},
        DataCase{"crc32_ZCRCG", 'C', subpacket(kAbc, 'i', true), 1, "", kAbc, 1, 0, ""},
        DataCase{"empty_after_hex_header", 'B', {0x18, 'h', 0xED, 0xAE}, 1, "", {}, 0, 0, ""},
        DataCase{"empty_crc32", 'C', subpacket({}, 'h', true), 0, "", {}, 0, 0, ""},
        DataCase{"escaped_data_and_crc", 'A', subpacket({0x18, 0x91, 0x10, 0x13, 0x11, 0x93}, 'h', false),
                 0, "", {0x18, 0x91, 0x10, 0x13, 0x11, 0x93}, 0, 0, ""},
        // The CRC of 43 "i" is A5 10: its low byte comes escaped.
        DataCase{"escaped_crc_byte", 'A', {0x43, 0x18, 'i', 0xA5, 0x18, 0x50}, 1, "", {0x43}, 1, 0, ""},
        // Control characters that arrive unescaped are taken as data.
        DataCase{"raw_control_bytes_are_data", 'A', subpacket({0x0D, 0x0A, 0x90}, 'h', false) , 0, "",
                 {0x0D, 0x0A, 0x90}, 0, 0, ""},
        // ZRUB0 and ZRUB1 are data, not frame ends, in the data and in the CRC.
        DataCase{"zrub0_zrub1_in_data", 'C',
                 [] {
                     const Bytes data = {'a', 0x7F, 'b', 0xFF, 0xFF};
                     Bytes covered = data;
                     covered.push_back('i');
                     const std::uint32_t crc = crc32Of(covered.data(), 6);
                     Bytes out = {'a', 0x18, 'l', 'b', 0x18, 'm', 0x18, 'm', 0x18, 'i'};
                     for (int i = 0; i < 4; ++i) {
                         const std::uint8_t b = std::uint8_t(crc >> (8 * i));
                         if (b == 0x7F || b == 0xFF) {
                             out.insert(out.end(), {0x18, std::uint8_t(b == 0x7F ? 'l' : 'm')});
                         } else {
                             putOurEscaped(out, b);
                         }
                     }
                     return out;
                 }(),
                 1, "", {'a', 0x7F, 'b', 0xFF, 0xFF}, 1, 0, ""},
        // The CRC-16 of 0x67 and ZCRCE is 7F 13: its high byte comes as ZRUB0.
        DataCase{"zrub0_in_crc16", 'A', {0x67, 0x18, 'h', 0x18, 'l', 0x18, 0x53}, 0, "", {0x67}, 0, 0,
                 ""},
        // Bare flow control in the data, after a ZDLE and in the CRC is dropped.
        DataCase{"flow_control_dropped", 'C',
                 [] {
                     Bytes sp = subpacket({'a', 0x11, 'b', 0x93}, 'h', true);
                     Bytes out;
                     for (auto b : sp) out = out + Bytes{b, 0x11, 0x13, 0x91, 0x93};
                     return out;
                 }(),
                 1, "", {'a', 0x11, 'b', 0x93}, 0, 4, ""},
        DataCase{"bytes_after_the_subpacket_stay", 'A', subpacket(kAbc, 'h', false) + bytesOf("**"), 0,
                 "", kAbc, 0, 2, ""},
        DataCase{"crc16_ZCRCG_bad_crc", 'A', {0x61, 0x62, 0x63, 0x18, 'i', 0x79, 0x9C}, 1,
                 text(kZMD004Crc16, 0x799b, 0x799c), kAbc, 0, 0, ""},
        DataCase{"crc32_bad_crc", 'C', {0x61, 0x62, 0x63, 0x18, 'h', 0x3A, 0x81, 0x34, 0xE5}, 1,
                 text(kZMD006Crc32, 0xe434813a, 0xe534813a), kAbc, 0, 0,
                 "got CRC32 error, last good offset 1000\n"},
        // A CRC-32 subpacket checked as CRC-16 fails: the header's format decides.
        DataCase{"crc32_trailer_after_crc16_header", 'A', subpacket(kAbc, 'h', true), 1,
                 text(kZMD004Crc16, 0x69ba, 0x3a81), kAbc, 0, 2, ""},
        DataCase{"timeout_in_data", 'A', {0x61, 0x62}, 1, kZMD009Timeout, {0x61, 0x62}, 0, 0, ""},
        DataCase{"timeout_in_crc", 'C', {0x61, 0x18, 'i', 0x01, 0x02}, 1, kZMD009Timeout, {0x61}, 0, 0,
                 ""},
        DataCase{"timeout_after_zdle", 'A', {0x61, 0x18}, 1, kZMD009Timeout, {0x61}, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, DataUnderALatchedFailureReadsNothing) {
    reportError(kZMD009Timeout);
    const Bytes packet = subpacket(kAbc, 'i', false);
    line.arrive(packet);
    s.header.headerFormat = 'A';
    s.streaming = 1;
    s.bufCur = s.bufStart + 10;
    getData(&s);
    EXPECT_EQ(s.bufCur, s.bufStart);
    EXPECT_EQ(s.streaming, 0);
    EXPECT_EQ(portQueries(), 0u);
    EXPECT_EQ(line.waiting(), packet.size());
}

// The buffer holds at most one byte less than its size; the subpacket that
// fills it is refused at once, and its frame end is left on the line.
TEST_F(ReaderTest, SubpacketLimitIsOneLessThanTheBuffer) {
    ASSERT_EQ(s.bufEnd - s.bufStart, 18000);
    struct Case {
        std::size_t length;
        bool accepted;
    };
    for (Case c : {Case{17999, true}, Case{18000, false}, Case{18003, false}}) {
        SCOPED_TRACE(c.length);
        resetLatch();
        line.calls.clear();
        Bytes data(c.length);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>('A' + i % 26);
        const Bytes packet = subpacket(data, 'h', false);
        line.arrive(packet);
        s.header.headerFormat = 'A';
        s.filePos = 0;
        s.streaming = 1;
        getData(&s);
        if (c.accepted) {
            EXPECT_EQ(errorPending, 0u);
            EXPECT_EQ(stored(), data);
            EXPECT_EQ(s.bufCur - s.bufStart, 17999);
            EXPECT_EQ(line.waiting(), 0u);
        } else {
            EXPECT_STREQ(errorText, kZMD005TooLong);
            EXPECT_EQ(s.bufCur, s.bufEnd);
            EXPECT_EQ(s.filePos, 0);
            EXPECT_EQ(s.streaming, 0);
            EXPECT_EQ(line.waiting(), packet.size() - 18000);
            while (line.waiting()) readByte(&s);
        }
    }
}

// ------------------------------------------------------ the far side's cancel

// Five CAN (the byte ZDLE is) in a row cancel, wherever the reader is: the
// read stops at the fifth, and what came before it is not taken. Fewer are
// bytes like others; a ZDLE with the byte it escapes is never a run.
const Bytes kCan5(5, 0x18);
using zmf::cancelSequence;

struct CancelCase {
    const char* name;
    char format;  // 0: a header is searched for; else a subpacket of this format is read
    Bytes input;
    std::string latched;  // "" for none
    std::size_t unread;
    Bytes stored = {};  // a subpacket: what stands in the buffer
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class Cancels : public ReaderTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancels, FiveInARowCancelFewerDoNot) {
    const auto& c = GetParam();
    line.arrive(c.input);
    if (c.format) {
        s.header.headerFormat = c.format;
        s.filePos = 1000;
        s.streaming = 1;
        getData(&s);
        EXPECT_EQ(stored(), c.stored);
        EXPECT_EQ(s.filePos, 1000u);
    } else {
        getHeader(&s);
    }
    EXPECT_EQ(latched(), c.latched);
    EXPECT_EQ(farSideCancelled(), c.latched == kZMD010Cancel);
    EXPECT_EQ(line.waiting(), c.unread);
}

std::string crc32Text(const Bytes& covered, std::uint32_t theirs) {
    return text(kZMD006Crc32, crc32Of(covered.data(), unsigned(covered.size())), theirs);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Cancels,
    ::testing::Values(
        CancelCase{"five_while_searching", 0, bytesOf("noise") + kCan5 + hexHeader("0800000000022d"),
                   kZMD010Cancel, 21},
        CancelCase{"the_sequence_as_sent_while_searching", 0, cancelSequence(), kZMD010Cancel, 13},
        // After pads and the lead-in's ZDLE: that ZDLE is the first of the run.
        CancelCase{"after_a_lead_in", 0, bytesOf("**") + cancelSequence(), kZMD010Cancel, 13},
        CancelCase{"in_a_binary_header_body", 0, bytesOf("*\x18" "C\x0a\x00\x00") + cancelSequence(),
                   kZMD010Cancel, 13},
        CancelCase{"in_a_binary_header_crc", 0,
                   [] {
                       const Bytes h = binHeader('A', 4, kZfileBody);
                       return Bytes(h.begin(), h.end() - 1) + cancelSequence();
                   }(),
                   kZMD010Cancel, 13},
        CancelCase{"in_a_hex_header", 0, bytesOf("**\x18" "B0a00") + cancelSequence(),
                   kZMD010Cancel, 13},
        CancelCase{"in_mid_subpacket", 'C', kAbc + cancelSequence(), kZMD010Cancel, 13, kAbc},
        // ZDLE "h" and two of the four CRC bytes (3A 81 34 E4) came.
        CancelCase{"in_a_subpacket_crc", 'C', Bytes{'a', 'b', 'c', 0x18, 'h', 0x3A, 0x81} + cancelSequence(),
                   kZMD010Cancel, 13, kAbc},
        // ZDLE and an escaped byte are two bytes, the second never a CAN.
        CancelCase{"escaped_cans_are_data", 'C', subpacket(Bytes(40, 0x18), 'h', true), "", 0,
                   Bytes(40, 0x18)},
        CancelCase{"four_while_searching", 0, Bytes(4, 0x18) + hexHeader("0800000000022d"), "", 3},
        CancelCase{"a_byte_between_breaks_the_run", 0,
                   Bytes(3, 0x18) + bytesOf("x") + Bytes(2, 0x18) + hexHeader("0800000000022d"), "", 3},
        // Four where the data has a ZDLE and its frame end: the extra CANs
        // are dropped, and the CRC finds the damage.
        CancelCase{"four_before_a_frame_end", 'C', bytesOf("ab") + Bytes(4, 0x18) + bytesOf("hcdef"),
                   crc32Text(bytesOf("abh"), 'c' | 'd' << 8 | 'e' << 16 | std::uint32_t('f') << 24),
                   0, bytesOf("ab")},
        // Where a hex digit belongs, a short run is one bad digit.
        CancelCase{"four_in_a_hex_header", 0, bytesOf("**\x18" "B0a00") + Bytes(4, 0x18) + bytesOf("**"),
                   text(kZMD008BadHex, 0x18, 0), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A cancel may come in pieces: a wait between them does not break the run,
// whether the reader waited for the rest or looked for it later.
TEST_F(ReaderTest, ACancelInTwoPiecesIsACancel) {
    line.arrive(Bytes(3, 0x18));
    line.arrive(Bytes(2, 0x18) + Bytes(10, 0x08), 1500);
    getHeader(&s);
    EXPECT_EQ(latched(), kZMD010Cancel);
    EXPECT_EQ(line.waiting(), 10u);

    // The backspaces that follow are read as any bytes, and end the run.
    resetLatch();
    while (line.waiting()) readByte(&s);
    line.arrive(Bytes(4, 0x18), line.now);
    pollHeader(&s);
    EXPECT_EQ(latched(), kZMD009Timeout);
    clearError();
    line.arrive(Bytes(4, 0x18) + Bytes(10, 0x08), line.now);
    pollHeader(&s);
    EXPECT_EQ(latched(), kZMD010Cancel);
    EXPECT_EQ(line.waiting(), 13u);
}

// ---------------------------------------------------------------- round trip

// Data with more than its share of the bytes that need escaping and of ZDLE
// look-alikes.
Bytes randomData(std::mt19937& rng, std::size_t length) {
    static const std::uint8_t special[] = {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x98,
                                           'h',  'i',  'j',  'k',  '*',  0x58, 0xD8, 0x00};
    Bytes d(length);
    for (auto& b : d) {
        unsigned r = rng();
        b = (r & 3) == 0 ? special[(r >> 2) % sizeof special] : static_cast<std::uint8_t>(r >> 8);
    }
    return d;
}

struct RoundTrip : ReaderTest {
    ZMSession writer{};
    std::vector<unsigned char> writerBuffer = std::vector<unsigned char>(kDefaultBlockSize + 4);
    RoundTrip() {
        initDefaults(&writer);
        writer.endpoint = &endpoint;
        writer.bufStart = writerBuffer.data();
    }
    // What the writer sent becomes what the reader receives.
    void loopBack() {
        line.arrive(line.written);
        line.written.clear();
        line.writes.clear();
        line.calls.clear();
    }
};

TEST_F(RoundTrip, DataSubpacketsCrc16) {
    std::mt19937 rng(20240611);
    std::int32_t pos = 0;
    for (int round = 0; round < 150; ++round) {
        std::size_t length = round < 3 ? round : rng() % (kDefaultBlockSize + 1);
        if (round == 3) length = kDefaultBlockSize;
        Bytes d = randomData(rng, length);
        SCOPED_TRACE(round);
        std::copy(d.begin(), d.end(), writerBuffer.begin());
        writer.dataLen = static_cast<std::uint32_t>(length);
        writer.streaming = static_cast<std::int32_t>(rng() & 1);
        writer.filePos = pos;
        sendDATA(&writer);
        loopBack();
        s.header.headerFormat = (round & 1) ? 'A' : 'B';
        s.filePos = pos;
        s.streaming = 1;
        getData(&s);
        ASSERT_EQ(latched(), "");
        ASSERT_EQ(stored(), d);
        ASSERT_EQ(s.streaming, writer.streaming);
        ASSERT_EQ(s.filePos, pos);
        ASSERT_EQ(line.waiting(), 0u);
        pos = writer.filePos;
    }
}

TEST_F(RoundTrip, DataSubpacketsCrc32) {
    std::mt19937 rng(77);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        Bytes d = randomData(rng, rng() % 2049);
        const std::uint8_t ends[] = {'h', 'i', 'j', 'k'};
        std::uint8_t fe = ends[rng() % 4];
        line.arrive(subpacket(d, fe, true));
        s.header.headerFormat = 'C';
        s.filePos = 5;
        s.streaming = 1;
        getData(&s);
        ASSERT_EQ(latched(), "");
        ASSERT_EQ(stored(), d);
        ASSERT_EQ(s.filePos, 5u);
        ASSERT_EQ(s.streaming, fe == 'i' || fe == 'j' ? 1 : 0);
    }
}

// One damaged byte anywhere in a subpacket is caught.
TEST_F(RoundTrip, DamagedSubpacketIsRefused) {
    std::mt19937 rng(5);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        resetLatch();
        while (line.waiting()) readByte(&s);
        resetLatch();
        Bytes d = randomData(rng, 1 + rng() % 300);
        bool crc32 = rng() & 1;
        Bytes packet = subpacket(d, 'h', crc32);
        std::size_t at = rng() % (packet.size() - 2);
        std::uint8_t flip = static_cast<std::uint8_t>(1u << (rng() % 8));
        // A damaged ZDLE changes the framing; keep to the ordinary case of
        // a damaged data or CRC byte that stays what it was, escape-wise.
        if (packet[at] == 0x18 || (at > 0 && packet[at - 1] == 0x18) || (packet[at] ^ flip) == 0x18)
            continue;
        packet[at] ^= flip;
        line.arrive(packet + hexHeader("0800000000022d"));
        s.header.headerFormat = crc32 ? 'C' : 'A';
        s.filePos = 0;
        getData(&s);
        ASSERT_TRUE(errorPending);
        EXPECT_TRUE(isError(crc32 ? kZMD006Crc32 : kZMD004Crc16)) << errorText;
        EXPECT_EQ(s.filePos, 0);
    }
}

TEST_F(RoundTrip, Headers) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::int32_t pos = static_cast<std::int32_t>(rng());
        if (round < 4) pos = static_cast<std::int32_t>(0x10111318u >> (8 * round));
        std::uint8_t type = static_cast<std::uint8_t>(rng());
        Bytes data = {std::uint8_t(pos), std::uint8_t(pos >> 8), std::uint8_t(pos >> 16),
                      std::uint8_t(pos >> 24)};
        char expectFormat;
        std::uint8_t expectType;
        switch (round % 4) {
            case 0:
                writer.filePos = pos;
                sendZDATA(&writer);
                expectFormat = 'A';
                expectType = ZDATA;
                break;
            case 1:
                writer.filePos = pos;
                sendZEOF(&writer);
                expectFormat = 'B';
                expectType = ZEOF;
                break;
            case 2:
                writer.header = ZMHeader{'B', type, {data[0], data[1], data[2], data[3]}};
                sendHeader(&writer);
                expectFormat = 'B';
                expectType = type;
                break;
            default:
                line.written = binHeader('C', type, data);
                expectFormat = 'C';
                expectType = type;
                break;
        }
        loopBack();
        scope.console.clear();
        getHeader(&s);
        ASSERT_EQ(latched(), "");
        ASSERT_EQ(s.header.headerFormat, expectFormat);
        ASSERT_EQ(s.header.headerType, expectType);
        ASSERT_EQ(headerPosition(s.header), pos);
        linkPurge(s.endpoint);
    }
}

}  // namespace
