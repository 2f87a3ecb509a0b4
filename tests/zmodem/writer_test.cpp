// SPDX-License-Identifier: MIT
// The frame writer on the scripted platform: the exact bytes of every frame
// and how they are cut into DosWrite calls, which matters because hex headers
// go out byte by byte and data runs go out whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "support/engine_on_line.h"
#include "support/scripted_platform.h"
#include "zmodem/zmsession.h"
#include "zmodem/writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Writes = std::vector<Bytes>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A hex header as it travels: "**", ZDLE, "B", fourteen digits, CR LF and,
// but for ZFIN and ZACK, XON.
Bytes hexHeader(const std::string& digits, bool xon = true) {
    return bytesOf("**\x18" "B" + digits + (xon ? "\r\n\x11" : "\r\n"));
}

// The escaping rule, stated once more on the test's side.
bool mustEscape(std::uint8_t b) {
    return b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 || b == 0x91 ||
           b == 0x93 || b == 0x98;
}
// A receiver that asks for control characters escaped gets every byte below
// 0x20, with and without bit 8, escaped; one that also asks for bit 8 gets
// DEL and 0xFF as ZDLE l and ZDLE m.
struct Asked {
    bool controls = false;
    bool highBit = false;
};
void putEscaped(Bytes& out, std::uint8_t b, Asked asked = {}) {
    if (asked.highBit && (b == 0x7F || b == 0xFF)) {
        out.push_back(0x18);
        out.push_back(b == 0x7F ? 'l' : 'm');
    } else if (mustEscape(b) || (asked.controls && (b & 0x60) == 0)) {
        out.push_back(0x18);
        out.push_back(b | 0x40);
    } else {
        out.push_back(b);
    }
}
// A subpacket's CRC goes out high byte first, each byte through the
// single-byte escaped writer: one write per byte sent.
void putCrcWrites(Writes& w, std::uint16_t crc, Asked asked = {}) {
    for (std::uint8_t b : {std::uint8_t(crc >> 8), std::uint8_t(crc & 0xFF)}) {
        Bytes e;
        putEscaped(e, b, asked);
        for (auto x : e) w.push_back(Bytes{x});
    }
}

Writes oneBytePerWrite(const Bytes& b) {
    Writes w;
    for (auto x : b) w.push_back(Bytes{x});
    return w;
}

struct WriterTest : ::testing::Test, EngineOnLine {
    void data(const Bytes& bytes) {
        if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
        s.dataLen = static_cast<std::uint32_t>(bytes.size());
    }
    // Fails the DosWrite that follows the first n successful ones.
    void failWriteAfter(std::size_t n) {
        if (n == 0) {
            line.failNext("DosWrite", 5);
            return;
        }
        line.onWrite = [this, n](const Bytes&) {
            if (line.writes.size() == n) line.failNext("DosWrite", 5);
        };
    }
    std::size_t dosWriteCalls() const { return line.callsOf("DosWrite").size(); }
};

// ---------------------------------------------------------------- hex headers

struct HexCase {
    const char* name;
    std::int32_t filePos;
    void (*send)(ZMSession*);
    const char* digits;
    const char* console;
    std::uint8_t type;
    std::uint8_t data[4];
    bool xon = true;
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class HexHeaders : public WriterTest, public ::testing::WithParamInterface<HexCase> {};

TEST_P(HexHeaders, OneByteWritesAndAConsoleLine) {
    const auto& c = GetParam();
    s.filePos = c.filePos;
    s.header = ZMHeader{'A', 0x77, {9, 9, 9, 9}};
    c.send(&s);
    EXPECT_EQ(line.written, hexHeader(c.digits, c.xon));
    EXPECT_EQ(line.writes, oneBytePerWrite(hexHeader(c.digits, c.xon)));
    EXPECT_EQ(scope.console, c.console);
    EXPECT_EQ(errorPending, 0u);
    // The header went out as the type and data bytes the case names, built
    // in the writer's own storage: the header record still holds the header
    // last received, whose format decides the CRC of the subpackets after it.
    char body[11];
    std::snprintf(body, sizeof body, "%02x%02x%02x%02x%02x", c.type, c.data[0], c.data[1],
                  c.data[2], c.data[3]);
    EXPECT_EQ(std::string(c.digits).substr(0, 10), body);
    EXPECT_EQ(s.header.headerFormat, 'A');
    EXPECT_EQ(s.header.headerType, 0x77);
    EXPECT_EQ(Bytes(s.header.headerData, s.header.headerData + 4), Bytes(4, 9));
    EXPECT_EQ(s.filePos, c.filePos);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, HexHeaders,
    ::testing::Values(
        HexCase{"ZRINIT", 0, sendZRINIT, "0100000023be50", "sending header 1\n", 1, {0, 0, 0, 0x23}},
        // A peer that answers our ZFIN with its own reads the next byte as
        // the first "O"; an XON there makes it send its ZFIN again.
        HexCase{"ZFIN", 77, sendZFIN, "0800000000022d", "sending header 8\n", 8, {0, 0, 0, 0}, false},
        HexCase{"ZACK_4660", 4660, sendZACK, "033412000025c9", "sending header 3\n", 3,
                {0x34, 0x12, 0, 0}, false},
        HexCase{"ZNAK", 77, sendZNAK, "0600000000cd85", "sending header 6\n", 6, {0, 0, 0, 0}},
        HexCase{"ZSKIP", 77, sendZSKIP, "05000000002357", "sending header 5\n", 5, {0, 0, 0, 0}},
        HexCase{"ZRPOS_4660", 4660, sendZRPOS, "09341200006367", "sending header 9\n", 9,
                {0x34, 0x12, 0, 0}},
        HexCase{"ZEOF_16909060", 16909060, sendZEOF, "0b04030201091d", "sending header b\n", 11,
                {4, 3, 2, 1}},
        HexCase{"ZEOF_0", 0, sendZEOF, "0b00000000ecff", "sending header b\n", 11, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A hand-filled header goes out as it stands, in lower-case digits.
TEST_F(WriterTest, SendHeaderWritesTheRecordInLowerCaseHex) {
    s.header = ZMHeader{'B', 0xFE, {0xAB, 0xCD, 0xEF, 0x9A}};
    sendHeader(&s);
    std::uint8_t body[5] = {0xFE, 0xAB, 0xCD, 0xEF, 0x9A};
    char digits[15];
    std::snprintf(digits, sizeof digits, "feabcdef9a%04x", crc16Of(body, 5));
    EXPECT_EQ(line.writes, oneBytePerWrite(hexHeader(digits)));
    EXPECT_EQ(scope.console, "sending header fe\n");
}

TEST_F(WriterTest, ZrposDiscardsWaitingInputBeforeTheHeader) {
    line.arrive(Bytes(500, 0x55));
    s.filePos = 4660;
    sendZRPOS(&s);
    EXPECT_EQ(line.waiting(), 0u);
    EXPECT_EQ(line.writes, oneBytePerWrite(hexHeader("09341200006367")));
    // Every read comes before the first write.
    std::size_t lastRead = 0, firstWrite = line.calls.size();
    for (std::size_t i = 0; i < line.calls.size(); ++i) {
        if (line.calls[i].service == "DosRead") lastRead = i;
        if (line.calls[i].service == "DosWrite" && firstWrite == line.calls.size()) firstWrite = i;
    }
    EXPECT_LT(lastRead, firstWrite);
}

// A failing write cuts a hex header short: the console line and the first
// "*" always go out; nothing is written once the failure is latched.
TEST_F(WriterTest, FailingWriteCutsHexHeaderShort) {
    const Bytes full = hexHeader("0100000023be50");
    for (std::size_t goodWrites : {0u, 1u, 3u, 4u, 5u, 17u, 20u}) {
        SCOPED_TRACE(goodWrites);
        resetLatch();
        line.writes.clear();
        line.written.clear();
        line.calls.clear();
        line.onWrite = nullptr;
        scope.console.clear();
        failWriteAfter(goodWrites);
        sendZRINIT(&s);
        EXPECT_EQ(line.written, Bytes(full.begin(), full.begin() + goodWrites));
        EXPECT_EQ(dosWriteCalls(), goodWrites + 1);
        EXPECT_TRUE(isError(kCOM001CommsError));
        EXPECT_EQ(scope.console, "sending header 1\nrc from DosWrite is 5\n");
    }
}

TEST_F(WriterTest, HexHeaderStillStartsWhenAFailureIsAlreadyLatched) {
    reportError(kZMD009Timeout);
    sendZFIN(&s);
    EXPECT_EQ(line.writes, Writes{Bytes{'*'}});
    EXPECT_EQ(scope.console, "sending header 8\n");
}

// ------------------------------------------------- frames written as a whole

struct FrameCase {
    const char* name;
    std::function<void(WriterTest&)> setup;
    void (*send)(ZMSession*);
    Writes writes;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class Frames : public WriterTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, ExactBytesInExactWrites) {
    const auto& c = GetParam();
    if (c.setup) c.setup(*this);
    const ZMHeader before{'C', 0x42, {1, 2, 3, 4}};
    s.header = before;
    c.send(&s);
    EXPECT_EQ(line.writes, c.writes);
    EXPECT_EQ(errorPending, 0u);
    // Only hex headers print a line; no frame touches the header record.
    EXPECT_EQ(scope.console, "");
    EXPECT_EQ(std::memcmp(&s.header, &before, sizeof before), 0);
}

const Bytes kZrqinit = hexHeader("00000000000000");

// The file-information subpacket for 00FA0001.REQ of 12 bytes.
const Bytes kReqInfo = {0x30, 0x30, 0x46, 0x41, 0x30, 0x30, 0x30, 0x31, 0x2E, 0x52, 0x45, 0x51, 0x00, 0x31,
                        0x32, 0x20, 0x30, 0x20, 0x30, 0x20, 0x30, 0x00, 0x18, 0x6B, 0x30, 0x04, 0x11};

void withFile(WriterTest& t, const char* name, std::uint32_t size) {
    std::snprintf(t.s.fileName, sizeof t.s.fileName, "%s", name);
    t.s.fileSize = size;
}

INSTANTIATE_TEST_SUITE_P(
    Writer, Frames,
    ::testing::Values(
        FrameCase{"ZRQINIT", nullptr, sendZRQINIT, Writes{kZrqinit}},
        FrameCase{"rz", nullptr, sendRz, Writes{bytesOf("rz\r")}},
        FrameCase{"OverAndOut", nullptr, sendOverAndOut, Writes{bytesOf("OO")}},
        FrameCase{"ZDATA_0", [](WriterTest& t) { t.s.filePos = 0; }, sendZDATA,
                  Writes{{0x2A, 0x18, 0x41, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x46, 0xAE}}},
        FrameCase{"ZDATA_4096_escapes_0x10", [](WriterTest& t) { t.s.filePos = 4096; }, sendZDATA,
                  Writes{{0x2A, 0x18, 0x41, 0x0A, 0x00, 0x18, 0x50, 0x00, 0x00, 0x05, 0xCD}}},
        FrameCase{"ZFILE_request_file", [](WriterTest& t) { withFile(t, "00FA0001.REQ", 12); },
                  sendZFILE,
                  Writes{{0x2A, 0x18, 0x41, 0x04, 0x00, 0x00, 0x00, 0x01, 0x99, 0x27}, kReqInfo}},
        FrameCase{"DATA_empty", [](WriterTest& t) { t.data({}); }, sendDATA,
                  Writes{{0x18}, {0x68}, {0xED}, {0xAE}}},
        FrameCase{"DATA_0x11", [](WriterTest& t) { t.data({0x11}); }, sendDATA,
                  Writes{{0x18}, {0x51}, {0x18}, {0x68}, {0xDD}, {0xEC}}},
        FrameCase{"DATA_0x43_streaming_escapes_crc_low_byte",
                  [](WriterTest& t) {
                      t.data({0x43});
                      t.s.streaming = 1;
                  },
                  sendDATA, Writes{{0x43}, {0x18}, {0x69}, {0xA5}, {0x18}, {0x50}}},
        FrameCase{"DATA_abc", [](WriterTest& t) { t.data({'a', 'b', 'c'}); }, sendDATA,
                  Writes{{'a', 'b', 'c'}, {0x18}, {0x68}, {0x69}, {0xBA}}},
        // Runs between escaped bytes go out whole; no empty writes between
        // escapes that follow each other.
        FrameCase{"DATA_runs_between_escapes",
                  [](WriterTest& t) { t.data({0x10, 0x18, 'x', 'y', 0x13, 'z'}); }, sendDATA,
                  [] {
                      Bytes d = {0x10, 0x18, 'x', 'y', 0x13, 'z', 'h'};
                      Writes w = {{0x18}, {0x50}, {0x18}, {0x58}, {'x', 'y'}, {0x18}, {0x53},
                                  {'z'},  {0x18}, {0x68}};
                      putCrcWrites(w, crc16Of(d.data(), 7));
                      return w;
                  }()},
        // DLE, XON, XOFF and ZDLE with the high bit set are escaped like
        // their plain forms.
        FrameCase{"DATA_high_bit_xon_xoff",
                  [](WriterTest& t) { t.data({0x90, 0x91, 0x92, 0x93, 0x98}); }, sendDATA,
                  [] {
                      Bytes d = {0x90, 0x91, 0x92, 0x93, 0x98, 'h'};
                      Writes w = {{0x18}, {0xD0}, {0x18}, {0xD1}, {0x92}, {0x18}, {0xD3}, {0x18},
                                  {0xD8}, {0x18}, {0x68}};
                      putCrcWrites(w, crc16Of(d.data(), 6));
                      return w;
                  }()},
        FrameCase{"ZDATA_high_bit_xon_xoff",
                  [](WriterTest& t) { t.s.filePos = static_cast<std::int32_t>(0x98939190u); },
                  sendZDATA,
                  [] {
                      Bytes d = {0x0A, 0x90, 0x91, 0x93, 0x98};
                      std::uint16_t crc = crc16Of(d.data(), 5);
                      Bytes frame = {0x2A, 0x18, 0x41, 0x0A, 0x18, 0xD0, 0x18, 0xD1, 0x18, 0xD3, 0x18, 0xD8};
                      putEscaped(frame, std::uint8_t(crc >> 8));
                      putEscaped(frame, std::uint8_t(crc & 0xFF));
                      return Writes{frame};
                  }()},
        // A subpacket that waits for its ZACK is followed by an XON.
        FrameCase{"DATA_zcrcw_then_xon",
                  [](WriterTest& t) {
                      t.s.streaming = 1;
                      t.s.awaitAck = 1;
                      t.data({'a'});
                  },
                  sendDATA,
                  [] {
                      Bytes d = {'a', 'k'};
                      Writes w = {{'a'}, {0x18}, {'k'}};
                      putCrcWrites(w, crc16Of(d.data(), 2));
                      w.push_back({0x11});
                      return w;
                  }()},
        // A CR right after an '@' (either with or without bit 8) is escaped, so
        // that CR @ CR never crosses the line; other CRs and '@'s go bare.
        FrameCase{"DATA_cr_after_at",
                  [](WriterTest& t) { t.data({'@', 0x0D, 'a', 0x0D, 0xC0, 0x8D, '@', '@', 0x0D}); },
                  sendDATA,
                  [] {
                      Bytes d = {'@', 0x0D, 'a', 0x0D, 0xC0, 0x8D, '@', '@', 0x0D, 'h'};
                      Writes w = {{'@'}, {0x18}, {0x4D}, {'a', 0x0D, 0xC0}, {0x18}, {0xCD},
                                  {'@', '@'}, {0x18}, {0x4D}, {0x18}, {0x68}};
                      putCrcWrites(w, crc16Of(d.data(), 10));
                      return w;
                  }()},
        // The '@' may be the last byte of the frame before.
        FrameCase{"DATA_cr_after_an_at_already_sent",
                  [](WriterTest& t) {
                      t.s.lastSent = '@';
                      t.data({0x0D, 'x'});
                  },
                  sendDATA,
                  [] {
                      Bytes d = {0x0D, 'x', 'h'};
                      Writes w = {{0x18}, {0x4D}, {'x'}, {0x18}, {0x68}};
                      putCrcWrites(w, crc16Of(d.data(), 3));
                      return w;
                  }()},
        // Asked for by the receiver, every control character is escaped, with
        // or without bit 8; printable bytes, DEL and 0xFF are not.
        FrameCase{"DATA_controls_escaped_as_asked",
                  [](WriterTest& t) {
                      t.s.escapeControls = 1;
                      t.data({0x00, 0x0D, 'A', 0x8D, 0x1F, 0x9F, 0x20, 0x7F, 0xFF});
                  },
                  sendDATA,
                  [] {
                      Bytes d = {0x00, 0x0D, 'A', 0x8D, 0x1F, 0x9F, 0x20, 0x7F, 0xFF, 'h'};
                      Writes w = {{0x18}, {0x40}, {0x18}, {0x4D}, {'A'}, {0x18}, {0xCD}, {0x18},
                                  {0x5F}, {0x18}, {0xDF}, {0x20, 0x7F, 0xFF}, {0x18}, {0x68}};
                      putCrcWrites(w, crc16Of(d.data(), 10), {true, false});
                      return w;
                  }()},
        FrameCase{"DATA_delete_escaped_where_bit_8_is_asked",
                  [](WriterTest& t) {
                      t.s.escapeControls = 1;
                      t.s.escapeHighBit = 1;
                      t.data({0x7F, 'a', 0xFF, 0x0D});
                  },
                  sendDATA,
                  [] {
                      Bytes d = {0x7F, 'a', 0xFF, 0x0D, 'h'};
                      Writes w = {{0x18}, {'l'}, {'a'}, {0x18}, {'m'}, {0x18}, {0x4D}, {0x18}, {0x68}};
                      putCrcWrites(w, crc16Of(d.data(), 5), {true, true});
                      return w;
                  }()},
        // The offer's NULs and the header's zero bytes are escaped too.
        FrameCase{"ZFILE_controls_escaped_as_asked",
                  [](WriterTest& t) {
                      t.s.escapeControls = 1;
                      withFile(t, "A.REQ", 7);
                  },
                  sendZFILE,
                  [] {
                      const Asked asked{true, false};
                      Bytes head = {0x2A, 0x18, 0x41};
                      Bytes body = {0x04, 0x00, 0x00, 0x00, 0x01};
                      for (auto b : body) putEscaped(head, b, asked);
                      const std::uint16_t hcrc = crc16Of(body.data(), 5);
                      putEscaped(head, std::uint8_t(hcrc >> 8), asked);
                      putEscaped(head, std::uint8_t(hcrc & 0xFF), asked);
                      Bytes info = {'A', '.', 'R', 'E', 'Q', 0, '7', ' ', '0', ' ', '0', ' ', '0', 0};
                      Bytes sub;
                      for (auto b : info) putEscaped(sub, b, asked);
                      sub.insert(sub.end(), {0x18, 0x6B});
                      info.push_back('k');
                      const std::uint16_t crc = crc16Of(info.data(), static_cast<unsigned>(info.size()));
                      putEscaped(sub, std::uint8_t(crc >> 8), asked);
                      putEscaped(sub, std::uint8_t(crc & 0xFF), asked);
                      sub.push_back(0x11);
                      return Writes{head, sub};
                  }()},
        // Name bytes that need it are escaped in the information subpacket;
        // the CRC covers them unescaped.
        FrameCase{"ZFILE_name_with_control_bytes",
                  [](WriterTest& t) { withFile(t, "a\x18\x11\x91.b", 0); }, sendZFILE,
                  [] {
                      Bytes info = {'a', 0x18, 0x11, 0x91, '.', 'b', 0, '0', ' ', '0', ' ', '0', ' ', '0', 0, 'k'};
                      std::uint16_t crc = crc16Of(info.data(), static_cast<unsigned>(info.size()));
                      Bytes sub = {'a', 0x18, 0x58, 0x18, 0x51, 0x18, 0xD1, '.', 'b', 0, '0', ' ', '0', ' ',
                                   '0', ' ', '0', 0, 0x18, 0x6B};
                      putEscaped(sub, std::uint8_t(crc >> 8));
                      putEscaped(sub, std::uint8_t(crc & 0xFF));
                      sub.push_back(0x11);
                      return Writes{{0x2A, 0x18, 0x41, 0x04, 0x00, 0x00, 0x00, 0x01, 0x99, 0x27}, sub};
                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, ZfileOfLongestNameAndSizeFitsOneWrite) {
    // 79 name bytes that all need escaping and the largest size there is.
    std::memset(s.fileName, 0x18, 79);
    s.fileName[79] = '\0';
    s.fileSize = 0xFFFFFFFFu;
    sendZFILE(&s);
    Bytes info(79, 0x18);
    info.push_back(0);
    for (char ch : std::string("4294967295 0 0 0")) info.push_back(static_cast<std::uint8_t>(ch));
    info.push_back(0);
    Bytes sub;
    for (auto b : info) putEscaped(sub, b);
    sub.push_back(0x18);
    sub.push_back('k');
    info.push_back('k');
    std::uint16_t crc = crc16Of(info.data(), static_cast<unsigned>(info.size()));
    putEscaped(sub, std::uint8_t(crc >> 8));
    putEscaped(sub, std::uint8_t(crc & 0xFF));
    sub.push_back(0x11);
    ASSERT_EQ(line.writes.size(), 2u);
    EXPECT_EQ(line.writes[1], sub);
    EXPECT_LE(sub.size(), 184u);
}

// ------------------------------------------------------------ data subpackets

TEST_F(WriterTest, DataWithNothingToEscapeIsOneWriteOfTheWholeBlock) {
    Bytes block(1024);
    for (std::size_t i = 0; i < block.size(); ++i) {
        std::uint8_t b = static_cast<std::uint8_t>(i * 7 + 1);
        if (mustEscape(b)) b = 0x20;
        block[i] = b;
    }
    data(block);
    s.filePos = 2048;
    sendDATA(&s);
    ASSERT_GE(line.writes.size(), 5u);
    ASSERT_LE(line.writes.size(), 7u);
    EXPECT_EQ(line.writes[0], block);
    for (std::size_t i = 1; i < line.writes.size(); ++i) EXPECT_EQ(line.writes[i].size(), 1u) << i;
    EXPECT_EQ(s.filePos, 2048 + 1024);
    // The trailer goes to the line only; the buffer behind the data is left alone.
    block.push_back('h');
    std::uint16_t crc = crc16Of(block.data(), 1025);
    Bytes tail;
    for (std::size_t i = 1; i < line.writes.size(); ++i) tail.push_back(line.writes[i][0]);
    Bytes expected{0x18, 'h'};
    for (std::uint8_t b : {std::uint8_t(crc >> 8), std::uint8_t(crc & 0xFF)}) {
        if (mustEscape(b)) expected.push_back(0x18);
        expected.push_back(mustEscape(b) ? std::uint8_t(b ^ 0x40) : b);
    }
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(Bytes(buffer.begin() + 1024, buffer.begin() + 1028), Bytes(4, 0));
}

// Every byte value survives the escaping, and only the six that need it are
// escaped: the written bytes decode back to the data by the receiving rule.
TEST_F(WriterTest, EveryByteValueIsEscapedOnlyWhenItMustBe) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    data(all);
    sendDATA(&s);
    Bytes decoded;
    const Bytes& w = line.written;
    std::size_t i = 0;
    for (; i < w.size(); ++i) {
        if (w[i] != 0x18) {
            decoded.push_back(w[i]);
            continue;
        }
        std::uint8_t c = w[++i];
        if ((c & 0x60) != 0x40) break;  // frame end
        std::uint8_t plain = c & ~0x40;
        EXPECT_TRUE(mustEscape(plain)) << std::hex << int(plain);
        decoded.push_back(plain);
    }
    EXPECT_EQ(decoded, all);
    ASSERT_LT(i, w.size());
    EXPECT_EQ(w[i], 'h');
    EXPECT_EQ(s.filePos, 256);
}

TEST_F(WriterTest, FailingWriteDoesNotStopDataAndPositionAdvancesAnyway) {
    data({'a', 'b', 'c'});
    s.filePos = 100;
    line.failNext("DosWrite", 5);
    sendDATA(&s);
    // The data write failed; ZDLE, "h" and both CRC bytes (69 BA) were still tried.
    EXPECT_EQ(dosWriteCalls(), 5u);
    EXPECT_EQ(line.writes, (Writes{{0x18}, {0x68}, {0x69}, {0xBA}}));
    EXPECT_EQ(s.filePos, 103);
    EXPECT_TRUE(isError(kCOM001CommsError));
}

// An escaped byte is two writes; the second is not tried once the first has
// failed.
TEST_F(WriterTest, EscapedByteStopsAfterAFailedZdle) {
    s.lastChar = 0x18;
    line.failNext("DosWrite", 5);
    sendEscaped(&s);
    EXPECT_EQ(dosWriteCalls(), 1u);
    EXPECT_TRUE(line.written.empty());

    resetLatch();
    line.calls.clear();
    s.lastChar = 0xAB;
    line.failNext("DosWrite", 5);
    sendHexByte(&s);
    EXPECT_EQ(dosWriteCalls(), 1u);
}

TEST_F(WriterTest, BinaryHeadersAndFixedStringsIgnoreTheLatch) {
    reportError(kZMD009Timeout);
    sendZDATA(&s);
    sendZRQINIT(&s);
    sendRz(&s);
    sendOverAndOut(&s);
    EXPECT_EQ(line.writes.size(), 4u);
}

}  // namespace

namespace {

// What the line saw of an attention string, one entry a service call:
// "write:BYTES", "pause:MS", "break on", "break off".
std::vector<std::string> lineEvents(const ScriptedPlatform& line) {
    std::vector<std::string> events;
    for (const auto& c : line.calls) {
        if (c.service == "DosWrite") {
            events.push_back("write:" + std::string(c.parm.begin(), c.parm.end()));
        } else if (c.service == "DosSleep") {
            events.push_back("pause:" + std::to_string(c.milliseconds));
        } else if (c.service == "DosDevIOCtl" && c.function == ASYNC_SETBREAKON) {
            events.push_back("break on");
        } else if (c.service == "DosDevIOCtl" && c.function == ASYNC_SETBREAKOFF) {
            events.push_back("break off");
        }
    }
    return events;
}

struct AttentionCase {
    const char* name;
    const char* attention;
    bool breakRefused;  // the line cannot send a break
    std::vector<std::string> events;
};
void PrintTo(const AttentionCase& c, std::ostream* os) { *os << c.name; }

class Attention : public WriterTest, public ::testing::WithParamInterface<AttentionCase> {};

TEST_P(Attention, BytesPausesAndBreaksInOrder) {
    const auto& c = GetParam();
    std::snprintf(s.attention, sizeof s.attention, "%s", c.attention);
    if (c.breakRefused) line.failNext("DosDevIOCtl:0x4b", 25);  // ENOTTY
    sendAttention(&s);
    EXPECT_EQ(lineEvents(line), c.events);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(scope.console, "") << "an attention string is no header: nothing is printed";
}

INSTANTIATE_TEST_SUITE_P(
    Writer, Attention,
    ::testing::Values(
        AttentionCase{"None", "", false, {}},
        AttentionCase{"BytesAlone", "\x03\x03", false, {"write:\x03\x03"}},
        AttentionCase{"PauseBytesBreakBytes", "\xdd" "AT\xde" "X", false,
                      {"pause:1000", "write:AT", "break on", "pause:250", "break off", "write:X"}},
        AttentionCase{"TwoPausesInARow", "\xdd\xdd", false, {"pause:1000", "pause:1000"}},
        // Where the line cannot send a break, the far side gets its length
        // of quiet all the same.
        AttentionCase{"BreakRefusedIsAPause", "\xde" "Y", true,
                      {"break on", "pause:250", "write:Y"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A line that stays in break is of no more use: that is the port's failure.
TEST_F(WriterTest, ABreakThatCannotEndLatchesTheFailure) {
    std::snprintf(s.attention, sizeof s.attention, "\xde");
    line.failNext("DosDevIOCtl:0x45", 5);
    sendAttention(&s);
    EXPECT_TRUE(isError(kCOM001CommsError));
    EXPECT_EQ(scope.console, "rc from DosDevIoCtl is 5\n");
}

}  // namespace
