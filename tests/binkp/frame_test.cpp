// SPDX-License-Identifier: MIT
// binkp frames as bytes: what we write, and what the reader makes of bytes
// that come whole, one at a time, or cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binkp/frame.h"

namespace {

using binkp::FrameReader;

// Takes ints so that values above 0x7F can be listed without a narrowing error, and pushes them
// one by one so that zero bytes stay in the string instead of ending it.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Borrows the string's own storage: the pointer holds only while that string lives unchanged.
const unsigned char* raw(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The length counts the number byte as well as the text: sixteen characters of address and one
// number make 17. The header's top bit, 0x80, marks a command.
TEST(BinkpFrame, CommandIsHeaderNumberAndText) {
    std::string out;
    binkp::appendCommand(out, binkp::M_ADR, "2:5020/1@fidonet");
    EXPECT_EQ(out, bytes({0x80, 17, 1}) + "2:5020/1@fidonet");
    out.clear();
    // With no text the number is still there, so the length is 1, not 0.
    binkp::appendCommand(out, binkp::M_EOB, "");
    EXPECT_EQ(out, bytes({0x80, 1, 5}));
}

// 0x1234 has two different bytes, so a swapped order would show. A data frame has no number byte,
// and its length is that of the body alone.
TEST(BinkpFrame, DataHeaderIsBigEndianLength) {
    std::string out;
    const std::string body(0x1234, 'z');
    binkp::appendData(out, body.data(), body.size());
    EXPECT_EQ(out.substr(0, 2), bytes({0x12, 0x34}));
    EXPECT_EQ(out.size(), 2 + body.size());
}

// Both writers are given ten bytes too many and cut them off. The length has 15 bits, so an uncut
// body would run over into the command bit.
TEST(BinkpFrame, TheLongestFramesGoAndComeWhole) {
    std::string out;
    const std::string body(binkp::kMaxFrameBody + 10, 'q');
    binkp::appendData(out, body.data(), body.size());
    ASSERT_EQ(out.size(), 2 + binkp::kMaxFrameBody);
    EXPECT_EQ(out.substr(0, 2), bytes({0x7F, 0xFF}));
    // Goes in behind the data frame without a clear, so that the reader below has two frames back
    // to back.
    binkp::appendCommand(out, binkp::M_NUL, body);
    ASSERT_EQ(out.size(), 2 * (2 + binkp::kMaxFrameBody));
    // 0xFF 0xFF is the command bit over the full length 0x7FFF; the 0 after it is M_NUL's number.
    EXPECT_EQ(out.substr(2 + binkp::kMaxFrameBody, 3), bytes({0xFF, 0xFF, 0}));

    FrameReader reader;
    std::size_t at = reader.feed(raw(out), out.size());
    ASSERT_TRUE(reader.ready());
    EXPECT_EQ(at, 2 + binkp::kMaxFrameBody);
    EXPECT_FALSE(reader.frame().isCommand);
    EXPECT_EQ(reader.frame().body, body.substr(0, binkp::kMaxFrameBody));
    // While a frame stands ready, feed() takes nothing and returns 0. The caller must call next()
    // and then offer the rest again, from where the count left off.
    EXPECT_EQ(reader.feed(raw(out) + at, out.size() - at), 0u);  // one frame at a time
    reader.next();
    at += reader.feed(raw(out) + at, out.size() - at);
    ASSERT_TRUE(reader.ready());
    EXPECT_EQ(at, out.size());
    EXPECT_EQ(reader.frame().command, binkp::M_NUL);
    // One byte shorter than the data body, since the command's number takes up one byte of the
    // frame.
    EXPECT_EQ(reader.frame().body, body.substr(0, binkp::kMaxFrameBody - 1));
}

TEST(BinkpFrame, ReaderTakesBytesOneAtATime) {
    std::string out;
    binkp::appendCommand(out, binkp::M_OK, "non-secure");
    binkp::appendData(out, "ab", 2);
    FrameReader reader;
    std::vector<std::string> got;
    for (char c : out) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Each byte is taken, whether it belongs to header, number or body, and the frame is ready
        // on its last byte, with no further call.
        EXPECT_EQ(reader.feed(&b, 1), 1u);
        if (!reader.ready()) {
            EXPECT_TRUE(reader.midFrame());
            continue;
        }
        const binkp::Frame f = reader.frame();
        // The body is copied into a string of its own before next() moves the reader on.
        got.push_back((f.isCommand ? "cmd " + std::to_string(f.command) + " " : "data ") +
                      std::string(f.body));
        reader.next();
        EXPECT_FALSE(reader.midFrame());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"cmd 4 non-secure", "data ab"}));
}

// The argument is a std::string and not a C string, because one case expects a NUL inside it. A
// command of -1 stands for a frame that carried no number.
struct ArgumentCase {
    const char* label;
    std::string frame;
    int command;
    std::string argument;
};

class BinkpFrameArgument : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(BinkpFrameArgument, ReadsAsExpected) {
    const ArgumentCase& c = GetParam();
    FrameReader reader;
    EXPECT_EQ(reader.feed(raw(c.frame), c.frame.size()), c.frame.size());
    ASSERT_TRUE(reader.ready());
    EXPECT_TRUE(reader.frame().isCommand);
    EXPECT_EQ(reader.frame().command, c.command);
    EXPECT_EQ(reader.frame().body, c.argument);
}

// In TwoNuls the length 5 covers the number, "ok" and two NULs; one NUL is dropped, which leaves
// three bytes of argument. An unknown number such as 99 is handed on as it came, not refused by
// the reader.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinkpFrameArgument,
    ::testing::Values(
        ArgumentCase{"Plain", bytes({0x80, 4, 0}) + "SYS", 0, "SYS"},
        // One trailing NUL, as a C string's, is no part of the text.
        ArgumentCase{"TrailingNul", bytes({0x80, 5, 0}) + "SYS" + bytes({0}), 0, "SYS"},
        // Only one: a second is text (and the name checks refuse it).
        ArgumentCase{"TwoNuls", bytes({0x80, 5, 4}) + "ok" + bytes({0, 0}), 4, std::string("ok\0", 3)},
        ArgumentCase{"NumberOnly", bytes({0x80, 1, 5}), 5, ""},
        ArgumentCase{"NumberAndNul", bytes({0x80, 2, 5, 0}), 5, ""},
        // A command frame with no number at all.
        ArgumentCase{"Empty", bytes({0x80, 0}), -1, ""},
        ArgumentCase{"UnknownNumber", bytes({0x80, 2, 99}) + "x", 99, "x"}),
    [](const auto& info) { return std::string(info.param.label); });

// The header promises ten bytes and three come, so the frame is never ready. midFrame() is what
// tells such an ending from one between two frames, where a fresh reader also stands.
TEST(BinkpFrame, CutShortIsMidFrame) {
    const std::string frame = bytes({0x00, 10}) + "abc";
    FrameReader reader;
    EXPECT_FALSE(reader.midFrame());
    reader.feed(raw(frame), frame.size());
    EXPECT_FALSE(reader.ready());
    EXPECT_TRUE(reader.midFrame());
    const unsigned char first = 0x80;
    // Half a header is enough to be inside a frame, though the length is not yet known.
    FrameReader header;
    header.feed(&first, 1);
    EXPECT_TRUE(header.midFrame());
}

// A length of 0 must make the frame ready on the header alone: a reader that waited for a first
// body byte would hold it back.
TEST(BinkpFrame, EmptyDataFrameIsAFrame) {
    const std::string frame = bytes({0x00, 0x00});
    FrameReader reader;
    EXPECT_EQ(reader.feed(raw(frame), frame.size()), 2u);
    ASSERT_TRUE(reader.ready());
    EXPECT_FALSE(reader.frame().isCommand);
    EXPECT_TRUE(reader.frame().body.empty());
}

}  // namespace
