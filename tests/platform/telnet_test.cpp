// SPDX-License-Identifier: MIT
// The telnet codec as a table: what the far side sends, in the chunks the
// line happens to deliver, against the data it carries and our answers; and
// what our data becomes on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/telnet.h"

namespace {

using Bytes = std::string;  // raw bytes, 0xFF and NUL included

// The command codes are plain char, so they join directly with string literals and compare byte
// for byte inside Bytes.
constexpr char IAC = '\xff', WILL = '\xfb', WONT = '\xfc', DO = '\xfd', DONT = '\xfe',
               SB = '\xfa', SE = '\xf0';
// BINARY is the value 0, so a command that names it holds a NUL and can't be written as an
// ordinary C string. The underscore keeps ECHO_ apart from the ECHO macro of <termios.h>.
constexpr char BINARY = '\x00', SGA = '\x03', ECHO_ = '\x01', TTYPE = '\x18', NAWS = '\x1f';

// The braces pick the initializer-list constructor, which keeps all three bytes even when the
// option is NUL.
Bytes cmd(char verb, char option) { return Bytes{IAC, verb, option}; }

struct DecodeCase {
    const char* label;
    // Decides how an agreement reads: after our requests a WILL or DO for the same option is their
    // answer and gets none back; without them it is a request that we answer.
    bool weAsked;                  // our opening requests went out first
    Bytes before;                  // sent by the far side earlier (its answers are not checked)
    std::vector<Bytes> chunks;     // then this, as the line delivers it
    // Compared after the results of all chunks are joined, so a row fixes which bytes arrive, not
    // which call delivers them.
    Bytes data;                    // what the chunks carry
    Bytes replies;                 // our answers to the chunks
    // The state after the last chunk. The far side's WILL BINARY turns binaryIn on, its DO BINARY
    // turns binaryOut on.
    bool binaryIn, binaryOut;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as a
// dump of the struct's raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

// Six commands of three bytes, 18 in all. The split row cuts them into 7, 4 and 7 bytes: the first
// cut falls after the IAC of the third command, the second between DONT and its option in the
// fourth.
const Bytes kServerOpening = cmd(WILL, SGA) + cmd(DO, SGA) + cmd(WILL, ECHO_) + cmd(DONT, ECHO_) +
                             cmd(DO, BINARY) + cmd(WILL, BINARY);
const Bytes kBinaryBoth = cmd(WILL, BINARY) + cmd(DO, BINARY);

// The answers follow one rule: reply to a request or to a change of state, never to a
// confirmation. WONT BINARY is answered with DONT BINARY when the option was on, but with nothing
// when it only turns down our request. Literals with a NUL inside need their explicit length:
// Bytes("a\r\0b\r\nc", 7) is seven bytes, of which six come out as data, since the NUL after the
// first CR is dropped.
const DecodeCase kDecodeCases[] = {
    {"PlainDataPasses", true, "", {"abc\x01\x7f\x80"}, "abc\x01\x7f\x80", "", false, false},
    {"DoubledIacIsOneByte", true, kBinaryBoth, {Bytes{'a', IAC, IAC, 'b'}}, Bytes{'a', IAC, 'b'},
     "", true, true},
    {"DoubledIacSplitAcrossReads", true, kBinaryBoth, {Bytes{'a', IAC}, Bytes{IAC, 'b'}},
     Bytes{'a', IAC, 'b'}, "", true, true},
    {"ServerOpeningAfterOurRequests", true, "", {kServerOpening}, "", cmd(DONT, ECHO_), true,
     true},
    {"ServerOpeningSplitMidCommand", true, "",
     {kServerOpening.substr(0, 7), kServerOpening.substr(7, 4), kServerOpening.substr(11)}, "",
     cmd(DONT, ECHO_), true, true},
    {"PeerAsksFirstIsAgreed", false, "", {cmd(WILL, BINARY) + cmd(DO, BINARY) + cmd(DO, SGA)}, "",
     cmd(DO, BINARY) + cmd(WILL, BINARY) + cmd(WILL, SGA), true, true},
    {"AgreedAgainIsNotAnswered", true, kBinaryBoth, {kBinaryBoth}, "", "", true, true},
    {"OtherOptionsRefused", true, "", {cmd(DO, TTYPE) + cmd(WILL, NAWS) + cmd(DO, ECHO_)}, "",
     cmd(WONT, TTYPE) + cmd(DONT, NAWS) + cmd(WONT, ECHO_), false, false},
    {"RefusalOfARefusedOptionIsNotAnswered", true, "", {cmd(WONT, NAWS) + cmd(DONT, TTYPE)}, "",
     "", false, false},
    {"BinaryWithdrawnIsAcknowledged", true, kBinaryBoth, {cmd(WONT, BINARY) + cmd(DONT, BINARY)},
     "", cmd(DONT, BINARY) + cmd(WONT, BINARY), false, false},
    {"OurRequestRefusedNeedsNoAnswer", true, "", {cmd(WONT, BINARY) + cmd(DONT, BINARY)}, "", "",
     false, false},
    {"CrNulIsCrOutsideBinary", true, "", {Bytes("a\r\0b\r\nc", 7)}, "a\rb\r\nc", "", false, false},
    {"CrNulSplitAcrossReads", true, "", {"a\r", Bytes("\0b", 2)}, "a\rb", "", false, false},
    {"NulAloneStaysOutsideBinary", true, "", {Bytes("\0\0", 2)}, Bytes("\0\0", 2), "", false,
     false},
    {"CrNulIsDataInBinary", true, kBinaryBoth, {Bytes("\r\0\r\0", 4)}, Bytes("\r\0\r\0", 4), "",
     true, true},
    {"SubnegotiationSkippedWhole", true, "",
     {Bytes{'x', IAC, SB, TTYPE, '\x01', IAC, IAC, 'v', 't', IAC, SE, 'y'}}, "xy", "", false,
     false},
    {"SubnegotiationSplitAtItsEnd", true, "", {Bytes{IAC, SB, NAWS, '\0', IAC}, Bytes{SE, 'z'}},
     "z", "", false, false},
    {"CommandsCarryNoData", true, "", {Bytes{'a', IAC, '\xf1', 'b', IAC, '\xf9', IAC, '\xf2'}},
     "ab", "", false, false},
};

class TelnetDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TelnetDecode, DataAndAnswers) {
    const DecodeCase& c = GetParam();
    TelnetCodec codec;
    std::uint8_t opening[16];
    if (c.weAsked) {
        // Four requests of three bytes each.
        ASSERT_EQ(codec.start(opening), 12u);
    }
    std::uint8_t replies[TelnetCodec::kReplyRoom];
    std::size_t replyLen = 0;
    // A copy, because decode works in place and the row is const. For rows with nothing earlier
    // this is a call with length 0, which has to leave the codec as it was.
    Bytes before = c.before;
    codec.decode(reinterpret_cast<std::uint8_t*>(before.data()), before.size(), replies, &replyLen);

    Bytes data, answers;
    // Taken by value on purpose: decode overwrites the chunk with the data it carries.
    for (Bytes chunk : c.chunks) {
        std::size_t n = codec.decode(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size(),
                                     replies, &replyLen);
        // The data is now the first n bytes of the chunk; what lies behind them is left over from
        // the input.
        data += chunk.substr(0, n);
        // replyLen counts the answers of this call alone, so they are gathered here before the
        // next call writes over them.
        answers.append(reinterpret_cast<char*>(replies), replyLen);
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(answers, c.replies);
    EXPECT_EQ(codec.binaryIn(), c.binaryIn);
    EXPECT_EQ(codec.binaryOut(), c.binaryOut);
}

// The labels become test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TelnetDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& i) { return std::string(i.param.label); });

TEST(TelnetStart, AsksBinaryBothWaysAndSuppressGoAhead) {
    TelnetCodec codec;
    std::uint8_t out[16];
    std::size_t n = codec.start(out);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), n),
              cmd(WILL, BINARY) + cmd(DO, BINARY) + cmd(WILL, SGA) + cmd(DO, SGA));
    // Asking is not enough: the flags change only once the far side agrees.
    EXPECT_FALSE(codec.binaryIn() || codec.binaryOut()) << "nothing is in force before the answers";
}

// A far side that negotiates without end is answered a bounded number of
// times, and the data between its negotiations still arrives.
TEST(TelnetDecodeBound, EndlessNegotiationGetsBoundedAnswers) {
    TelnetCodec codec;
    std::uint8_t replies[TelnetCodec::kReplyRoom];
    std::size_t replyLen = 0, total = 0;
    Bytes data;
    for (int i = 0; i < 10'000; ++i) {
        // Both commands ask for options we refuse, so each would normally draw a three-byte
        // answer. The chunk is built anew each round because decode overwrites it.
        Bytes chunk = cmd(DO, TTYPE) + cmd(WILL, ECHO_) + "d";
        std::size_t n = codec.decode(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size(),
                                     replies, &replyLen);
        ASSERT_LE(replyLen, TelnetCodec::kReplyRoom);
        total += replyLen;
        data += chunk.substr(0, n);
    }
    // The bound covers the whole life of the codec, not one call: 20,000 requests arrive, yet only
    // kRepliesMax answers of three bytes go out, and the data between them does not renew the
    // allowance.
    EXPECT_EQ(total, 3u * TelnetCodec::kRepliesMax);
    EXPECT_EQ(data, Bytes(10'000, 'd'));
    EXPECT_EQ(codec.ended(), TelnetCodec::Ended::No) << "data between the commands";
}

// Commands alone, without data between them, have a bound of their own: past
// it the far side has ended the line, named by the kind of command it was
// sending, and nothing more is decoded. Up to the bound all is as before.
struct RunCase {
    const char* label;
    Bytes opening;  // sent once
    // Must carry no data byte, since one would start the count again and the bound would not be
    // reached.
    Bytes unit;     // then this again and again
    TelnetCodec::Ended ended;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

class TelnetCommandRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(TelnetCommandRun, EndsTheLineAtItsBound) {
    const RunCase& c = GetParam();
    TelnetCodec codec;
    std::uint8_t replies[TelnetCodec::kReplyRoom];
    std::size_t replyLen = 0;
    // The stream grows until it is longer than kCommandRunMax, so a byte at that index exists for
    // the step past the bound. The opening bytes count towards the run too.
    Bytes stream = c.opening;
    while (stream.size() <= TelnetCodec::kCommandRunMax) stream += c.unit;
    // Up to the bound, in chunks of 100: no data, not ended.
    for (std::size_t at = 0; at < TelnetCodec::kCommandRunMax; at += 100) {
        // The last chunk is cut short, so that exactly kCommandRunMax bytes have gone in when the
        // loop ends.
        Bytes chunk = stream.substr(at, std::min<std::size_t>(100, TelnetCodec::kCommandRunMax - at));
        EXPECT_EQ(codec.decode(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size(), replies,
                               &replyLen),
                  0u);
    }
    EXPECT_EQ(codec.ended(), TelnetCodec::Ended::No);
    // One command byte more ends it; what follows (the end of any
    // subnegotiation, then data) is not decoded.
    Bytes more = stream.substr(TelnetCodec::kCommandRunMax, 1) + Bytes{IAC, SE} + "data";
    // The IAC SE would close an open subnegotiation, so a codec that still decoded would return
    // the four bytes of "data" here instead of 0.
    EXPECT_EQ(codec.decode(reinterpret_cast<std::uint8_t*>(more.data()), more.size(), replies,
                           &replyLen),
              0u);
    EXPECT_EQ(codec.ended(), c.ended);
}

// The last row closes each of its subnegotiations properly, which shows that completing one does
// not restart the count; only data does.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetCommandRun,
    ::testing::Values(
        RunCase{"NegotiationWithoutEnd", "", cmd(DO, TTYPE) + cmd(WILL, ECHO_),
                TelnetCodec::Ended::Negotiation},
        RunCase{"SubnegotiationWithoutEnd", Bytes{IAC, SB, TTYPE}, "x",
                TelnetCodec::Ended::Subnegotiation},
        RunCase{"SubnegotiationsOneAfterAnother", "",
                Bytes{IAC, SB, NAWS, '\0', 'P', '\0', '\x18', IAC, SE},
                TelnetCodec::Ended::Subnegotiation}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.label); });

// A data byte starts the count again, a doubled IAC included.
TEST(TelnetCommandRunOther, DataStartsTheCountAgain) {
    TelnetCodec codec;
    std::uint8_t replies[TelnetCodec::kReplyRoom];
    std::size_t replyLen = 0;
    Bytes data;
    // Each round stops just short of the bound, so a count carried over from one round to the next
    // would end the line in the second. WONT NAWS refuses an option that is already off and so
    // draws no answer.
    for (int round = 0; round < 4; ++round) {
        Bytes chunk;
        while (chunk.size() < TelnetCodec::kCommandRunMax - 3) chunk += cmd(WONT, NAWS);
        chunk += round % 2 ? Bytes{IAC, IAC} : Bytes("d");
        const std::size_t n = codec.decode(reinterpret_cast<std::uint8_t*>(chunk.data()),
                                           chunk.size(), replies, &replyLen);
        data += chunk.substr(0, n);
    }
    EXPECT_EQ(codec.ended(), TelnetCodec::Ended::No);
    EXPECT_EQ(data, Bytes("d") + Bytes{IAC} + "d" + Bytes{IAC});
}

struct EncodeCase {
    const char* label;
    bool binaryOut;
    Bytes data;
    // At most 64, the size of the output buffer in the test.
    std::size_t room;
    Bytes wire;
    // Input bytes consumed, which is less than the size of data when the room runs out; the caller
    // must offer the rest again.
    std::size_t taken;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.label; }

// A byte that needs two on the wire goes out whole or not at all. With room 2, 'a' takes one place
// and the doubled IAC does not fit in the other, so one byte is written and one taken. Outside
// BINARY each CR gets a NUL, even before LF: the five bytes of "a\rb\r\n" become seven.
const EncodeCase kEncodeCases[] = {
    {"IacDoubled", true, Bytes{'a', IAC, IAC, 'b'}, 64, Bytes{'a', IAC, IAC, IAC, IAC, 'b'}, 4},
    {"CrAloneInBinary", true, "\r\r\n", 64, "\r\r\n", 3},
    {"CrNulOutsideBinary", false, "a\rb\r\n", 64, Bytes("a\r\0b\r\0\n", 7), 5},
    {"NulAndOtherBytesAsTheyAre", false, Bytes("\0\x01\xfe", 3), 64, Bytes("\0\x01\xfe", 3), 3},
    {"NoHalfOfAPairAtTheEnd", true, Bytes{'a', IAC}, 2, "a", 1},
    {"NoHalfOfCrNulAtTheEnd", false, "ab\r", 3, "ab", 2},
    {"ExactRoom", true, Bytes{IAC, 'x'}, 3, Bytes{IAC, IAC, 'x'}, 2},
};

class TelnetEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(TelnetEncode, WireBytes) {
    const EncodeCase& c = GetParam();
    TelnetCodec codec;
    // The state can only be reached by negotiation: we ask, and the far side's DO BINARY grants
    // our direction.
    if (c.binaryOut) {
        std::uint8_t opening[16], replies[TelnetCodec::kReplyRoom];
        std::size_t replyLen = 0;
        codec.start(opening);
        Bytes agree = cmd(DO, BINARY);
        codec.decode(reinterpret_cast<std::uint8_t*>(agree.data()), agree.size(), replies,
                     &replyLen);
        // Stops here if the negotiation failed, as the wire bytes below would then be checked
        // against the wrong state.
        ASSERT_TRUE(codec.binaryOut());
    }
    std::uint8_t out[64];
    std::size_t taken = 0;
    std::size_t n = codec.encode(reinterpret_cast<const std::uint8_t*>(c.data.data()),
                                 c.data.size(), out, c.room, &taken);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), n), c.wire);
    EXPECT_EQ(taken, c.taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetEncode, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& i) { return std::string(i.param.label); });

// Every byte value, through our encoder and a decoder on the far side, in
// both states of BINARY: what arrives is what was sent.
TEST(TelnetRoundTrip, EveryByteValueArrivesAsSent) {
    for (bool binary : {false, true}) {
        TelnetCodec ours, theirs;
        std::uint8_t scratch[16], replies[TelnetCodec::kReplyRoom];
        std::size_t replyLen = 0;
        if (binary) {
            // Both ends send their requests into the same scratch buffer, which is thrown away;
            // the agreement is fed to each by hand instead.
            ours.start(scratch);
            theirs.start(scratch);
            Bytes agree = kBinaryBoth;
            ours.decode(reinterpret_cast<std::uint8_t*>(agree.data()), agree.size(), replies, &replyLen);
            // Filled again because the first decode may have changed it.
            agree = kBinaryBoth;
            theirs.decode(reinterpret_cast<std::uint8_t*>(agree.data()), agree.size(), replies, &replyLen);
        }
        Bytes sent;
        // Three passes also put 0xFF directly before 0x00 where one pass meets the next.
        for (int r = 0; r < 3; ++r)
            for (int b = 0; b < 256; ++b) sent += static_cast<char>(b);
        // Runs of IAC and of CR with NUL, CR or LF behind it are the sequences where escaping
        // could go wrong.
        sent += Bytes(50, IAC) + Bytes("\r\0\r\0\r\r\n", 7);
        // No byte becomes more than two on the wire, so twice the input is room enough: 768 + 50 +
        // 7 = 825 bytes need at most 1650.
        Bytes wire(2 * sent.size(), '\0');
        std::size_t taken = 0;
        std::size_t n = ours.encode(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size(),
                                    reinterpret_cast<std::uint8_t*>(wire.data()), wire.size(), &taken);
        ASSERT_EQ(taken, sent.size());
        std::size_t got = theirs.decode(reinterpret_cast<std::uint8_t*>(wire.data()), n, replies,
                                        &replyLen);
        // Compared with == inside EXPECT_TRUE, so that a failure does not print both long binary
        // strings.
        EXPECT_TRUE(wire.substr(0, got) == sent) << (binary ? "binary" : "not binary");
        // An answer here would mean that a data byte had been read as a command.
        EXPECT_EQ(replyLen, 0u);
    }
}

}  // namespace
