// SPDX-License-Identifier: MIT
// The sending side against a scripted receiver on the scripted line: the
// frames it puts on the line, the lines it prints, and how each of its loops
// recovers or gives up. The fake clock makes every timeout instant.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "support/zm_frames.h"
#include "zmodem/sender.h"

namespace {

using namespace zmf;
using Strings = std::vector<std::string>;

constexpr std::uint8_t kZrinitFlags = 0x23;

// A hex header whose CRC does not match its body.
Bytes badHexHeader(std::uint8_t type) {
    Bytes b = hexHeader(type);
    b[17] = b[17] == '0' ? '1' : '0';
    return b;
}

// The name in a ZFILE information subpacket.
std::string offeredName(const Frame& f) {
    std::string name;
    for (auto c : f.bytes) {
        if (c == 0) break;
        name += static_cast<char>(c);
    }
    return name;
}

// A receiver that does what is asked of it unless a test says otherwise.
// Each answer may be empty (the receiver stays silent).
struct SenderTest : ::testing::Test {
    EngineRig rig;
    ZMSession* s = &rig.session;
    std::string& console = rig.scope.console;

    int zrqinits = 0, zfiles = 0, dataSubpackets = 0, zeofs = 0, zfins = 0;
    std::function<Bytes(int)> onZrqinit = [](int) { return hexHeader(1, flags(kZrinitFlags)); };
    std::function<Bytes(const Frame&, int)> onZfile = [](const Frame&, int) {
        return hexHeader(9, position(0));
    };
    std::function<Bytes(const Frame&, int)> onData = [](const Frame&, int) { return Bytes{}; };
    std::function<Bytes(const Frame&, int)> onZeof = [](const Frame&, int) {
        return hexHeader(1, flags(kZrinitFlags));
    };
    std::function<Bytes(int)> onZfin = [](int) { return hexHeader(8); };
    std::function<Bytes(int)> onZnak = [](int) { return Bytes{}; };
    int znaks = 0;

    // Where the receiver is in the data: set by each ZDATA, moved on by each
    // subpacket.
    std::uint32_t dataPos = 0;
    int lastHeader = -1;
    // Each frame we wrote, with the fake clock's time when it was complete.
    std::vector<std::pair<std::string, std::uint64_t>> seenAt;
    std::uint64_t timeOf(const std::string& frame) const {
        for (auto& [what, at] : seenAt)
            if (what == frame) return at;
        return ~0ull;
    }

    SenderTest() {
        rig.peer.onFrame = [this](const Frame& f) {
            seenAt.emplace_back(describe(f), rig.line.now);
            Bytes answer;
            if (f.kind == Frame::Header) lastHeader = f.type;
            if (f.kind == Frame::Header && f.type == 10) dataPos = f.pos();
            if (f.kind == Frame::Header && f.type == 0) {
                answer = onZrqinit(++zrqinits);
            } else if (f.kind == Frame::Subpacket && lastHeader == 4) {
                answer = onZfile(f, ++zfiles);
            } else if (f.kind == Frame::Subpacket) {
                dataPos += static_cast<std::uint32_t>(f.bytes.size());
                answer = onData(f, ++dataSubpackets);
                // A subpacket that ends with ZCRCW is acknowledged unless the
                // test answers it otherwise.
                if (answer.empty() && f.end == 'k') answer = hexHeader(3, position(dataPos));
            } else if (f.kind == Frame::Header && f.type == 11) {
                answer = onZeof(f, ++zeofs);
            } else if (f.kind == Frame::Header && f.type == 8) {
                answer = onZfin(++zfins);
            } else if (f.kind == Frame::Header && f.type == 6) {
                answer = onZnak(++znaks);
            }
            if (!answer.empty()) rig.peer.send(answer);
        };
    }

    // Files made in the working directory and listed through the directory
    // search, as the session driver lists the request file.
    void sendList(const std::vector<std::pair<std::string, Bytes>>& files,
                  const char* pattern = "*") {
        for (auto& [name, contents] : files) {
            writeFile(name, contents);
            rig.line.files.emplace_back(name, static_cast<ULONG>(contents.size()));
        }
        buildSendList(&rig.endpoint, pattern);
    }
    Strings frames() const { return describe(rig.written()); }
    Strings framesFrom(const std::string& first) const {
        return describeFrom(rig.written(), first);
    }
    std::string latched() const { return errorPending ? std::string(errorText) : std::string(); }
};

// ------------------------------------------------------------ what the receiver asks for

// The CRC-32 of ZMODEM (and of zip), bit by bit.
std::uint32_t bitwiseCrc32(const Bytes& bytes) {
    std::uint32_t c = 0xFFFFFFFF;
    for (std::uint8_t b : bytes) {
        c ^= b;
        for (int i = 0; i < 8; ++i) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// A receiver that asks in its ZRINIT for control characters escaped gets the
// request file's CR LF as ZDLE sequences; one that does not gets them bare.
struct AskedCase {
    const char* name;
    std::uint8_t zf0;
    const char* present;  // in what we wrote
    const char* absent;
};
void PrintTo(const AskedCase& c, std::ostream* os) { *os << c.name; }

class SenderEscapes : public SenderTest, public ::testing::WithParamInterface<AskedCase> {};

TEST_P(SenderEscapes, AsTheReceiverAsks) {
    const auto& c = GetParam();
    const Bytes request = bytesOf("FILES\r\nX\x7F\r\n");
    sendList({{"00FA0001.REQ", request}}, "00FA0001.REQ");
    onZrqinit = [&c](int) { return hexHeader(1, flags(c.zf0)); };
    onZeof = [&c](const Frame&, int) { return hexHeader(1, flags(c.zf0)); };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    const std::string wire(rig.line.written.begin(), rig.line.written.end());
    EXPECT_NE(wire.find(c.present), std::string::npos);
    EXPECT_EQ(wire.find(c.absent), std::string::npos);
    // What the receiver decodes is the file.
    Bytes data;
    for (const Frame& f : rig.written())
        if (f.kind == Frame::Subpacket && f.end != 'k') data.insert(data.end(), f.bytes.begin(), f.bytes.end());
    EXPECT_EQ(data, request);
}

INSTANTIATE_TEST_SUITE_P(
    Asked, SenderEscapes,
    ::testing::Values(AskedCase{"Nothing", kZrinitFlags, "S\r\nX\x7F\r\n", "S\x18M"},
                      AskedCase{"Controls", kZrinitFlags | 0x40, "S\x18M\x18JX\x7F\x18M\x18J", "S\r"},
                      AskedCase{"ControlsAndBit8", kZrinitFlags | 0xC0, "X\x18l\x18M", "X\x7F"}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver whose ZRINIT gives a buffer length gets the data in segments of
// at most that many bytes, each ended with ZCRCW and acknowledged before the
// next one; one that cannot take data while it writes (no CANOVIO) gets every
// subpacket acknowledged.
struct SegmentCase {
    const char* name;
    std::uint16_t bufferLength;
    std::uint8_t zf0;
    Strings frames;  // from the first ZDATA on, up to ZEOF
};
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class SenderSegments : public SenderTest, public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(SenderSegments, AsTheReceiversBufferAllows) {
    const auto& c = GetParam();
    const Bytes contents = pattern(5000, 4);
    sendList({{"BIG", contents}});
    onZrqinit = [&c](int) {
        return hexHeader(1, {std::uint8_t(c.bufferLength & 0xFF), std::uint8_t(c.bufferLength >> 8), 0,
                             c.zf0});
    };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    Strings want = c.frames;
    want.insert(want.end(), {"ZEOF 5000", "ZFIN", "raw OO"});
    EXPECT_EQ(framesFrom("ZDATA 0"), want);
    EXPECT_EQ(assemble(rig.written()), contents);
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, SenderSegments,
    ::testing::Values(
        SegmentCase{"NoLimit", 0, kZrinitFlags,
                    {"ZDATA 0", "data 1024 ZCRCG", "data 1024 ZCRCG", "data 1024 ZCRCG",
                     "data 1024 ZCRCG", "data 904 ZCRCE"}},
        SegmentCase{"Buffer2048", 2048, kZrinitFlags,
                    {"ZDATA 0", "data 1024 ZCRCG", "data 1024 ZCRCW", "ZDATA 2048",
                     "data 1024 ZCRCG", "data 1024 ZCRCW", "ZDATA 4096", "data 904 ZCRCE"}},
        // Whole blocks only: 3000 bytes hold two.
        SegmentCase{"Buffer3000", 3000, kZrinitFlags,
                    {"ZDATA 0", "data 1024 ZCRCG", "data 1024 ZCRCW", "ZDATA 2048",
                     "data 1024 ZCRCG", "data 1024 ZCRCW", "ZDATA 4096", "data 904 ZCRCE"}},
        // A buffer smaller than a block makes the subpackets smaller.
        SegmentCase{"Buffer1500", 1500, kZrinitFlags,
                    {"ZDATA 0", "data 1024 ZCRCW", "ZDATA 1024", "data 1024 ZCRCW", "ZDATA 2048",
                     "data 1024 ZCRCW", "ZDATA 3072", "data 1024 ZCRCW", "ZDATA 4096",
                     "data 904 ZCRCE"}},
        SegmentCase{"Buffer700", 700, kZrinitFlags,
                    {"ZDATA 0", "data 700 ZCRCW", "ZDATA 700", "data 700 ZCRCW", "ZDATA 1400",
                     "data 700 ZCRCW", "ZDATA 2100", "data 700 ZCRCW", "ZDATA 2800",
                     "data 700 ZCRCW", "ZDATA 3500", "data 700 ZCRCW", "ZDATA 4200",
                     "data 700 ZCRCW", "ZDATA 4900", "data 100 ZCRCE"}},
        // The last subpacket waits for its ZACK too: the ZEOF behind it
        // would come while such a receiver writes to its disk.
        SegmentCase{"NoOverlappedIo", 0, kZrinitFlags & ~0x02,
                    {"ZDATA 0", "data 1024 ZCRCW", "ZDATA 1024", "data 1024 ZCRCW", "ZDATA 2048",
                     "data 1024 ZCRCW", "ZDATA 3072", "data 1024 ZCRCW", "ZDATA 4096",
                     "data 904 ZCRCW"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ a normal run

TEST_F(SenderTest, NormalRunOfThirtyBytePrintsTheFullProgressSequence) {
    const Bytes request = bytesOf("FILES\r\nNODELIST.ZIP\r\nABC\r\n12\r\n");
    ASSERT_EQ(request.size(), 30u);
    sendList({{"00FA0001.REQ", request}}, "00FA0001.REQ");

    sendSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(console,
              "sending ZRQINIT\n"
              "getting ZMHeader\n"
              "received headerType 1\n"
              "opening file 00FA0001.REQ\n"
              "sending ZFILE\n"
              "received headerType 9\n"
              "seeking to offset 0\n"
              "in state machine\n"
              "in SM_SENDZDATA\n"
              "read 30 bytes\n"
              "in SM_SENDDATA\n"
              "calling sendDATA\n"
              "immediate\n"
              "fin\n"
              "read 0 bytes\n"
              "calling sendDATA\n"
              "immediate\n"
              "fin\n"
              "in SM_SENDZEOF\n"
              "sending header b\n"
              "in SM_WAITZRINIT\n"
              "received headerType 1\n"
              "opening file \n"
              "failed to open file \n"
              "sending ZFIN\n"
              "sending header 8\n"
              "received headerType 8\n");
    EXPECT_EQ(frames(), (Strings{"raw rz\\x0d", "ZRQINIT", "ZFILE", "data 22 ZCRCW", "ZDATA 0",
                                 "data 30 ZCRCG", "data 0 ZCRCE", "ZEOF 30", "ZFIN", "raw OO"}));
    auto w = rig.written();
    EXPECT_EQ(w[3].bytes, fileInfo("00FA0001.REQ", "30 0 0 0"));
    EXPECT_EQ(w[4].format, 'C');  // the receiver checks CRC-32 (CANFC32 in its ZRINIT)
    EXPECT_EQ(assemble(w), request);
    // Nothing is read after "OO", and the file sent has been let go.
    EXPECT_EQ(rig.line.writes.back(), bytesOf("OO"));
    EXPECT_EQ(rig.endpoint.currentFile, nullptr);
}

// A receiver that checks CRC-32 (CANFC32 in its ZRINIT) gets binary headers
// and data subpackets with CRC-32, one that does not gets CRC-16: CRC-16 lets
// one damaged subpacket in 65 536 through as good, and on a noisy line that
// is now and then a corrupted file taken as whole.
struct CrcCase {
    const char* name;
    std::uint8_t zf0;
    char format;
};
void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class SenderCrc : public SenderTest, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(SenderCrc, FollowsTheReceiversZrinit) {
    const auto& c = GetParam();
    const Bytes contents = pattern(3000);
    sendList({{"F", contents}});
    onZrqinit = [c](int) { return hexHeader(1, flags(c.zf0)); };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    int binary = 0, subpackets = 0;
    for (const Frame& f : rig.written()) {
        if (f.kind == Frame::Header && f.format != 'B') {
            ++binary;
            EXPECT_EQ(f.format, c.format) << describe(f);
        }
        if (f.kind == Frame::Subpacket) ++subpackets;
        EXPECT_TRUE(f.crcOk) << describe(f);
    }
    EXPECT_EQ(binary, 2);  // ZFILE and ZDATA
    EXPECT_EQ(subpackets, 4);  // the offer's and three of data
    EXPECT_EQ(assemble(rig.written()), contents);
}

INSTANTIATE_TEST_SUITE_P(Receivers, SenderCrc,
                         ::testing::Values(CrcCase{"Crc32", kZrinitFlags, 'C'},
                                           CrcCase{"Crc16", kZrinitFlags & ~0x20, 'A'}),
                         [](const auto& info) { return std::string(info.param.name); });

// The frames of one file, from its ZDATA (or ZEOF) to the ZEOF.
struct SizeCase {
    std::size_t size;
    Strings frames;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class SenderSizes : public SenderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SenderSizes, SubpacketsAndTheirEnds) {
    const auto& c = GetParam();
    const Bytes contents = pattern(c.size, static_cast<unsigned>(c.size));
    sendList({{"F.BIN", contents}});

    sendSession(s);

    EXPECT_EQ(latched(), "");
    Strings expected = {"raw rz\\x0d", "ZRQINIT", "ZFILE", "data ? ZCRCW"};
    expected.insert(expected.end(), c.frames.begin(), c.frames.end());
    expected.insert(expected.end(), {"ZFIN", "raw OO"});
    Strings got = frames();
    if (got.size() > 3) got[3] = "data ? ZCRCW";
    EXPECT_EQ(got, expected);
    EXPECT_EQ(rig.written()[3].bytes, fileInfo("F.BIN", std::to_string(c.size) + " 0 0 0"));
    EXPECT_EQ(assemble(rig.written()), contents);
    for (auto& f : rig.written()) EXPECT_TRUE(f.crcOk) << describe(f);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SenderSizes,
    ::testing::Values(
        SizeCase{30, {"ZDATA 0", "data 30 ZCRCG", "data 0 ZCRCE", "ZEOF 30"}},
        SizeCase{1024, {"ZDATA 0", "data 1024 ZCRCG", "data 0 ZCRCE", "ZEOF 1024"}},
        SizeCase{1500, {"ZDATA 0", "data 1024 ZCRCG", "data 476 ZCRCE", "ZEOF 1500"}},
        SizeCase{2048, {"ZDATA 0", "data 1024 ZCRCG", "data 1024 ZCRCG", "data 0 ZCRCE",
                        "ZEOF 2048"}},
        SizeCase{0, {"ZEOF 0"}}),
    [](const auto& info) { return "Bytes" + std::to_string(info.param.size); });

TEST_F(SenderTest, EmptyFileSendsNoZdata) {
    sendList({{"EMPTY", {}}});
    sendSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_NE(console.find("seeking to offset 0\nin state machine\nin SM_SENDZDATA\nread 0 bytes\n"
                           "in SM_SENDZEOF\nsending header b\nin SM_WAITZRINIT\n"),
              std::string::npos)
        << console;
}

// ------------------------------------------------------ repositioning

// After a reposition the first subpacket ends with ZCRCW, and the stream goes
// on only once the receiver has acknowledged it: what the line still holds
// of the old stream is thrown away by the receiver, and more behind it would
// be thrown away too.
TEST_F(SenderTest, ZrposPolledDuringTheStreamRepositionsAndStreamingGoesOnAfterTheZack) {
    const Bytes contents = pattern(3000, 7);
    sendList({{"BIG", contents}});
    // The ZACK comes a second and a half late.
    std::uint64_t ackAt = 0;
    onData = [&](const Frame& f, int n) {
        if (f.end == 'k') {
            ackAt = rig.line.now + 1500;
            rig.line.arrive(hexHeader(3, position(2048)), ackAt);
            return bytesOf(" ");
        }
        return n == 2 ? hexHeader(9, position(1024)) : Bytes{};
    };

    sendSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(framesFrom("ZDATA 0"),
              (Strings{"ZDATA 0", "data 1024 ZCRCG", "data 1024 ZCRCG", "ZDATA 1024",
                       "data 1024 ZCRCW", "ZDATA 2048", "data 952 ZCRCE",
                       "ZEOF 3000", "ZFIN", "raw OO"}));
    // Nothing went out between the ZCRCW subpacket and its ZACK.
    ASSERT_GT(ackAt, 0u);
    EXPECT_GE(timeOf("ZDATA 2048"), ackAt);
    EXPECT_NE(console.find("received headerType 3\nin SM_SENDZDATA\nread 952 bytes\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(assemble(rig.written()), contents);
    EXPECT_NE(console.find("calling sendDATA\nimmediate\nreceived headerType 9\nfin\n"
                           "in SM_ACTIONRPOS\nseeking to offset 1024\nin SM_SENDZDATA\n"
                           "read 1024 bytes\nin SM_SENDDATA\n"),
              std::string::npos)
        << console;
}

struct WaitRposCase {
    const char* name;
    std::int32_t position;
    Strings afterFirstZeof;
};
void PrintTo(const WaitRposCase& c, std::ostream* os) { *os << c.name; }

class SenderRposAfterZeof : public SenderTest,
                            public ::testing::WithParamInterface<WaitRposCase> {};

// A ZRPOS that comes while the sender waits for ZRINIT: the data goes out
// again from there to the end of the file, and ZEOF follows again.
TEST_P(SenderRposAfterZeof, OneBlockFromThereThenZeofAgain) {
    const auto& c = GetParam();
    const Bytes contents = pattern(3000, 3);
    sendList({{"BIG", contents}});
    const std::int32_t pos = c.position;
    onZeof = [pos](const Frame&, int n) {
        return n == 1 ? hexHeader(9, position(pos)) : hexHeader(1, flags(kZrinitFlags));
    };

    sendSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(framesFrom("ZEOF 3000"), c.afterFirstZeof);
    EXPECT_EQ(assemble(rig.written()), contents);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, SenderRposAfterZeof,
    ::testing::Values(
        WaitRposCase{"NearTheEnd", 2000,
                     {"ZEOF 3000", "ZDATA 2000", "data 1000 ZCRCE", "ZEOF 3000", "ZFIN", "raw OO"}},
        // The file goes on behind the first block: it is streamed to its
        // end, so the ZEOF that follows still marks the file's length.
        WaitRposCase{"EarlyInTheFile", 500,
                     {"ZEOF 3000", "ZDATA 500", "data 1024 ZCRCW", "ZDATA 1524",
                      "data 1024 ZCRCG", "data 452 ZCRCE", "ZEOF 3000", "ZFIN", "raw OO"}},
        WaitRposCase{"AtTheEnd", 3000, {"ZEOF 3000", "ZEOF 3000", "ZFIN", "raw OO"}}),
    [](const auto& info) { return std::string(info.param.name); });

// After a ZRPOS in the wait, the wait count starts over: 5 failures before
// it and 9 after it still end in the ZRINIT.
TEST_F(SenderTest, WaitCountStartsOverAfterAZrposInTheWait) {
    sendList({{"F", pattern(100)}});
    onZeof = [](const Frame&, int n) {
        Bytes answer;
        for (int i = 0; i < (n == 1 ? 5 : 9); ++i) {
            Bytes bad = badHexHeader(1);
            answer.insert(answer.end(), bad.begin(), bad.end());
        }
        Bytes last = n == 1 ? hexHeader(9, position(0)) : hexHeader(1, flags(kZrinitFlags));
        answer.insert(answer.end(), last.begin(), last.end());
        return answer;
    };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(framesFrom("ZEOF 100"), (Strings{"ZEOF 100", "ZDATA 0", "data 100 ZCRCE", "ZEOF 100",
                                               "ZFIN", "raw OO"}));
    EXPECT_EQ(console.find("ZMD004"), std::string::npos) << "cleared silently";
}

// After ZEOF, a damaged answer with nothing behind it is most likely a ZRPOS
// the receiver now waits on: ZNAK asks for it again, and the data it asks
// for goes out. Silence brings the ZEOF again.
TEST_F(SenderTest, DamagedAnswerToZeofIsAskedForAgainWithZnak) {
    const Bytes contents = pattern(3000, 8);
    sendList({{"BIG", contents}});
    onZeof = [](const Frame&, int n) {
        return n == 1 ? badHexHeader(9) : hexHeader(1, flags(kZrinitFlags));
    };
    onZnak = [](int) { return hexHeader(9, position(2048)); };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(znaks, 1);
    EXPECT_EQ(framesFrom("ZEOF 3000"), (Strings{"ZEOF 3000", "ZNAK", "ZDATA 2048", "data 952 ZCRCE",
                                                "ZEOF 3000", "ZFIN", "raw OO"}));
    EXPECT_EQ(assemble(rig.written()), contents);
}

// ---------------------------------------------- the wait for ZRINIT

enum class Failure { Timeout, BadCrc, OtherType };

struct WaitCase {
    const char* name;
    Failure failure;
    int count;
    const char* latched;  // empty: the batch goes on to ZFIN
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class SenderWaitZrinit : public SenderTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(SenderWaitZrinit, NineFailuresAreClearedSilentlyTheTenthStays) {
    const auto& c = GetParam();
    sendList({{"F", pattern(10)}});
    onZeof = [this, c](const Frame&, int n) {
        Bytes answer;
        if (n > 1) return answer;  // a ZEOF said again after silence
        for (int i = 0; i < c.count; ++i) {
            Bytes one = c.failure == Failure::BadCrc ? badHexHeader(1) : hexHeader(3);
            if (c.failure != Failure::Timeout) answer.insert(answer.end(), one.begin(), one.end());
        }
        Bytes zrinit = hexHeader(1, flags(kZrinitFlags));
        if (c.failure == Failure::Timeout) {
            // Each silent read takes two seconds of the fake clock; the
            // ZRINIT comes during the read that follows the last of them.
            rig.line.arrive(zrinit, rig.line.now + 2000u * unsigned(c.count) + 1000);
        } else {
            answer.insert(answer.end(), zrinit.begin(), zrinit.end());
        }
        return answer;
    };

    sendSession(s);

    EXPECT_EQ(latched(), c.latched);
    // After each silence but the last, the receiver is asked where it
    // stands (it may have missed the ZEOF, or we its ZRPOS): the file's last
    // block from its ZDATA on, and the ZEOF again.
    Strings want{"ZEOF 10"};
    const int asked = c.failure == Failure::Timeout ? std::min(c.count, 9) : 0;
    for (int i = 0; i < asked; ++i) want.insert(want.end(), {"ZDATA 0", "data 10 ZCRCE", "ZEOF 10"});
    if (!*c.latched) want.insert(want.end(), {"ZFIN", "raw OO"});
    EXPECT_EQ(framesFrom("ZEOF 10"), want) << (*c.latched ? "no ZFIN" : "");
    // Nothing of the failures is printed while waiting.
    const std::string wait = console.substr(console.find("in SM_WAITZRINIT"));
    EXPECT_EQ(wait.find("ZMD0"), std::string::npos) << wait;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SenderWaitZrinit,
    ::testing::Values(WaitCase{"NineTimeouts", Failure::Timeout, 9, ""},
                      WaitCase{"TenTimeouts", Failure::Timeout, 10, "ZMD009 Timeout\n"},
                      WaitCase{"NineBadHeaders", Failure::BadCrc, 9, ""},
                      WaitCase{"TenBadHeaders", Failure::BadCrc, 10,
                               "ZMD004 CRCXM error, ours = aa51, theirs = aa50\n"},
                      // Headers of another type leave nothing latched: the
                      // wait reads on and the ZRINIT behind them still counts.
                      WaitCase{"TenOtherHeaders", Failure::OtherType, 10, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ the invitation

TEST_F(SenderTest, ZrqinitAnsweredWithZrqinitIsUnexpectedAndSentAgain) {
    sendList({{"F", pattern(5)}});
    onZrqinit = [](int n) { return n == 1 ? hexHeader(0) : hexHeader(1, flags(kZrinitFlags)); };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(console.rfind("sending ZRQINIT\ngetting ZMHeader\nreceived headerType 0\n"
                            "Unexpected header 0\nsending ZRQINIT\ngetting ZMHeader\n"
                            "received headerType 1\n",
                            0),
              0u)
        << console;
    EXPECT_EQ(zrqinits, 2);
    EXPECT_EQ(assemble(rig.written()), pattern(5));
}

TEST_F(SenderTest, CancelLatchesAndEndsWithoutZfin) {
    sendList({{"F", pattern(5)}});
    onZrqinit = [](int) { return hexHeader(0xFE); };
    sendSession(s);
    EXPECT_EQ(latched(), "ZMD010 Received cancel signal from remote\n");
    EXPECT_EQ(frames(), (Strings{"raw rz\\x0d", "ZRQINIT"}));
    EXPECT_EQ(console.find("ZFIN"), std::string::npos);
}

// A receiver that cancels (five CAN or more in a row) ends the sending
// wherever it comes: no retry, nothing more written, no ZFIN after it.
struct CancelCase {
    const char* name;
    const char* answering;  // the frame of ours the cancel answers
    int zfins;              // ZFIN headers we wrote
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class SenderCancelled : public SenderTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(SenderCancelled, EndsAtOnce) {
    const auto& c = GetParam();
    sendList({{"F", pattern(5000)}});
    const std::string answering = c.answering;
    std::size_t writtenAtCancel = 0;
    const Bytes cancel = cancelSequence();
    auto cancelIf = [&](const char* what, Bytes otherwise) {
        if (answering != what) return otherwise;
        writtenAtCancel = rig.line.written.size();
        return cancel;
    };
    onZrqinit = [&](int) { return cancelIf("ZRQINIT", hexHeader(1, flags(kZrinitFlags))); };
    onZfile = [&](const Frame&, int) { return cancelIf("ZFILE", hexHeader(9, position(0))); };
    onData = [&](const Frame&, int n) { return n == 1 ? cancelIf("data", {}) : Bytes{}; };
    onZeof = [&](const Frame&, int) { return cancelIf("ZEOF", hexHeader(1, flags(kZrinitFlags))); };
    onZfin = [&](int) { return cancelIf("ZFIN", hexHeader(8)); };

    sendSession(s);

    EXPECT_EQ(latched(), kZMD010Cancel);
    EXPECT_EQ(rig.line.written.size(), writtenAtCancel);
    EXPECT_EQ(zfins, c.zfins);
    EXPECT_EQ(console.find("ZMD0"), std::string::npos) << console;
    EXPECT_EQ(rig.line.totalSleptMs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Where, SenderCancelled,
    ::testing::Values(CancelCase{"InsteadOfZrinit", "ZRQINIT", 0},
                      CancelCase{"InsteadOfZrpos", "ZFILE", 0},
                      CancelCase{"WhileTheDataStreams", "data", 0},
                      CancelCase{"AfterZeof", "ZEOF", 0},
                      CancelCase{"InsteadOfZfin", "ZFIN", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderTest, SilentLineTimesOutTenTimesThenZfinElevenTimesAndNoOverAndOut) {
    sendList({{"F", pattern(5)}});
    onZrqinit = [](int) { return Bytes{}; };
    onZfin = [](int) { return Bytes{}; };

    sendSession(s);

    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "sending ZRQINIT\ngetting ZMHeader\nZMD009 Timeout\n";
    expected += "sending ZFIN\nsending header 8\n";
    for (int i = 0; i < 10; ++i) expected += "ZMD009 Timeout\nsending header 8\n";
    EXPECT_EQ(console, expected);
    EXPECT_EQ(latched(), "ZMD009 Timeout\n");
    Strings want = {"raw rz\\x0d"};
    for (int i = 0; i < 10; ++i) want.push_back("ZRQINIT");
    for (int i = 0; i < 11; ++i) want.push_back("ZFIN");
    EXPECT_EQ(frames(), want);
    // 21 reads of two seconds each, and no file was offered.
    EXPECT_EQ(rig.line.sleeps.size(), 21u * 200u);
    EXPECT_EQ(rig.endpoint.sendIndex, 0u);
}

TEST_F(SenderTest, EmptySendListGoesStraightToTheClosingExchange) {
    sendList({}, "*.REQ");
    sendSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(), (Strings{"raw rz\\x0d", "ZRQINIT", "ZFIN", "raw OO"}));
    EXPECT_EQ(console,
              "sending ZRQINIT\ngetting ZMHeader\nreceived headerType 1\nopening file \n"
              "failed to open file \nsending ZFIN\nsending header 8\nreceived headerType 8\n");
}

TEST_F(SenderTest, EnteredWithAnErrorLatchedOnlyPurgesAndWritesRz) {
    sendList({{"F", pattern(5)}});
    rig.line.arrive("stale bytes from the greeting");
    reportError(kZMD007FileData);

    sendSession(s);

    EXPECT_EQ(latched(), "ZMD007 File Data is out of spec\n");
    EXPECT_EQ(rig.line.writes, std::vector<Bytes>{bytesOf("rz\r")});
    EXPECT_EQ(rig.line.waiting(), 0u) << "input purged";
    EXPECT_EQ(console, "");
}

TEST_F(SenderTest, ZrinitWhileStreamingChangesNothing) {
    const Bytes contents = pattern(3000, 9);
    sendList({{"BIG", contents}});
    onData = [](const Frame&, int n) {
        return n == 1 ? hexHeader(1, flags(kZrinitFlags)) : Bytes{};
    };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(framesFrom("ZDATA 0"),
              (Strings{"ZDATA 0", "data 1024 ZCRCG", "data 1024 ZCRCG", "data 952 ZCRCE",
                       "ZEOF 3000", "ZFIN", "raw OO"}));
    EXPECT_NE(console.find("immediate\nreceived headerType 1\nfin\nread 1024 bytes\n"),
              std::string::npos);
}

// A header from the receiver that arrives damaged while the data streams is
// most likely a ZRPOS: it is told, and the next subpacket ends with ZCRCW and
// waits for its ZACK, so that no more data goes out that the receiver may be
// throwing away. Acknowledged, the stream goes on and the file arrives.
struct DamageCase {
    const char* name;
    std::function<Bytes()> damaged;
    const char* told;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class SenderDamagedWhileStreaming : public SenderTest,
                                    public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SenderDamagedWhileStreaming, IsToldAndTheStreamWaitsForAnAck) {
    const auto& c = GetParam();
    const Bytes contents = pattern(3000);
    sendList({{"BIG", contents}});
    onData = [&c](const Frame&, int n) { return n == 1 ? c.damaged() : Bytes{}; };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(framesFrom("ZDATA 0"),
              (Strings{"ZDATA 0", "data 1024 ZCRCG", "data 1024 ZCRCW", "ZDATA 2048",
                       "data 952 ZCRCE", "ZEOF 3000", "ZFIN", "raw OO"}));
    EXPECT_EQ(assemble(rig.written()), contents);
    EXPECT_NE(console.find(std::string("immediate\nfin\n") + c.told), std::string::npos)
        << console;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, SenderDamagedWhileStreaming,
    ::testing::Values(
        DamageCase{"BadCrc", [] { return badHexHeader(9); },
                   "ZMD004 CRCXM error, ours = a87c, theirs = a870\n"},
        DamageCase{"BadHexDigit",
                   [] {
                       Bytes b = hexHeader(9, position(1024));
                       b[6] = 'X';
                       return b;
                   },
                   "ZMD008 Bad hex character 58 received\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The subpacket that waits for a ZACK is sent again (with its ZDATA) when
// the answer is lost or damaged; a receiver that has it already asks for
// what follows. Ten failed waits in a row end the sender.
struct AckCase {
    const char* name;
    int failures;     // answers to the ZCRCW subpacket that fail
    bool damaged;     // damaged headers, else silence
    const char* latched;
};
void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class SenderAckWait : public SenderTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(SenderAckWait, SubpacketSentAgainUntilAcknowledged) {
    const auto& c = GetParam();
    const Bytes contents = pattern(3000, 5);
    sendList({{"BIG", contents}});
    int waits = 0;
    onData = [&](const Frame& f, int n) {
        if (n == 1) return hexHeader(9, position(1024));
        if (f.end == 'k' && ++waits <= c.failures) return c.damaged ? badHexHeader(3) : bytesOf(" ");
        return Bytes{};
    };
    sendSession(s);
    EXPECT_EQ(latched(), c.latched);
    Strings want = {"ZDATA 0", "data 1024 ZCRCG"};
    for (int i = 0; i < std::min(c.failures + 1, 10); ++i)
        want.insert(want.end(), {"ZDATA 1024", "data 1024 ZCRCW"});
    if (!*c.latched) {
        want.insert(want.end(), {"ZDATA 2048", "data 952 ZCRCE", "ZEOF 3000",
                                 "ZFIN", "raw OO"});
        EXPECT_EQ(assemble(rig.written()), contents);
    }
    EXPECT_EQ(framesFrom("ZDATA 0"), want);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SenderAckWait,
    ::testing::Values(AckCase{"OneSilence", 1, false, ""},
                      AckCase{"OneDamaged", 1, true, ""},
                      AckCase{"NineSilences", 9, false, ""},
                      AckCase{"TenSilences", 10, false, "ZMD009 Timeout\n"},
                      AckCase{"TenDamaged", 10, true,
                              "ZMD004 CRCXM error, ours = eed2, theirs = eed0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A noisy line makes many repositions, but each brings data through (its
// ZCRCW subpacket is acknowledged further on): only repositions without
// progress count towards the bound, so the file is sent whole.
TEST_F(SenderTest, ManyRepositionsThatBringDataThroughDoNotEndTheSender) {
    const Bytes contents = pattern(40 * 1024, 11);
    sendList({{"BIG", contents}});
    int repositions = 0;
    onData = [&](const Frame& f, int) {
        // Every streamed subpacket that ends a block at a multiple of 2 KiB
        // arrives damaged: the receiver asks for it again.
        if (f.end == 'i' && dataPos % 2048 == 0 && repositions < 30) {
            ++repositions;
            return hexHeader(9, position(dataPos - 1024));
        }
        return Bytes{};
    };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_GE(repositions, 15);
    EXPECT_EQ(assemble(rig.written()), contents);
}

// ------------------------------------------------------ the offer

// A damaged answer to the offer is most likely its ZRPOS: it is told and the
// file offered again.
TEST_F(SenderTest, DamagedAnswerToTheOfferIsToldAndTheFileOfferedAgain) {
    const Bytes contents = pattern(100);
    sendList({{"F", contents}});
    onZfile = [](const Frame&, int n) { return n == 1 ? badHexHeader(9) : hexHeader(9, position(0)); };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(zfiles, 2);
    EXPECT_NE(console.find("sending ZFILE\nZMD004 CRCXM error, ours = a87c, theirs = a870\n"
                           "sending ZFILE\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(assemble(rig.written()), contents);
}

// Two files listed; how the receiver answers the first one's ZFILE decides
// whether the second one comes. Nothing goes on to the next file without the
// receiver's word on this one: its data asked for, or the file declined.
struct OfferCase {
    const char* name;
    std::function<Bytes()> answer;  // to each offer of A; empty: silence
    int offersOfA;
    bool nextSent;  // else the call ends in words, B never offered
};
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class SenderOffer : public SenderTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(SenderOffer, TheNextFileOnlyOnTheReceiversWord) {
    const auto& c = GetParam();
    const Bytes b = pattern(40, 2);
    sendList({{"A.BIN", pattern(20, 1)}, {"B.BIN", b}}, "*.BIN");
    onZrqinit = [](int n) { return n == 1 ? hexHeader(1, flags(kZrinitFlags)) : Bytes{}; };
    onZfile = [&c](const Frame& f, int) {
        return offeredName(f) == "A.BIN" ? c.answer() : hexHeader(9, position(0));
    };

    sendSession(s);

    int offersOfA = 0, offersOfB = 0;
    for (auto& f : rig.written()) {
        if (f.kind != Frame::Subpacket || f.end != 'k') continue;
        offersOfA += offeredName(f) == "A.BIN";
        offersOfB += offeredName(f) == "B.BIN";
    }
    EXPECT_EQ(offersOfA, c.offersOfA) << console;
    Strings got = frames();
    if (c.nextSent) {
        EXPECT_EQ(latched(), "");
        EXPECT_EQ(offersOfB, 1);
        EXPECT_EQ(assemble(rig.written()), b);
        EXPECT_EQ(s->filesSent, 1u);
        EXPECT_EQ(s->filesSkipped, 1u);
    } else {
        EXPECT_EQ(latched(), "ZMD016 A.BIN was not sent: the receiver never answered its offer\n");
        EXPECT_EQ(offersOfB, 0) << console;
        EXPECT_EQ(std::count(got.begin(), got.end(), "ZFIN"), 0);
        EXPECT_EQ(s->filesSent, 0u);
        // The receiver is told to stop.
        EXPECT_NE(got.back().find("\\x18\\x18\\x18\\x18\\x18"), std::string::npos) << got.back();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SenderOffer,
    ::testing::Values(
        // The receiver declines the file: the next one is offered at once.
        OfferCase{"Zskip", [] { return hexHeader(5); }, 1, true},
        // A ZRINIT alone on the line brings the offer again, within a bound.
        OfferCase{"Zrinit", [] { return hexHeader(1, flags(kZrinitFlags)); }, 10, false},
        OfferCase{"Znak", [] { return hexHeader(6); }, 10, false},
        OfferCase{"Zfin", [] { return hexHeader(8); }, 10, false},
        OfferCase{"Silence", [] { return Bytes{}; }, 10, false},
        OfferCase{"Damaged", [] { return badHexHeader(9); }, 10, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A pile of ZRINITs ahead of the ZRPOS (a receiver that repeated itself) is
// read through: the offer is not made again for each, and the data that
// follows answers this offer.
TEST_F(SenderTest, APileOfZrinitsBeforeTheZrposIsReadThrough) {
    const Bytes a = pattern(20, 1);
    sendList({{"A.BIN", a}}, "*.BIN");
    onZfile = [](const Frame&, int) {
        Bytes pile;
        for (int i = 0; i < 30; ++i) {
            const Bytes z = hexHeader(1, flags(kZrinitFlags));
            pile.insert(pile.end(), z.begin(), z.end());
        }
        const Bytes rpos = hexHeader(9, position(0));
        pile.insert(pile.end(), rpos.begin(), rpos.end());
        return pile;
    };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(zfiles, 1) << console;
    EXPECT_EQ(assemble(rig.written()), a);
    EXPECT_EQ(s->filesSent, 1u);
}

// A receiver that checks a file it holds asks for our CRC of it before it
// answers the offer: it gets the CRC-32 of the bytes asked about.
TEST_F(SenderTest, ZcrcAnsweredWithTheFilesCrc) {
    const Bytes a = pattern(3000, 1);
    sendList({{"A.BIN", a}}, "*.BIN");
    std::vector<std::uint32_t> answers;
    onZfile = [](const Frame&, int) { return hexHeader(13, position(1000)); };
    rig.peer.onFrame = [this, inner = rig.peer.onFrame, &answers](const Frame& f) {
        if (f.kind == Frame::Header && f.type == 13) {
            answers.push_back(f.pos());
            rig.peer.send(hexHeader(5));
            return;
        }
        inner(f);
    };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    const Bytes first(a.begin(), a.begin() + 1000);
    ASSERT_EQ(answers.size(), 1u) << console;
    EXPECT_EQ(answers[0], bitwiseCrc32(first));
    EXPECT_EQ(s->filesSkipped, 1u);
}

// ------------------------------------------------------ the closing exchange

struct CloseCase {
    const char* name;
    std::vector<Bytes> answers;  // to the first, second, ... ZFIN; empty: silence
    int zfinsSent;
    std::string printed;  // what the closing loop prints after "sending ZFIN\n"
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class SenderClosing : public SenderTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(SenderClosing, ZfinUntilZfinThenOverAndOut) {
    const auto& c = GetParam();
    sendList({}, "*.REQ");
    onZfin = [&c](int n) {
        return n <= int(c.answers.size()) ? c.answers[std::size_t(n - 1)] : Bytes{};
    };
    sendSession(s);
    EXPECT_EQ(latched(), "");
    Strings want = {"raw rz\\x0d", "ZRQINIT"};
    for (int i = 0; i < c.zfinsSent; ++i) want.push_back("ZFIN");
    want.push_back("raw OO");
    EXPECT_EQ(frames(), want);
    const std::string closing = console.substr(console.find("sending ZFIN\n"));
    EXPECT_EQ(closing, std::string("sending ZFIN\n") + c.printed);
    // The receiving phase that follows is told a repeat of this ZFIN may come.
    EXPECT_EQ(s->ownBatchClosed, 1u);
}

std::vector<Bytes> silentThenZfin(int silent) {
    std::vector<Bytes> a(static_cast<std::size_t>(silent));
    a.push_back(hexHeader(8));
    return a;
}

std::string timeoutsThenZfin(int n) {
    std::string s = "sending header 8\n";
    for (int i = 0; i < n; ++i) s += "ZMD009 Timeout\nsending header 8\n";
    return s + "received headerType 8\n";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SenderClosing,
    ::testing::Values(
        CloseCase{"Zfin", {hexHeader(8)}, 1, "sending header 8\nreceived headerType 8\n"},
        // A header of another type is answered with ZFIN and prints nothing.
        CloseCase{"OtherTypeFirst",
                  {hexHeader(3), hexHeader(8)},
                  2,
                  "sending header 8\nreceived headerType 3\nsending header 8\n"
                  "received headerType 8\n"},
        CloseCase{"DamagedFirst",
                  {badHexHeader(8), hexHeader(8)},
                  2,
                  "sending header 8\nZMD004 CRCXM error, ours = 22d, theirs = 220\n"
                  "sending header 8\nreceived headerType 8\n"},
        // Ten silent reads are retried; the ZFIN answering the eleventh counts.
        CloseCase{"TenSilences", silentThenZfin(10), 11, timeoutsThenZfin(10)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
