// SPDX-License-Identifier: MIT
// The receiving side against a scripted sender on the scripted line: the
// lines it prints, the headers it answers with, the files it leaves in the
// working directory (compared byte for byte with what the sender sent), and
// how each of its loops recovers or gives up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "diag/latch.h"
#include "diag/messages.h"
#include "diag/progress.h"
#include "diag/summary.h"
#include "endpoint/endpoint.h"
#include "support/zm_frames.h"
#include "zmodem/receiver.h"

namespace {

using namespace zmf;
using Strings = std::vector<std::string>;

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// One subpacket of a data frame: this many bytes of the file, and its end.
struct Piece {
    std::size_t length;
    char end;
    bool badCrc = false;
};

// A scripted sender. By default it offers the files of `offers` one per
// ZRINIT (a ZSKIP moves it on to the next offer as a ZRINIT does), sends
// each file from the position of every ZRPOS in subpackets of 1024 bytes
// (the last ending with ZCRCE) followed by ZEOF, answers the ZRINIT after the
// last file with ZFIN and our ZFIN with "OO", and answers ZNAK with the
// offer (or ZFIN) it sent last.
struct Offer {
    std::string name;
    Bytes contents;
};

struct ReceiverTest : ::testing::Test {
    EngineRig rig;
    ZMSession* s = &rig.session;
    std::string& console = rig.scope.console;
    bool crc32 = true;
    std::vector<Offer> offers;
    int zrinits = 0, zrposes = 0, zskips = 0, zfins = 0, znaks = 0;
    Bytes lastOffer;

    std::function<Bytes(int)> onZrinit = [this](int n) {
        std::size_t i = static_cast<std::size_t>(n - 1);
        return i < offers.size() ? offer(offers[i]) : binHeader(8, {}, crc32);
    };
    std::function<Bytes(std::uint32_t, int)> onZrpos = [this](std::uint32_t pos, int) {
        return dataFrom(current().contents, pos);
    };
    std::function<Bytes(int)> onZfin = [](int) { return bytesOf("OO"); };
    std::function<Bytes(int)> onZskip = [this](int) { return lastOffer = onZrinit(++zrinits); };
    std::function<Bytes(int)> onZnak = [this](int) { return lastOffer; };
    // ZACK and ZCOMPL, which only answer requests of the sender's own.
    std::function<Bytes(const Frame&)> onOther = [](const Frame&) { return Bytes{}; };
    std::function<Bytes(std::uint32_t, int)> onZcrc = [](std::uint32_t, int) { return Bytes{}; };
    int zcrcs = 0;

    ReceiverTest() {
        rig.peer.onFrame = [this](const Frame& f) {
            if (f.kind != Frame::Header) return;
            Bytes answer;
            switch (f.type) {
                case 1: answer = lastOffer = onZrinit(++zrinits); break;
                case 9: answer = onZrpos(f.pos(), ++zrposes); break;
                case 5: answer = onZskip(++zskips); break;
                case 6: answer = onZnak(++znaks); break;
                case 8: answer = onZfin(++zfins); break;
                case 13: answer = onZcrc(f.pos(), ++zcrcs); break;
                default: answer = onOther(f); break;
            }
            if (!answer.empty()) rig.peer.send(answer);
        };
    }

    // The file the sender offered last.
    const Offer& current() const {
        std::size_t i = static_cast<std::size_t>(zrinits - 1);
        return offers.at(i < offers.size() ? i : offers.size() - 1);
    }
    Bytes zfile(const Bytes& info, bool badCrc = false) const {
        Bytes b = binHeader(4, flags(0), crc32);
        append(b, subpacket(info, 'k', crc32, badCrc));
        return b;
    }
    // Offered with its length and a date (1700000000, in octal), as senders
    // of the common kind offer a file: the offer a partial file is kept for.
    Bytes offer(const Offer& o) const {
        return zfile(fileInfo(o.name, std::to_string(o.contents.size()) + " 14524770400 0 0"));
    }
    // ZDATA at pos, the pieces in turn from pos, then (if eofAt >= 0) ZEOF.
    Bytes frame(const Bytes& contents, std::int32_t pos, const std::vector<Piece>& pieces) const {
        Bytes b = binHeader(10, position(pos), crc32);
        std::size_t at = static_cast<std::size_t>(pos);
        for (auto& p : pieces) {
            Bytes chunk(contents.begin() + long(at), contents.begin() + long(at + p.length));
            append(b, subpacket(chunk, p.end, crc32, p.badCrc));
            at += p.length;
        }
        return b;
    }
    Bytes zeof(std::int32_t pos) const { return binHeader(11, position(pos), crc32); }
    Bytes binHeaderOf(int type) const { return binHeader(std::uint8_t(type), {}, crc32); }
    Bytes dataFrom(const Bytes& contents, std::int32_t pos) const {
        std::vector<Piece> pieces;
        std::size_t at = static_cast<std::size_t>(pos);
        do {
            std::size_t n = std::min<std::size_t>(1024, contents.size() - at);
            at += n;
            pieces.push_back({n, at == contents.size() ? 'h' : 'i'});
        } while (at < contents.size());
        Bytes b = frame(contents, pos, pieces);
        append(b, zeof(static_cast<std::int32_t>(contents.size())));
        return b;
    }

    Strings frames() const { return describe(rig.written()); }
    std::string latched() const { return errorPending ? std::string(errorText) : std::string(); }
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

Strings repeated(const std::string& s, int n) { return Strings(std::size_t(n), s); }

// ------------------------------------------------------------ a normal run

// The thirteen lines of a run that receives one file, NODELIST.ZIP, whose
// last subpacket alone ends with ZCRCE.
const std::string kNormalRunOfNodelist =
    "sending header 1\n"
    "received headerType 4\n"
    "in receiveFile\n"
    "opening file NODELIST.ZIP\n"
    "sending header 9\n"
    "received headerType a\n"
    "getting header\n"
    "received headerType b\n"
    "finished getting header\n"
    "closing file\n"
    "sending header 1\n"
    "received headerType 8\n"
    "sending header 8\n";

class ReceiverCrc : public ReceiverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReceiverCrc, NormalRunPrintsTheThirteenLinesAndKeepsTheFile) {
    crc32 = GetParam();
    offers = {{"NODELIST.ZIP", pattern(3000, 5)}};

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(console, kNormalRunOfNodelist);
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZRPOS 0", "ZRINIT", "ZFIN"}));
    EXPECT_EQ(readFile("NODELIST.ZIP"), offers[0].contents);
    EXPECT_EQ(rig.line.waiting(), 0u) << "the two bytes after ZFIN are read";
    EXPECT_FALSE(rig.endpoint.store.receiving());
}

INSTANTIATE_TEST_SUITE_P(Checks, ReceiverCrc, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Crc32" : "Crc16"; });

TEST_F(ReceiverTest, LeadingZrqinitAddsTwoLines) {
    offers = {{"X", pattern(100)}};
    onZrinit = [this](int n) {
        if (n == 1) return hexHeader(0);
        return n == 2 ? offer(offers[0]) : binHeader(8, {}, crc32);
    };
    // The offer follows the second ZRINIT, so the first ZRPOS is for it.
    onZrpos = [this](std::uint32_t pos, int) { return dataFrom(offers[0].contents, pos); };

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(console,
              "sending header 1\n"
              "received headerType 0\n"
              "sending header 1\n"
              "received headerType 4\n"
              "in receiveFile\n"
              "opening file X\n"
              "sending header 9\n"
              "received headerType a\n"
              "getting header\n"
              "received headerType b\n"
              "finished getting header\n"
              "closing file\n"
              "sending header 1\n"
              "received headerType 8\n"
              "sending header 8\n");
    EXPECT_EQ(readFile("X"), offers[0].contents);
}

TEST_F(ReceiverTest, TwoFilesInOneBatch) {
    offers = {{"ONE", pattern(1500, 1)}, {"TWO", pattern(2048, 2)}};
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZRPOS 0", "ZRINIT", "ZRPOS 0", "ZRINIT", "ZFIN"}));
    EXPECT_EQ(readFile("ONE"), offers[0].contents);
    EXPECT_EQ(readFile("TWO"), offers[1].contents);
}

// An offer that announces no bytes: the empty file is made at once and the
// offer answered with ZSKIP, after which the sender goes on with its next
// offer. (A mailer that gets ZRPOS, an empty ZDATA and ZEOF for it ends its
// whole batch there.) Without a length, the data path gives the same file.
TEST_F(ReceiverTest, EmptyFileInTheMiddleOfABatchIsMadeAndSkipped) {
    writeFile("EMPTY", bytesOf("older contents"));
    offers = {{"A", pattern(100, 1)}, {"EMPTY", {}}, {"C", pattern(200, 3)}};
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(),
              (Strings{"ZRINIT", "ZRPOS 0", "ZRINIT", "ZSKIP", "ZRPOS 0", "ZRINIT", "ZFIN"}));
    EXPECT_NE(console.find("in receiveFile\nopening file EMPTY\nclosing file\nsending header 5\n"
                           "received headerType 4\n"),
              std::string::npos)
        << console;
    EXPECT_TRUE(fileExists("EMPTY"));
    EXPECT_EQ(readFile("EMPTY"), Bytes{});
    EXPECT_EQ(readFile("A"), offers[0].contents);
    EXPECT_EQ(readFile("C"), offers[2].contents);
}

// A sender that takes no notice of the ZSKIP for an empty file and waits
// for ZRPOS: on the silence it is given ZRPOS 0, and its ZEOF at 0 (after
// an empty ZDATA, or alone) ends that file; the batch goes on.
class EmptyFileWaits : public ReceiverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EmptyFileWaits, ForZrposAndEndsAtItsZeof) {
    const bool withData = GetParam();
    offers = {{"A", pattern(100, 1)}, {"EMPTY", {}}, {"C", pattern(200, 3)}};
    onZskip = [](int) { return Bytes{}; };
    onZrpos = [this, withData](std::uint32_t pos, int) {
        if (!current().contents.empty()) return dataFrom(current().contents, pos);
        Bytes b = withData ? frame({}, 0, {{0, 'h'}}) : Bytes{};
        append(b, zeof(0));
        return b;
    };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZRPOS 0", "ZRINIT", "ZSKIP", "ZRPOS 0", "ZRINIT",
                                 "ZRPOS 0", "ZRINIT", "ZFIN"}));
    EXPECT_EQ(readFile("A"), offers[0].contents);
    EXPECT_TRUE(fileExists("EMPTY"));
    EXPECT_EQ(readFile("EMPTY"), Bytes{});
    EXPECT_EQ(readFile("C"), offers[2].contents);
}

INSTANTIATE_TEST_SUITE_P(Senders, EmptyFileWaits, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EmptyData" : "ZeofAlone"; });

// The same sender seen on the clock: once its ZEOF at 0 has come (after
// whatever it sends for the empty data), the ZRINIT for its next offer goes
// out at once, not after another read's wait.
struct EmptyEnd {
    const char* name;
    std::vector<Piece> data;  // the empty data before the ZEOF; none: ZEOF alone
    bool zeofAfterAck;        // the ZEOF waits for our ZACK of the data
    std::uint64_t zeofLaterMs;
};
void PrintTo(const EmptyEnd& c, std::ostream* os) { *os << c.name; }
class EmptyFileEnds : public ReceiverTest, public ::testing::WithParamInterface<EmptyEnd> {};

TEST_P(EmptyFileEnds, TheNextZrinitFollowsTheZeofAtOnce) {
    const auto& c = GetParam();
    offers = {{"EMPTY", {}}, {"C", pattern(200, 3)}};
    onZskip = [](int) { return Bytes{}; };
    std::uint64_t zeofAt = 0, zrinitAt = 0;
    onZrpos = [&](std::uint32_t pos, int) {
        if (!current().contents.empty()) return dataFrom(current().contents, pos);
        Bytes b = c.data.empty() ? Bytes{} : frame({}, 0, c.data);
        if (c.zeofAfterAck) return b;
        zeofAt = rig.line.now + c.zeofLaterMs;
        rig.line.arrive(b, rig.line.now);
        rig.line.arrive(zeof(0), zeofAt);
        return Bytes{};
    };
    onOther = [&](const Frame& f) {
        if (f.type != 3 || !c.zeofAfterAck || zeofAt != 0) return Bytes{};
        zeofAt = rig.line.now;
        return zeof(0);
    };
    const auto inner = onZrinit;
    onZrinit = [&, inner](int n) {
        if (zeofAt != 0 && zrinitAt == 0) zrinitAt = rig.line.now;
        return inner(n);
    };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    ASSERT_NE(zeofAt, 0u) << console;
    ASSERT_NE(zrinitAt, 0u) << console;
    EXPECT_LT(zrinitAt - zeofAt, 500u) << console;
    EXPECT_TRUE(fileExists("EMPTY"));
    EXPECT_EQ(readFile("C"), offers[1].contents);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, EmptyFileEnds,
    ::testing::Values(EmptyEnd{"ZeofAlone", {}, false, 0},
                      EmptyEnd{"EmptyZcrce", {{0, 'h'}}, false, 0},
                      EmptyEnd{"ZeofAWhileAfterTheData", {{0, 'h'}}, false, 1500},
                      EmptyEnd{"EmptyZcrcgThenZcrce", {{0, 'i'}, {0, 'h'}}, false, 0},
                      EmptyEnd{"EmptyZcrcwAcknowledgedFirst", {{0, 'k'}}, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An offer of length 0 whose sender sends data anyway: the data is growth
// past the length, received whole (its ZEOF held to what arrived), and the
// file holds it; the summary lists it once.
struct EmptyGrows {
    const char* name;
    std::vector<Piece> pieces;  // of the 3000 bytes sent for it
    bool firstZeofAtZero;       // its first ZEOF says 0 after the data
};
void PrintTo(const EmptyGrows& c, std::ostream* os) { *os << c.name; }
class EmptyOfferWithData : public ReceiverTest, public ::testing::WithParamInterface<EmptyGrows> {};

TEST_P(EmptyOfferWithData, IsReceivedWhole) {
    const auto& c = GetParam();
    const Bytes grown = pattern(3000, 4);
    offers = {{"EMPTY", {}}, {"C", pattern(200, 3)}};
    onZskip = [](int) { return Bytes{}; };
    int eofs = 0;
    onZrpos = [&](std::uint32_t pos, int) {
        if (!current().contents.empty()) return dataFrom(current().contents, pos);
        if (pos == 0) {
            Bytes b = frame(grown, 0, c.pieces);
            append(b, zeof(c.firstZeofAtZero && eofs++ == 0 ? 0 : 3000));
            return b;
        }
        return zeof(3000);
    };
    summaryBegin(0);
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(readFile("EMPTY"), grown) << console;
    EXPECT_EQ(readFile("C"), offers[1].contents);
    const std::string summary = summaryText(0);
    EXPECT_NE(summary.find("received   EMPTY  3000 bytes\n"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("EMPTY  0 bytes"), std::string::npos) << summary;
}

INSTANTIATE_TEST_SUITE_P(
    Senders, EmptyOfferWithData,
    ::testing::Values(EmptyGrows{"OneSubpacket", {{3000, 'h'}}, false},
                      EmptyGrows{"Streamed", {{1024, 'i'}, {1024, 'i'}, {952, 'h'}}, false},
                      EmptyGrows{"FirstAcknowledged", {{1024, 'j'}, {1976, 'h'}}, false},
                      // A ZEOF short of what arrived is passed over: the file
                      // ends at the one that matches.
                      EmptyGrows{"ZeofShortOfTheData", {{3000, 'h'}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The sender's management option in ZF1 of its offer: a file that stands
// here is kept where the sender asks so, with a line that says why; and a
// second file of one name in a batch never replaces the first.
struct ManagedCase {
    const char* name;
    std::uint8_t zf1;
    std::vector<Offer> offers;
    std::string line;       // printed for the skip; empty: none
    Bytes keep;             // what KEEP holds afterwards
};
void PrintTo(const ManagedCase& c, std::ostream* os) { *os << c.name; }

class Managed : public ReceiverTest, public ::testing::WithParamInterface<ManagedCase> {};

TEST_P(Managed, OffersAgainstTheFilesHere) {
    const auto& c = GetParam();
    writeFile("KEEP", bytesOf("ours"));
    offers = c.offers;
    onZrinit = [this, &c](int n) {
        std::size_t i = static_cast<std::size_t>(n - 1);
        if (i >= offers.size()) return binHeader(8, {}, crc32);
        const Offer& o = offers[i];
        Bytes b = binHeader(4, {0, 0, c.zf1, 0}, crc32);
        append(b, subpacket(fileInfo(o.name, std::to_string(o.contents.size()) + " 0 0 0"), 'k',
                            crc32, false));
        return b;
    };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    if (c.line.empty()) {
        EXPECT_EQ(console.find("skipping"), std::string::npos) << console;
    } else {
        EXPECT_NE(console.find(c.line), std::string::npos) << console;
    }
    EXPECT_EQ(readFile("KEEP"), c.keep);
}

INSTANTIATE_TEST_SUITE_P(
    Options, Managed,
    ::testing::Values(
        ManagedCase{"Protect", ZMPROT, {{"KEEP", bytesOf("theirs")}},
                    "skipping KEEP: kept: the sender asked not to replace it\n", bytesOf("ours")},
        ManagedCase{"Clobber", ZMCLOB, {{"KEEP", bytesOf("theirs")}}, "", bytesOf("theirs")},
        ManagedCase{"AppendNotAllowed", ZMAPND, {{"KEEP", bytesOf("more")}},
                    "skipping KEEP: kept: appending is not allowed\n", bytesOf("ours")},
        // Two directories' files of one name: the first stays.
        ManagedCase{"OneNameTwice", 0, {{"a/KEEP", bytesOf("first")}, {"b/KEEP", bytesOf("second")}},
                    "skipping b/KEEP: a file of that name came earlier in this batch\n",
                    bytesOf("first")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, EmptyFileWithoutALengthComesThroughTheDataPath) {
    onZrinit = [this](int n) {
        return n == 1 ? zfile(bytesOf(std::string("E\0", 2))) : binHeader(8, {}, crc32);
    };
    onZrpos = [this](std::uint32_t, int) {
        Bytes b = frame({}, 0, {{0, 'h'}});
        append(b, zeof(0));
        return b;
    };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(s->offeredLength, -1);
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZRPOS 0", "ZRINIT", "ZFIN"}));
    EXPECT_TRUE(fileExists("E"));
    EXPECT_EQ(readFile("E"), Bytes{});
}

// How the data of a file may be cut into frames and subpackets; the file
// must come out the same.
struct LayoutCase {
    const char* name;
    std::size_t size;
    std::vector<std::pair<std::int32_t, std::vector<Piece>>> frames;  // ZDATA position, pieces
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ReceiverLayout : public ReceiverTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ReceiverLayout, FileComesOutByteForByte) {
    const auto& c = GetParam();
    offers = {{"F", pattern(c.size, 11)}};
    onZrpos = [this, &c](std::uint32_t, int) {
        Bytes b;
        for (auto& [pos, pieces] : c.frames) append(b, frame(offers[0].contents, pos, pieces));
        append(b, zeof(static_cast<std::int32_t>(c.size)));
        return b;
    };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(readFile("F"), offers[0].contents);
    // A subpacket ended by ZCRCQ or ZCRCW asks for an acknowledgement.
    Strings expected{"ZRINIT", "ZRPOS 0"};
    for (auto& [pos, pieces] : c.frames)
        for (auto& piece : pieces)
            if (piece.end == 'j' || piece.end == 'k') expected.push_back("ZACK");
    expected.insert(expected.end(), {"ZRINIT", "ZFIN"});
    EXPECT_EQ(frames(), expected);
    // Every frame after the first is announced by its own ZDATA.
    std::string resumed;
    for (std::size_t i = 1; i < c.frames.size(); ++i)
        resumed += "got ZDATA for position " + std::to_string(c.frames[i].first) + "\n";
    std::string got;
    for (auto& l : lines(console))
        if (l.rfind("got ZDATA", 0) == 0) got += l + "\n";
    EXPECT_EQ(got, resumed);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReceiverLayout,
    ::testing::Values(
        // What this program's own sender sends for a short file.
        LayoutCase{"ShortThenEmptyZcrce", 30, {{0, {{30, 'i'}, {0, 'h'}}}}},
        LayoutCase{"LongestSubpacket", 17999, {{0, {{17999, 'h'}}}}},
        // ZCRCQ asks for a ZACK and the frame goes on; ZCRCW and ZCRCE end
        // it, and the next ZDATA goes on.
        LayoutCase{"FramesEndedEveryWay",
                   900,
                   {{0, {{100, 'i'}, {100, 'j'}, {100, 'i'}, {100, 'k'}}},
                    {400, {{200, 'j'}, {100, 'h'}}},
                    {700, {{200, 'h'}}}}},
        // A windowed sender: a ZCRCQ after every 4 KiB, all in one frame.
        LayoutCase{"WindowOfFourKibibytes",
                   10000,
                   {{0, {{1024, 'i'}, {1024, 'i'}, {1024, 'i'}, {1024, 'j'}, {1024, 'i'},
                         {1024, 'i'}, {1024, 'i'}, {1024, 'j'}, {1808, 'h'}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the offer

// A sender may send any header in hex, those a subpacket follows too: the
// end of the hex header (CR, LF with bit 8, XON) is not taken for data.
TEST_F(ReceiverTest, HexOfferAndHexDataAreFollowedByTheirSubpackets) {
    offers = {{"HEX.BIN", pattern(2500, 6)}};
    const Bytes& contents = offers[0].contents;
    auto hexEndedBy8a = [](std::uint8_t type, Data4 data) {
        Bytes b = hexHeader(type, data);
        b[19] = 0x8A;  // LF with bit 8, as sz sends it
        return b;
    };
    onZrinit = [&, n = 0](int) mutable {
        if (++n > 1) return hexHeader(8);
        Bytes b = hexEndedBy8a(4, flags(0));
        append(b, subpacket(fileInfo("HEX.BIN", "2500 0 0 0"), 'k', false));
        return b;
    };
    onZrpos = [&](std::int32_t, int) {
        Bytes b = hexEndedBy8a(10, position(0));
        append(b, subpacket(Bytes(contents.begin(), contents.begin() + 1024), 'i', false));
        append(b, subpacket(Bytes(contents.begin() + 1024, contents.end()), 'h', false));
        append(b, hexHeader(11, position(2500)));
        return b;
    };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZRPOS 0", "ZRINIT", "ZFIN"}));
    EXPECT_EQ(readFile("HEX.BIN"), contents);
}

TEST_F(ReceiverTest, OneCharacterNameIsAccepted) {
    offers = {{"a", pattern(10)}};
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_STREQ(s->fileName, "a");
    EXPECT_EQ(readFile("a"), offers[0].contents);
}

struct InfoCase {
    const char* name;
    Bytes info;  // the whole ZFILE subpacket
    enum { Accepted, Refused, Skipped } outcome;
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class ReceiverFileInfo : public ReceiverTest, public ::testing::WithParamInterface<InfoCase> {};

// The information ends at its NUL or, without one, at the end of the
// subpacket; that end must lie less than 1024 bytes from the start. An offer
// without a name is skipped, and the batch goes on.
TEST_P(ReceiverFileInfo, AcceptedRefusedOrSkipped) {
    const auto& c = GetParam();
    const Bytes contents = pattern(50);
    onZrinit = [this, &c](int n) { return n == 1 ? zfile(c.info) : binHeader(8, {}, crc32); };
    onZrpos = [this, &contents](std::int32_t pos, int) { return dataFrom(contents, pos); };

    receiveSession(s);

    EXPECT_STREQ(s->fileName, !c.info.empty() && c.info[0] ? "f" : "") << "the name is taken before the checks";
    if (c.outcome == InfoCase::Accepted) {
        EXPECT_EQ(latched(), "");
        EXPECT_EQ(readFile("f"), contents);
    } else if (c.outcome == InfoCase::Skipped) {
        EXPECT_EQ(latched(), "");
        EXPECT_NE(console.find("in receiveFile\nempty file name, skipping\nsending header 5\n"),
                  std::string::npos)
            << console;
        EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZSKIP", "ZFIN"}));
        EXPECT_EQ(console.find("opening file"), std::string::npos);
    } else {
        EXPECT_EQ(latched(), "ZMD007 File Data is out of spec\n");
        EXPECT_EQ(console, "sending header 1\nreceived headerType 4\nsetting error\n");
        EXPECT_EQ(frames(), Strings{"ZRINIT"});
        EXPECT_FALSE(fileExists("f"));
        EXPECT_FALSE(rig.endpoint.store.receiving());
    }
}

Bytes infoEndingAt(std::size_t secondNul, bool nul = true) {
    Bytes b = {'f', 0};
    b.resize(secondNul, '7');
    if (nul) b.push_back(0);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Subpackets, ReceiverFileInfo,
    ::testing::Values(InfoCase{"NulAt1023", infoEndingAt(1023), InfoCase::Accepted},
                      InfoCase{"NulAt1024", infoEndingAt(1024), InfoCase::Refused},
                      // As some mailers send every offer.
                      InfoCase{"NoNulAfterTheInformation", bytesOf(std::string("f\0" "50 0 0 0", 10)),
                               InfoCase::Accepted},
                      InfoCase{"NoNulSubpacketEndsAt1023", infoEndingAt(1023, false),
                               InfoCase::Accepted},
                      InfoCase{"NoNulSubpacketEndsAt1024", infoEndingAt(1024, false),
                               InfoCase::Refused},
                      InfoCase{"NoNulAtAll", bytesOf("f"), InfoCase::Accepted},
                      InfoCase{"EmptyName", bytesOf(std::string("\0" "50 0 0 0", 9)),
                               InfoCase::Skipped},
                      InfoCase{"EmptySubpacket", Bytes{}, InfoCase::Skipped},
                      // Bytes behind the information's NUL are ignored.
                      InfoCase{"TrailingBytes", bytesOf(std::string("f\0" "50\0junk", 9)),
                               InfoCase::Accepted}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the bytes of the subpacket just received are searched: a NUL left in
// the buffer by an earlier, longer subpacket neither ends a short one nor
// lends it the rest of the earlier information.
TEST_F(ReceiverTest, StaleBytesBehindAShortSubpacketAreNotUsed) {
    const Bytes full = fileInfo("f", "1234 0 0 0");
    const Bytes shortInfo(full.begin(), full.begin() + 4);  // "f\012", no second NUL
    const Bytes contents = pattern(12);
    // The first offer arrives damaged and is asked for again.
    onZrinit = [&](int n) { return n == 1 ? zfile(full, true) : binHeader(8, {}, crc32); };
    onZnak = [&](int) { return zfile(shortInfo); };
    onZrpos = [&](std::int32_t pos, int) { return dataFrom(contents, pos); };

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    const auto l = lines(console);
    ASSERT_GE(l.size(), 6u);
    EXPECT_EQ(l[1], "received headerType 4");
    EXPECT_EQ(l[2], "got CRC32 error, last good offset 0");
    EXPECT_EQ(l[3].rfind("ZMD006 CRC32 error - ours = ", 0), 0u) << l[3];
    EXPECT_EQ(l[4], "sending header 6") << "a damaged offer is answered with ZNAK";
    EXPECT_EQ(l[5], "received headerType 4");
    EXPECT_EQ(s->offeredLength, 12) << "not 1234, from the earlier offer";
    EXPECT_EQ(readFile("f"), contents);
}

// A damaged offer is asked for again with ZNAK, and the sender's next try
// is taken: a header that fails its check, or an information subpacket that
// fails its CRC (either kind) or stops short.
struct DamagedOfferCase {
    const char* name;
    std::function<Bytes(const ReceiverTest&)> damaged;
    const char* printed;  // the start of the line printed for it
};
void PrintTo(const DamagedOfferCase& c, std::ostream* os) { *os << c.name; }

class ReceiverDamagedOffer : public ReceiverTest,
                             public ::testing::WithParamInterface<DamagedOfferCase> {};

TEST_P(ReceiverDamagedOffer, IsAskedForAgainWithZnak) {
    const auto& c = GetParam();
    offers = {{"D.BIN", pattern(2000, 9)}};
    onZrinit = [&](int n) { return n == 1 ? c.damaged(*this) : binHeader(8, {}, crc32); };
    onZnak = [&](int) { return offer(offers[0]); };

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZNAK", "ZRPOS 0", "ZRINIT", "ZFIN"}));
    EXPECT_NE(console.find(c.printed), std::string::npos) << console;
    EXPECT_EQ(readFile("D.BIN"), offers[0].contents);
}

Bytes infoOfD() { return fileInfo("D.BIN", "2000 0 0 0"); }

INSTANTIATE_TEST_SUITE_P(
    Damage, ReceiverDamagedOffer,
    ::testing::Values(
        DamagedOfferCase{"HeaderCrc",
                         [](const ReceiverTest&) {
                             Bytes b = hexHeader(4);
                             b[17] = b[17] == '0' ? '1' : '0';
                             append(b, subpacket(infoOfD(), 'k', false));
                             return b;
                         },
                         "ZMD004 CRCXM error"},
        DamagedOfferCase{"SubpacketCrc32",
                         [](const ReceiverTest& t) { return t.zfile(infoOfD(), true); },
                         "ZMD006 CRC32 error"},
        DamagedOfferCase{"SubpacketCrc16",
                         [](const ReceiverTest&) {
                             Bytes b = binHeader(4, flags(0), false);
                             append(b, subpacket(infoOfD(), 'k', false, true));
                             return b;
                         },
                         "ZMD004 CRCXM error"},
        DamagedOfferCase{"SubpacketCutShort",
                         [](const ReceiverTest& t) {
                             Bytes b = t.zfile(infoOfD());
                             b.erase(b.end() - 4, b.end());  // its CRC never arrives
                             return b;
                         },
                         "ZMD009 Timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LongNameCase {
    std::size_t length;
    bool created;
};
void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.length << " characters"; }

class ReceiverLongName : public ReceiverTest, public ::testing::WithParamInterface<LongNameCase> {
};

TEST_P(ReceiverLongName, NamesThatDoNotFitAreSkipped) {
    const auto& c = GetParam();
    std::string name;
    for (std::size_t i = 0; i < c.length; ++i) name += char('a' + i % 26);
    offers = {{name, pattern(300)}};

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    const std::string kept = name.substr(0, 79);
    if (c.created) {
        EXPECT_EQ(readFile(name), offers[0].contents);
        EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZRPOS 0", "ZRINIT", "ZFIN"}));
    } else {
        EXPECT_NE(console.find("in receiveFile\nfile name too long, skipping " + kept +
                               "\nsending header 5\nreceived headerType 8\n"),
                  std::string::npos)
            << console;
        EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZSKIP", "ZFIN"}));
        EXPECT_FALSE(fileExists(kept));
        EXPECT_EQ(console.find("opening file"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReceiverLongName,
                         ::testing::Values(LongNameCase{79, true}, LongNameCase{80, false},
                                           LongNameCase{200, false}),
                         [](const auto& info) { return std::to_string(info.param.length); });

// Names that cannot be made into a regular file here: the file is skipped,
// nothing is written anywhere, and the batch goes on with the next file.
struct RefusedCase {
    const char* name;
    const char* offered;
    std::string said = "";  // the console's lines for it; "": it could not be opened
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ReceiverRefused : public ReceiverTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ReceiverRefused, SkippedWithoutData) {
    const auto& c = GetParam();
    ASSERT_EQ(::mkdir("adir", 0755), 0);
    writeFile("target", bytesOf("keep me"));
    ASSERT_EQ(::symlink("target", "alink"), 0);
    offers = {{c.offered, pattern(200, 4)}, {"NEXT", pattern(100, 6)}};

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    const std::string said = c.said.empty() ? std::string("opening file ") + c.offered +
                                                  "\nfailed to open file " + c.offered + "\n"
                                            : c.said;
    EXPECT_NE(console.find(said + "sending header 5\n"), std::string::npos) << console;
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZSKIP", "ZRPOS 0", "ZRINIT", "ZFIN"}));
    EXPECT_EQ(readFile("target"), bytesOf("keep me"));
    EXPECT_EQ(readFile("NEXT"), offers[1].contents);
    // Nothing else appeared in the working directory.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(".")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 4);  // adir, target, alink, NEXT
}

INSTANTIATE_TEST_SUITE_P(Names, ReceiverRefused,
                         ::testing::Values(RefusedCase{"EmptyLastPart", "some/dir/"},
                                           RefusedCase{"DotDot", "up/..",
                                                       "file name begins with a dot, skipping up/..\n"},
                                           RefusedCase{"Dot", ".",
                                                       "file name begins with a dot, skipping .\n"},
                                           RefusedCase{"Directory", "adir"},
                                           RefusedCase{"SymbolicLink", "alink"},
                                           RefusedCase{"LinkBehindAPath", "x:\\in\\alink"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What each offer of a batch came to, as the summary after the call tells
// it: files whole with their sizes, offers skipped with the reason, and the
// file the line broke off in.
TEST_F(ReceiverTest, SummaryRecordsWhatEachOfferCameTo) {
    ASSERT_EQ(::mkdir("adir", 0755), 0);
    const std::string longName(80, 'n');
    offers = {{"A", pattern(1500, 1)},
              {longName, pattern(10)},
              {"adir", pattern(10)},
              {"EMPTY", {}},
              {"LAST", pattern(5000, 2)}};
    onZrpos = [this](std::int32_t pos, int) {
        if (current().name != "LAST") return dataFrom(current().contents, pos);
        // Two subpackets, then the line goes silent.
        return pos == 0 ? frame(current().contents, 0, {{1024, 'i'}, {1024, 'i'}}) : Bytes{};
    };
    summaryBegin(0);

    receiveSession(s);

    EXPECT_EQ(latched(), "ZMD009 Timeout\n");
    EXPECT_EQ(summaryText(0), "call summary, 0:00.0:\n"
                              "  received   A  1500 bytes\n"
                              "  skipped    " + longName.substr(0, 79) + "  name too long\n"
                              "  skipped    adir  could not be created here\n"
                              "  received   EMPTY  0 bytes\n"
                              "  cut short  LAST  2048 bytes of 5000, kept to resume\n");
}

TEST_F(ReceiverTest, ZdataAndZeofWhileWaitingForAnOfferAreIgnored) {
    onZrinit = [this](int n) {
        Bytes b;
        if (n == 1) {
            append(b, binHeader(10, position(0), crc32));
            append(b, hexHeader(11, position(5)));
            append(b, hexHeader(3));
        }
        append(b, binHeader(8, {}, crc32));
        return b;
    };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZFIN"}));
    EXPECT_EQ(console,
              "sending header 1\nreceived headerType a\nreceived headerType b\n"
              "received headerType 3\nreceived headerType 8\nsending header 8\n");
}

// The ZDATA that answers our ZRPOS is held to the position asked for: data
// from another place (a sender that did not take the ZRPOS in) is asked
// for again, never written where our file stands.
TEST_F(ReceiverTest, TheFirstZdataIsHeldToThePositionAskedFor) {
    offers = {{"X", pattern(300, 1)}};
    onZrpos = [this](std::uint32_t pos, int n) {
        return dataFrom(offers[0].contents, n == 1 ? pos + 100 : pos);
    };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZRPOS 0", "ZRPOS 0", "ZRINIT", "ZFIN"}));
    EXPECT_EQ(readFile("X"), offers[0].contents);
}

// A sender that starts again and again (its ZRQINIT repeated while our
// ZRINITs are lost) is answered each time; only the budget for frames
// without file data ends it.
struct RestartCase {
    const char* name;
    int zrqinits;  // before the offer
    const char* latched;
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }
class ReceiverRestarts : public ReceiverTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ReceiverRestarts, AreAnsweredWithinTheCommonBudget) {
    const auto& c = GetParam();
    offers = {{"X", pattern(300, 1)}};
    onZrinit = [this, &c](int n) {
        if (n <= c.zrqinits) return hexHeader(0);
        return n == c.zrqinits + 1 ? offer(offers[0]) : binHeader(8, {}, crc32);
    };
    onZrpos = [this](std::uint32_t pos, int) { return dataFrom(offers[0].contents, pos); };
    receiveSession(s);
    EXPECT_EQ(latched(), c.latched);
    if (!*c.latched) {
        EXPECT_EQ(readFile("X"), offers[0].contents);
    } else {
        EXPECT_EQ(frames(), repeated("ZRINIT", 101));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReceiverRestarts,
    ::testing::Values(RestartCase{"Eleven", 11, ""}, RestartCase{"Thirty", 30, ""},
                      RestartCase{"AHundred", 100, ""},
                      RestartCase{"AHundredAndOne", 101,
                                  "ZMD015 Remote sent 101 frames in a row without file data, the "
                                  "last a ZRQINIT\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged or missing headers while waiting for an offer: silence is
// answered with a new ZRINIT, a damaged header with ZNAK.
struct OfferErrorCase {
    const char* name;
    std::function<Bytes()> answer;  // to every ZRINIT and ZNAK; empty: silence
    const char* printed;            // printed for each one retried
    const char* answeredWith;
};
void PrintTo(const OfferErrorCase& c, std::ostream* os) { *os << c.name; }

class ReceiverOfferErrors : public ReceiverTest,
                            public ::testing::WithParamInterface<OfferErrorCase> {};

TEST_P(ReceiverOfferErrors, TenAreAnsweredTheEleventhStays) {
    const auto& c = GetParam();
    onZrinit = [&c](int) { return c.answer(); };
    onZnak = [&c](int) { return c.answer(); };
    receiveSession(s);
    EXPECT_EQ(latched(), c.printed);
    Strings want = {"ZRINIT"};
    for (int i = 0; i < 10; ++i) want.push_back(c.answeredWith);
    EXPECT_EQ(frames(), want);
    const std::string sent = std::string(c.answeredWith) == "ZNAK" ? "6" : "1";
    EXPECT_EQ(console, "sending header 1\n" +
                           repeat(std::string(c.printed) + "sending header " + sent + "\n", 10));
}

Bytes badHexZfile() {
    Bytes b = hexHeader(4);
    b[17] = b[17] == '0' ? '1' : '0';
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ReceiverOfferErrors,
    ::testing::Values(
        OfferErrorCase{"Silence", [] { return Bytes{}; }, "ZMD009 Timeout\n", "ZRINIT"},
        OfferErrorCase{"DamagedHeader", badHexZfile,
                       "ZMD004 CRCXM error, ours = 8906, theirs = 8900\n", "ZNAK"},
        OfferErrorCase{"UpperCaseHex", [] { return bytesOf("**\x18" "B0A"); },
                       "ZMD008 Bad hex character 41 received\n", "ZNAK"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ one file

TEST_F(ReceiverTest, RepeatedZfileIsAnsweredWithZrposTenTimesThenZmd002) {
    offers = {{"R", pattern(10)}};
    onZrpos = [this](std::uint32_t, int) { return offer(offers[0]); };
    receiveSession(s);
    EXPECT_EQ(latched(), "ZMD002 Remote failed to respond to my ZRPOS\n");
    Strings want = {"ZRINIT"};
    for (int i = 0; i < 11; ++i) want.push_back("ZRPOS 0");
    EXPECT_EQ(frames(), want);
}

TEST_F(ReceiverTest, ZeofAtASmallerPositionIsPassedOverAndTheFileStaysOpen) {
    offers = {{"E", pattern(30)}};
    onZrpos = [this](std::uint32_t, int) {
        Bytes b = frame(offers[0].contents, 0, {{30, 'h'}});
        append(b, zeof(10));
        append(b, zeof(30));
        return b;
    };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_NE(console.find("getting header\nreceived headerType b\nfinished getting header\n"
                           "failed to match their offset 10 with ours 30\n"
                           "getting header\nreceived headerType b\nfinished getting header\n"
                           "closing file\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("closing file"), console.rfind("closing file"));
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZRPOS 0", "ZRINIT", "ZFIN"}));
    EXPECT_EQ(readFile("E"), offers[0].contents);
}

// A subpacket with a bad CRC-32: the reader's line at once, then the
// message, then ZRPOS with what has been written, and a ZDATA there resumes.
// No header is read between the failure and its ZRPOS.
TEST_F(ReceiverTest, BadCrc32SubpacketIsAskedForAgainFromTheLastGoodOffset) {
    offers = {{"C", pattern(3000, 8)}};
    const Bytes& contents = offers[0].contents;
    onZrpos = [this, &contents](std::int32_t pos, int n) {
        if (n > 1) return dataFrom(contents, pos);
        Bytes b = frame(contents, 0, {{1024, 'i'}, {1024, 'i', true}, {952, 'h'}});
        append(b, zeof(3000));
        return b;
    };

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(readFile("C"), contents);
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZRPOS 0", "ZRPOS 1024", "ZRINIT", "ZFIN"}));
    Bytes second(contents.begin() + 1024, contents.begin() + 2048);
    char message[120];
    const std::uint32_t good = subpacketCrc(second, 'i', true);
    std::snprintf(message, sizeof message, "ZMD006 CRC32 error - ours = %lx, theirs = %lx\n",
                  static_cast<unsigned long>(good), static_cast<unsigned long>(~good));
    EXPECT_NE(console.find(std::string("received headerType a\n"
                                       "got CRC32 error, last good offset 1024\n") +
                           message +
                           "sending header 9\n"
                           "getting header\n"
                           "received headerType a\n"
                           "finished getting header\n"
                           "got ZDATA for position 1024\n"
                           "getting header\n"
                           "received headerType b\n"
                           "finished getting header\n"
                           "closing file\n"),
              std::string::npos)
        << console;
}

// A sender that still had data queued when our ZRPOS reached it sends one
// more ZDATA at its old position first. That is answered with ZRPOS at once,
// not after a timeout; a sender that sends nothing else is asked only as
// often as the other failures are retried.
TEST_F(ReceiverTest, ZdataAtAStalePositionIsAnsweredWithZrposAtOnce) {
    offers = {{"S", pattern(3000, 4)}};
    const Bytes& contents = offers[0].contents;
    onZrpos = [this, &contents](std::int32_t pos, int n) {
        if (n == 1) return frame(contents, 0, {{1024, 'i'}, {1024, 'i', true}});
        if (n == 2) return frame(contents, 2048, {{952, 'h'}});  // the stale one
        return dataFrom(contents, pos);
    };

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(readFile("S"), contents);
    EXPECT_EQ(frames(),
              (Strings{"ZRINIT", "ZRPOS 0", "ZRPOS 1024", "ZRPOS 1024", "ZRINIT", "ZFIN"}));
    EXPECT_NE(console.find("failed to match their offset 2048 with ours 1024\n"
                           "sending header 9\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("ZMD009"), std::string::npos) << console;
}

TEST_F(ReceiverTest, StaleZdataForEverIsAskedAboutABoundedNumberOfTimes) {
    offers = {{"S", pattern(3000, 4)}};
    const Bytes& contents = offers[0].contents;
    onZrpos = [this, &contents](std::int32_t, int n) {
        if (n == 1) return frame(contents, 0, {{100, 'h'}});
        return frame(contents, 2048, {{10, 'h'}});
    };

    receiveSession(s);

    EXPECT_EQ(latched(), "ZMD009 Timeout\n");
    Strings want = {"ZRINIT", "ZRPOS 0"};
    for (int i = 0; i < 10; ++i) want.push_back("ZRPOS 100");
    EXPECT_EQ(frames(), want);
}

// Failed subpackets in a row: ten are asked for again, the eleventh ends
// the transfer; a good subpacket in between starts the count again.
enum class Damage { Crc32, Crc16, Missing, TooLong };

struct FailCase {
    const char* name;
    Damage damage;
    // What the sender does for each ZRPOS in turn: F a failed subpacket,
    // G 100 good bytes ending the frame (no ZEOF, so the header wait that
    // follows times out and counts), L the rest of the file and ZEOF.
    const char* plan;
    const char* latched;  // how the latched message starts; empty: none
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ReceiverDataFailures : public ReceiverTest,
                             public ::testing::WithParamInterface<FailCase> {};

TEST_P(ReceiverDataFailures, TenRecoveriesInARow) {
    const auto& c = GetParam();
    crc32 = c.damage != Damage::Crc16;
    offers = {{"D", pattern(1000, 3)}};
    // A smaller buffer keeps the overlong subpackets short; the limit is
    // the buffer size in use, whatever it is.
    if (c.damage == Damage::TooLong) s->bufSize = 2000;
    const std::string plan = c.plan;
    onZrpos = [this, plan, &c](std::int32_t pos, int n) {
        const Bytes& contents = offers[0].contents;
        const char step = std::size_t(n) <= plan.size() ? plan[std::size_t(n - 1)] : 'L';
        if (step == 'G') return frame(contents, pos, {{100, 'h'}});
        if (step == 'L') return dataFrom(contents, pos);
        Bytes b = binHeader(10, position(pos), crc32);
        if (c.damage == Damage::TooLong) append(b, Bytes(std::size_t(s->bufSize), 'x'));
        if (c.damage == Damage::Crc32 || c.damage == Damage::Crc16) {
            Bytes chunk(contents.begin() + pos, contents.begin() + pos + 100);
            append(b, subpacket(chunk, 'h', crc32, true));
        }
        return b;
    };

    receiveSession(s);

    EXPECT_EQ(latched().substr(0, std::strlen(c.latched)), c.latched);
    EXPECT_EQ(errorPending != 0, *c.latched != 0) << latched();
    EXPECT_EQ(zrposes, int(plan.size()) + (*c.latched ? 0 : 1));
    if (!*c.latched) {
        EXPECT_EQ(readFile("D"), offers[0].contents);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReceiverDataFailures,
    ::testing::Values(
        FailCase{"TenBadCrc32", Damage::Crc32, "FFFFFFFFFF", ""},
        FailCase{"ElevenBadCrc32", Damage::Crc32, "FFFFFFFFFFF", "ZMD006 CRC32 error"},
        FailCase{"TenBadCrc16", Damage::Crc16, "FFFFFFFFFF", ""},
        FailCase{"ElevenBadCrc16", Damage::Crc16, "FFFFFFFFFFF", "ZMD004 CRCXM error"},
        FailCase{"TenMissing", Damage::Missing, "FFFFFFFFFF", ""},
        FailCase{"ElevenMissing", Damage::Missing, "FFFFFFFFFFF", "ZMD009 Timeout\n"},
        FailCase{"TenTooLong", Damage::TooLong, "FFFFFFFFFF", ""},
        FailCase{"ElevenTooLong", Damage::TooLong, "FFFFFFFFFFF",
                 "ZMD005 Error - subpacket too long\n"},
        // The good subpacket resets the count; the header wait behind it is
        // the first failure of the next run.
        FailCase{"CountStartsAgain", Damage::Crc32, "FFFFFFFFFFGFFFFFFFFF", ""},
        FailCase{"CountStartsAgainElevenAfter", Damage::Crc32, "FFFFFFFFFFGFFFFFFFFFF",
                 "ZMD006 CRC32 error"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the end

struct TailCase {
    const char* name;
    Bytes tail;  // sent with the ZFIN
    std::size_t leftOver;
};
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class ReceiverAfterZfin : public ReceiverTest, public ::testing::WithParamInterface<TailCase> {};

// The far side's "OO" is awaited, past the end of its own ZFIN header and
// other stray bytes, for a bounded number of bytes; silence is no error.
TEST_P(ReceiverAfterZfin, OverAndOutIsAwaitedAndSilenceIsNoError) {
    const auto& c = GetParam();
    onZrinit = [this, &c](int) {
        Bytes b = binHeader(8, {}, crc32);
        append(b, c.tail);
        return b;
    };
    onZfin = [](int) { return Bytes{}; };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(console, "sending header 1\nreceived headerType 8\nsending header 8\n");
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "ZFIN"}));
    EXPECT_EQ(rig.line.waiting(), c.leftOver);
    // A far side that sends no "OO" keeps the line only briefly.
    EXPECT_LE(rig.line.now, 600u);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, ReceiverAfterZfin,
    ::testing::Values(TailCase{"OverAndOut", bytesOf("OO"), 0},
                      TailCase{"HexHeaderTrailerFirst", bytesOf("\r\n\x11OO"), 0},
                      TailCase{"NothingReadBeyondOO", bytesOf("\r\nOOrz\r"), 3},
                      TailCase{"StrayBytes", bytesOf("xyz"), 0},
                      TailCase{"ScanIsBounded", bytesOf(std::string(40, 'x') + "OO"), 10},
                      TailCase{"OneByte", bytesOf("O"), 0},
                      TailCase{"Silence", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the sender's requests

// Frames a sender may send before its offer and wait on: each gets its
// answer, and the batch goes on. A damaged one is asked for again.
struct RequestCase {
    const char* name;
    std::function<Bytes(bool crc32)> request;  // sent for our first ZRINIT
    std::function<Bytes(bool crc32)> again;    // sent for our ZNAK
    std::uint8_t answerType;                   // what we answer the good request with
    Data4 answerData;
    Strings frames;
    std::string attention;
    std::uint32_t escapeControls, escapeHighBit;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ReceiverRequests : public ReceiverTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ReceiverRequests, AreAnsweredAndTheOfferFollows) {
    const auto& c = GetParam();
    offers = {{"AFTER.ZIP", pattern(1500, 4)}};
    onZnak = [this, &c](int) { return c.again(crc32); };
    // The sender offers its file once its request is answered.
    onOther = [this, &c](const Frame& f) {
        return f.type == c.answerType ? lastOffer = offer(offers[0]) : Bytes{};
    };
    // The offer comes once: after the answer, our ZRINIT is not answered.
    onZrinit = [this, &c, first = true](int) mutable {
        if (!first) return binHeader(8, {}, crc32);
        first = false;
        return c.request(crc32);
    };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(), c.frames);
    EXPECT_EQ(readFile("AFTER.ZIP"), offers[0].contents);
    bool answered = false;
    for (const Frame& f : rig.written()) {
        if (f.kind == Frame::Header && f.type == c.answerType) {
            EXPECT_EQ(f.data, c.answerData);
            answered = true;
            break;
        }
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(std::string(s->attention), c.attention);
    EXPECT_EQ(s->escapeControls, c.escapeControls);
    EXPECT_EQ(s->escapeHighBit, c.escapeHighBit);
}

Bytes zsinit(std::uint8_t zf0, const Bytes& attention, bool crc32, bool badCrc = false) {
    Bytes b = binHeader(2, flags(zf0), crc32);
    append(b, subpacket(attention, 'k', crc32, badCrc));
    return b;
}

const Bytes kAttention = {0xDD, 'A', 'T', 0xDE, 0};

INSTANTIATE_TEST_SUITE_P(
    Requests, ReceiverRequests,
    ::testing::Values(
        RequestCase{"ZsinitEscapeControls",
                    [](bool c32) { return zsinit(0x40, kAttention, c32); }, nullptr, 3, {},
                    {"ZRINIT", "ZACK", "ZRPOS 0", "ZRINIT", "ZFIN"}, "\xDD" "AT\xDE", 1, 0},
        RequestCase{"ZsinitBothFlags", [](bool c32) { return zsinit(0xC0, {0}, c32); }, nullptr,
                    3, {}, {"ZRINIT", "ZACK", "ZRPOS 0", "ZRINIT", "ZFIN"}, "", 1, 1},
        // An attention string longer than the protocol allows is cut, never
        // copied past its field.
        RequestCase{"ZsinitLongAttention",
                    [](bool c32) { return zsinit(0, Bytes(40, 'a'), c32); }, nullptr, 3, {},
                    {"ZRINIT", "ZACK", "ZRPOS 0", "ZRINIT", "ZFIN"}, std::string(32, 'a'), 0, 0},
        RequestCase{"ZsinitDamaged",
                    [](bool c32) { return zsinit(0x40, kAttention, c32, true); },
                    [](bool c32) { return zsinit(0x40, kAttention, c32); }, 3, {},
                    {"ZRINIT", "ZNAK", "ZACK", "ZRPOS 0", "ZRINIT", "ZFIN"}, "\xDD" "AT\xDE", 1, 0},
        RequestCase{"ZsinitCutShort",
                    [](bool c32) { return binHeader(2, flags(0), c32); },
                    [](bool c32) { return zsinit(0, kAttention, c32); }, 3, {},
                    {"ZRINIT", "ZNAK", "ZACK", "ZRPOS 0", "ZRINIT", "ZFIN"}, "\xDD" "AT\xDE", 0, 0},
        // The challenge comes back as it went.
        RequestCase{"Zchallenge", [](bool) { return hexHeader(14, {0x18, 0x11, 0xFE, 7}); },
                    nullptr, 3, {0x18, 0x11, 0xFE, 7},
                    {"ZRINIT", "ZACK", "ZRPOS 0", "ZRINIT", "ZFIN"}, "", 0, 0},
        RequestCase{"Zfreecnt", [](bool) { return hexHeader(17); }, nullptr, 3,
                    {0xFF, 0xFF, 0xFF, 0xFF}, {"ZRINIT", "ZACK", "ZRPOS 0", "ZRINIT", "ZFIN"}, "",
                    0, 0},
        // A command is read and never run.
        RequestCase{"Zcommand",
                    [](bool c32) {
                        Bytes b = binHeader(18, flags(0), c32);
                        append(b, subpacket(bytesOf(std::string("touch RAN") + '\0'), 'k', c32));
                        return b;
                    },
                    nullptr, 15, {1, 0, 0, 0}, {"ZRINIT", "ZCOMPL", "ZRPOS 0", "ZRINIT", "ZFIN"}, "",
                    0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// After our own batch the far side may send its ZFIN once more: it answered
// ours and did not find "OO" where it looked. The first ZFIN before any
// ZRQINIT or ZFILE gets "OO" and the wait goes on; a second one ends the
// batch, so a far side with nothing to send is answered after one more try.
struct RepeatCase {
    const char* name;
    bool ownBatchClosed;
    std::function<Bytes(ReceiverTest&, int)> onZrinit;  // the far side's answer to our n-th ZRINIT
    Strings frames;
    bool fileArrives;
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class ReceiverRepeatedZfin : public ReceiverTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(ReceiverRepeatedZfin, OnlyARepeatOfTheLastZfinIsAnsweredWithOverAndOut) {
    const auto& c = GetParam();
    offers = {{"AFTER.ZIP", pattern(1500, 3)}};
    s->ownBatchClosed = c.ownBatchClosed;
    onZrinit = [this, &c](int n) { return c.onZrinit(*this, n); };
    receiveSession(s);
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(), c.frames);
    EXPECT_EQ(std::filesystem::exists("AFTER.ZIP"), c.fileArrives);
    if (c.fileArrives) {
        EXPECT_EQ(readFile("AFTER.ZIP"), offers[0].contents);
    }
    EXPECT_EQ(s->ownBatchClosed, 0u) << "the guard holds for one receiving phase";
}

INSTANTIATE_TEST_SUITE_P(
    Guard, ReceiverRepeatedZfin,
    ::testing::Values(
        // The repeat, then the far side's own batch with its ZRQINIT.
        RepeatCase{"RepeatThenBatch", true,
                   [](ReceiverTest& t, int n) {
                       Bytes b;
                       if (n == 1) {
                           b = hexHeader(8);
                           append(b, hexHeader(0));
                       } else if (n == 2) {
                           b = t.offer(t.offers[0]);
                       } else {
                           b = hexHeader(8);
                       }
                       return b;
                   },
                   {"ZRINIT", "raw OO", "ZRINIT", "ZRPOS 0", "ZRINIT", "ZFIN"}, true},
        // Nothing to send: its ZFIN comes again after our "OO".
        RepeatCase{"NothingToSend", true, [](ReceiverTest&, int) { return hexHeader(8); },
                   {"ZRINIT", "raw OO", "ZRINIT", "ZFIN"}, false},
        // Not after a batch of ours: ZFIN ends the batch at once.
        RepeatCase{"NoBatchOfOurs", false, [](ReceiverTest&, int) { return hexHeader(8); },
                   {"ZRINIT", "ZFIN"}, false},
        // Once the far side has begun, ZFIN is its end of batch.
        RepeatCase{"AfterZrqinit", true,
                   [](ReceiverTest&, int n) { return hexHeader(n == 1 ? 0 : 8); },
                   {"ZRINIT", "ZRINIT", "ZFIN"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// After our "OO" to the repeat of its ZFIN, a far side that stays silent
// has nothing to send: the call ends within a few seconds, without an
// error, and the console says so. A far side that starts its batch within
// that time is received as ever.
TEST_F(ReceiverTest, SilenceAfterTheRepeatedZfinEndsTheCallSoonWithALine) {
    s->ownBatchClosed = 1;
    onZrinit = [](int n) { return n == 1 ? hexHeader(8) : Bytes{}; };
    summaryBegin(0);

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "raw OO", "ZRINIT"}));
    EXPECT_LE(rig.line.now, 5000u);
    EXPECT_EQ(console.find("ZMD009"), std::string::npos) << console;
    EXPECT_EQ(lines(console).back(), "the called system sent nothing") << console;
    EXPECT_EQ(summaryText(0), "call summary, 0:00.0:\n  no file offered\n");
}

TEST_F(ReceiverTest, ABatchThatStartsSecondsAfterTheRepeatedZfinIsReceived) {
    s->ownBatchClosed = 1;
    offers = {{"AFTER.ZIP", pattern(1500, 3)}};
    onZrinit = [this](int n) {
        if (n == 1) {
            // The repeat at once, its own batch three seconds later.
            rig.peer.send(hexHeader(8));
            rig.line.arrive(hexHeader(0), rig.line.now + 3000);
            return Bytes{};
        }
        return n == 2 ? offer(offers[0]) : hexHeader(8);
    };

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(readFile("AFTER.ZIP"), offers[0].contents);
    EXPECT_EQ(console.find("sent nothing"), std::string::npos) << console;
    EXPECT_EQ(frames(), (Strings{"ZRINIT", "raw OO", "ZRINIT", "ZRINIT", "ZRPOS 0", "ZRINIT", "ZFIN"}));
}

// A far side that offers a name it cannot have (control bytes, dots) again
// and again is answered with ZSKIP: the first offer of the name is news,
// the hundred after it are not, and the next is given up with an error that
// says what it sent: the console and the summary stay bounded.
TEST_F(ReceiverTest, TheSameSkippedNameWithoutEndIsGivenUp) {
    for (const std::string& name : {std::string("bad\x01name"), std::string("..")}) {
        SCOPED_TRACE(name);
        resetLatch();
        console.clear();
        zskips = 0;
        onZrinit = [this, name](int) { return zfile(fileInfo(name, "10 0 0 0")); };
        onZskip = [this, name](int n) {
            return n <= 1000 ? zfile(fileInfo(name, "10 0 0 0")) : binHeader(8, {}, crc32);
        };

        receiveSession(s);

        EXPECT_EQ(latched(), "ZMD015 Remote sent 101 frames in a row without file data, the "
                             "last the same name offered again\n");
        EXPECT_EQ(zskips, 102);
        std::size_t skipping = 0;
        for (const auto& l : lines(console)) skipping += l.find(", skipping ") != std::string::npos;
        EXPECT_EQ(skipping, 102u);
    }
}

// Skips are progress: offers of names not offered before (files we may not
// have, empty files) are answered one after another, and the file after
// them arrives. A flood of distinct names still ends, at the ten
// thousandth offer.
struct SkipRun {
    const char* name;
    int offers;          // distinct names before the real file
    const char* info;    // each one's information
    const char* prefix;  // each one's name begins so
    const char* latched;
};
void PrintTo(const SkipRun& c, std::ostream* os) { *os << c.name; }
class ReceiverSkipRuns : public ReceiverTest, public ::testing::WithParamInterface<SkipRun> {};

TEST_P(ReceiverSkipRuns, GoOnUntilTheirBound) {
    const auto& c = GetParam();
    const Bytes last = pattern(500, 9);
    auto nth = [&c](int n) { return std::string(c.prefix) + std::to_string(n); };
    offers.clear();
    for (int i = 1; i <= c.offers; ++i) offers.push_back({nth(i), {}});
    offers.push_back({"LAST", last});
    onZrinit = [this, &c, nth](int n) {
        return n == 1 ? zfile(fileInfo(nth(1), c.info)) : binHeader(8, {}, crc32);
    };
    onZskip = [this, &c, nth](int n) {
        if (n < c.offers) return zfile(fileInfo(nth(n + 1), c.info));
        return n == c.offers ? offer(offers.back()) : binHeader(8, {}, crc32);
    };
    onZrpos = [this, &last](std::uint32_t pos, int) { return dataFrom(last, pos); };
    receiveSession(s);
    EXPECT_EQ(latched(), c.latched);
    if (!*c.latched) {
        EXPECT_EQ(zskips, c.offers);
        EXPECT_EQ(readFile("LAST"), last);
    } else {
        EXPECT_EQ(zskips, 10000);
        EXPECT_FALSE(fileExists("LAST"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReceiverSkipRuns,
    ::testing::Values(
        SkipRun{"AThousandRefusedNames", 1000, "10 0 0 0", ".hidden", ""},
        SkipRun{"AThousandEmptyFiles", 1000, "0 14524770400 0 0", "E", ""},
        SkipRun{"TenThousandAndOneNames", 10001, "10 0 0 0", ".hidden",
                "ZMD017 Remote offered more than 10000 files in one batch\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ progress

// The receiver feeds the progress line from the data it writes, on the
// platform's clock: here the fake one, which runs while the receiver waits
// for subpackets that the sender puts on the line 100 ms apart.
struct ReceiverProgress : ReceiverTest {
    std::string drawn;
    int subpacketsSent = 0;
    ReceiverProgress() { progressCapture(&drawn); }
    ~ReceiverProgress() override { progressCapture(nullptr); }
    // ZDATA at once, then the first `count` subpackets of 1024 bytes one
    // every 100 ms, and ZEOF with the last one if the file is then whole.
    void paced(std::int32_t pos, int count) {
        const Bytes& contents = current().contents;
        rig.line.arrive(binHeader(10, position(pos), crc32), rig.line.now);
        std::size_t at = static_cast<std::size_t>(pos);
        for (int i = 1; i <= count && at < contents.size(); ++i) {
            std::size_t n = std::min<std::size_t>(1024, contents.size() - at);
            Bytes b = subpacket(Bytes(contents.begin() + long(at), contents.begin() + long(at + n)),
                                at + n == contents.size() ? 'h' : 'i', crc32);
            at += n;
            if (at == contents.size()) append(b, zeof(static_cast<std::int32_t>(at)));
            rig.line.arrive(b, rig.line.now + 100u * unsigned(i));
        }
    }
};

TEST_F(ReceiverProgress, RedrawnAsTheDataComesAndEndedWithTheFile) {
    offers = {{"NODELIST.ZIP", pattern(5000, 3)}};
    onZrpos = [this](std::uint32_t pos, int) {
        paced(pos, 5);
        return Bytes{};
    };
    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(readFile("NODELIST.ZIP"), offers[0].contents);
    // Subpackets at 100 to 500 ms: drawn at 300 (the first at least 250 ms
    // after the start), not at 400 or 500 (too soon after). The console's
    // lines about ZEOF take it away; the end draws it once more, for good.
    EXPECT_EQ(drawn, "\rNODELIST.ZIP  3072/5000  61%"
                     "\r" + std::string(28, ' ') + "\r"
                     "\rNODELIST.ZIP  5000/5000  100%  9.8 KiB/s  in 0:00.5\n");
    EXPECT_EQ(console, kNormalRunOfNodelist)
        << "the console says what it says without the line";
}

TEST_F(ReceiverProgress, ABrokenOffFileEndsTheLineWhereItStopped) {
    offers = {{"NODELIST.ZIP", pattern(5000, 3)}};
    onZrpos = [this](std::int32_t pos, int n) {
        if (n == 1) paced(pos, 2);
        return Bytes{};
    };

    receiveSession(s);

    EXPECT_EQ(latched(), "ZMD009 Timeout\n");
    ASSERT_FALSE(drawn.empty());
    const std::string last = drawn.substr(drawn.rfind('\r'));
    EXPECT_EQ(last.rfind("\rNODELIST.ZIP  2048/5000  40%  ", 0), 0u) << last;
    EXPECT_NE(last.find("  stopped after "), std::string::npos) << last;
    EXPECT_EQ(last.back(), '\n');
}

// A file taken up at 3000 (sz proves the bytes): the line starts there, and
// its rate counts only the 2000 bytes of this call.
TEST_F(ReceiverProgress, AResumedFileStartsWhereItWasTakenUp) {
    offers = {{"NODELIST.ZIP", pattern(5000, 3)}};
    const Bytes& contents = offers[0].contents;
    writeFile(".NODELIST.ZIP.zarno-part-5000-1700000000", Bytes(contents.begin(), contents.begin() + 3000));
    onZcrc = [this, &contents](std::uint32_t n, int) {
        return binHeader(13, position(crc32Of(contents.data(), n)), crc32);
    };
    onZrpos = [this](std::uint32_t pos, int) {
        paced(pos, 2);
        return Bytes{};
    };
    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(readFile("NODELIST.ZIP"), contents);
    EXPECT_EQ(drawn.substr(drawn.rfind('\r')),
              "\rNODELIST.ZIP  5000/5000  100%  9.8 KiB/s  in 0:00.2\n");
}

// ------------------------------------------------------ interrupted files

// A partial file of the offered file is there: only the sender's answer to
// ZCRC can prove its bytes; without one they are not taken up.
struct ResumeCase {
    const char* name;
    bool damagedPartial;  // one byte of the partial differs from the sender's file
    // Crc: of the bytes asked for; CrcOfOneLess: of all but the last (as
    // ifcico answers).
    enum Answer { Crc, CrcOfOneLess, OfferAgain, Nothing } answer;
    std::int32_t resumedAt;  // 0: from the start
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

struct WithPartial : ReceiverTest {
    static constexpr std::size_t kHeld = 3000;
    const Bytes contents = pattern(5000, 7);
    const std::string partial = ".NODELIST.ZIP.zarno-part-5000-1700000000";
    std::vector<std::int32_t> asked;  // the positions of our ZRPOS

    void SetUp() override {
        offers = {{"NODELIST.ZIP", contents}};
        auto answerZrpos = onZrpos;
        onZrpos = [this, answerZrpos](std::int32_t pos, int n) {
            asked.push_back(pos);
            return answerZrpos(pos, n);
        };
    }
    Bytes crcAnswer(std::int32_t n) const {
        return binHeader(13, position(static_cast<std::int32_t>(
                                 crc32Of(contents.data(), static_cast<unsigned>(n)))),
                         crc32);
    }
};
struct Resume : WithPartial, ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, TakesUpOnlyTheBytesTheSenderProves) {
    const auto& c = GetParam();
    Bytes held(contents.begin(), contents.begin() + kHeld);
    if (c.damagedPartial) held[1234] ^= 0x40;
    writeFile(partial, held);
    onZcrc = [this, &c](std::int32_t n, int) {
        EXPECT_EQ(n, std::int32_t(kHeld));
        if (c.answer == ResumeCase::Crc) return crcAnswer(n);
        if (c.answer == ResumeCase::CrcOfOneLess) return crcAnswer(n - 1);
        if (c.answer == ResumeCase::OfferAgain) return lastOffer;
        return Bytes{};
    };
    summaryBegin(0);

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(zcrcs, 1);
    EXPECT_EQ(summaryText(0),
              "call summary, 0:00.0:\n  received   NODELIST.ZIP  5000 bytes" +
                  (c.resumedAt ? ", resumed from byte " + std::to_string(c.resumedAt) : "") +
                  "\n");
    EXPECT_EQ(readFile("NODELIST.ZIP"), contents);
    EXPECT_FALSE(fileExists(partial));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), c.resumedAt);
    const std::string line =
        "resuming file NODELIST.ZIP at offset " + std::to_string(c.resumedAt) + "\n";
    EXPECT_EQ(console.find(line) != std::string::npos, c.resumedAt > 0) << console;
    EXPECT_EQ(console.find("resuming"), c.resumedAt > 0 ? console.find(line) : std::string::npos);
    // A partial that did not prove is said, once, before its data.
    const std::string unproved = "NODELIST.ZIP: the partial did not prove, receiving from the start\n";
    EXPECT_EQ(console.find(unproved) != std::string::npos, c.resumedAt == 0) << console;
    if (c.resumedAt == 0) {
        EXPECT_EQ(console.find(unproved), console.rfind(unproved));
        EXPECT_LT(console.find(unproved), console.find("received headerType a\n"));
    }
    if (c.resumedAt > 0) {
        // The line comes after the offer's and before any data.
        EXPECT_LT(console.find("opening file NODELIST.ZIP\n"), console.find(line));
        EXPECT_EQ(console.find("ZDATA"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Partial, Resume,
    ::testing::Values(ResumeCase{"Proved", false, ResumeCase::Crc, 3000},
                      ResumeCase{"Disproved", true, ResumeCase::Crc, 0},
                      // Proved but for the last byte: taken up one byte earlier.
                      ResumeCase{"ProvedButTheLastByte", false, ResumeCase::CrcOfOneLess, 2999},
                      ResumeCase{"DisprovedButTheLastByte", true, ResumeCase::CrcOfOneLess, 0},
                      // A sender that does not know ZCRC proves nothing: the
                      // file comes whole from the start.
                      ResumeCase{"OfferedAgain", false, ResumeCase::OfferAgain, 0},
                      ResumeCase{"Unanswered", false, ResumeCase::Nothing, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The sender's answer to ZCRC is waited for as long as a slow disk needs:
// sz answers a 500 MB question in seconds, not within one read's timeout.
// The answer here disproves the partial (its byte 1000 differs from the
// sender's); had its silence been taken for a sender without ZCRC, the
// wrong byte would stand in a file reported whole.
TEST_F(Resume, AnAnswerThatTakesLongerThanAReadTimeoutStillDecides) {
    Bytes held(contents.begin(), contents.begin() + kHeld);
    held[1000] ^= 0x01;
    writeFile(partial, held);
    onZcrc = [this](std::int32_t n, int) {
        rig.line.arrive(crcAnswer(n), rig.line.now + 2200);
        return Bytes{};
    };
    summaryBegin(0);

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(readFile("NODELIST.ZIP"), contents);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 0);
    EXPECT_EQ(console.find("resuming"), std::string::npos) << console;
    // The wait was silent: no timeout was shown for it.
    EXPECT_EQ(console.find("ZMD009"), std::string::npos) << console;
}

// Anything but the answer that proves the partial starts the file from 0,
// and the partial's bytes (here wrong at byte 1000) are never used.
struct UnprovedCase {
    const char* name;
    bool wrongPartial;
    // The sender's bytes for our ZCRC and the time they come after it.
    std::function<Bytes(const WithPartial&)> answer;
    std::uint64_t afterMs;
};
void PrintTo(const UnprovedCase& c, std::ostream* os) { *os << c.name; }

struct Unproved : WithPartial, ::testing::WithParamInterface<UnprovedCase> {};

TEST_P(Unproved, StartsTheFileFromTheBeginning) {
    const auto& c = GetParam();
    Bytes held(contents.begin(), contents.begin() + kHeld);
    if (c.wrongPartial) held[1000] ^= 0x01;
    writeFile(partial, held);
    onZcrc = [this, &c](std::int32_t, int) {
        rig.line.arrive(c.answer(*this), rig.line.now + c.afterMs);
        return Bytes{};
    };
    summaryBegin(0);

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(zcrcs, 1);
    EXPECT_EQ(readFile("NODELIST.ZIP"), contents);
    EXPECT_FALSE(fileExists(partial));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 0);
    EXPECT_EQ(console.find("resuming"), std::string::npos) << console;
    EXPECT_NE(console.find("NODELIST.ZIP: the partial did not prove, receiving from the start\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(summaryText(0), "call summary, 0:00.0:\n  received   NODELIST.ZIP  5000 bytes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Unproved,
    ::testing::Values(
        // The right answer, but after the wait for it (10 s for a small
        // partial): by then the file has started again, and the late answer
        // is passed over as a header of no use.
        UnprovedCase{"RightAnswerAfterTheWait", false,
                     [](const WithPartial& t) { return t.crcAnswer(WithPartial::kHeld); }, 10'500},
        UnprovedCase{"NoAnswer", true, [](const WithPartial&) { return Bytes{}; }, 0},
        UnprovedCase{"TheOfferAgain", true, [](const WithPartial& t) { return t.lastOffer; }, 0},
        UnprovedCase{"AnotherOffer", true,
                     [](const WithPartial& t) { return t.offer({"OTHER.ZIP", pattern(10)}); }, 0},
        UnprovedCase{"Zfin", true, [](const WithPartial& t) { return t.binHeaderOf(ZFIN); }, 0},
        UnprovedCase{"Zdata", true,
                     [](const WithPartial& t) {
                         return t.frame(t.contents, WithPartial::kHeld, {{100, 'h'}});
                     },
                     0},
        // The right CRC in a header that fails its own check.
        UnprovedCase{"DamagedAnswer", true,
                     [](const WithPartial& t) {
                         Bytes b = t.crcAnswer(WithPartial::kHeld);
                         b[b.size() - 1] ^= 0x01;
                         return b;
                     },
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// A request of the sender's answered during the proof neither moves the
// position nor stands in for the answer: the file resumes exactly where
// the partial ends.
TEST_F(Resume, ACommandWhileTheAnswerIsAwaitedLeavesThePositionAlone) {
    writeFile(partial, Bytes(contents.begin(), contents.begin() + kHeld));
    onZcrc = [this](std::int32_t n, int) {
        Bytes command = binHeader(ZCOMMAND, {}, crc32);
        append(command, subpacket(bytesOf("ls\0"), 'k', crc32));
        append(command, crcAnswer(n));
        return command;
    };
    summaryBegin(0);

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(readFile("NODELIST.ZIP"), contents);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), std::int32_t(kHeld)) << console;
    EXPECT_EQ(summaryText(0), "call summary, 0:00.0:\n  received   NODELIST.ZIP  5000 bytes, "
                              "resumed from byte 3000\n");
}

// Once a ZCRC was left without its answer, a later one could arrive in the
// place of the answer to another: no other file of the call is proved, and
// each starts from 0.
TEST_F(Resume, AfterAnUnansweredZcrcNoOtherFileIsProved) {
    const Bytes second = pattern(4000, 9);
    offers.push_back({"SECOND.ZIP", second});
    writeFile(partial, Bytes(contents.begin(), contents.begin() + kHeld));
    writeFile(".SECOND.ZIP.zarno-part-4000-1700000000", Bytes(second.begin(), second.begin() + 2000));

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(zcrcs, 1);
    EXPECT_EQ(readFile("NODELIST.ZIP"), contents);
    EXPECT_EQ(readFile("SECOND.ZIP"), second);
    EXPECT_EQ(asked, (std::vector<std::int32_t>{0, 0}));
    // Both are said, the second though it was never asked about.
    EXPECT_NE(console.find("SECOND.ZIP: the partial did not prove, receiving from the start\n"),
              std::string::npos)
        << console;
}

// An offer without a date, or dated 0, says too little to tell one file of
// the name and length from another: what arrived of it is not kept, and no
// partial is taken up for it.
TEST_F(Resume, AnOfferWithoutADateIsNeverResumed) {
    for (const char* info : {"5000 0 0 0", "5000"}) {
        SCOPED_TRACE(info);
        const std::string undated = ".NODELIST.ZIP.zarno-part-5000-0";
        writeFile(undated, Bytes(contents.begin(), contents.begin() + kHeld));
        zrinits = 0;
        zcrcs = 0;
        asked.clear();
        onZrinit = [this, info](int n) {
            return n == 1 ? zfile(fileInfo("NODELIST.ZIP", info)) : binHeader(8, {}, crc32);
        };
        rig.line.written.clear();

        receiveSession(s);

        EXPECT_EQ(latched(), "");
        EXPECT_EQ(zcrcs, 0);
        EXPECT_EQ(readFile("NODELIST.ZIP"), contents);
        EXPECT_EQ(asked, (std::vector<std::int32_t>{0}));
        EXPECT_FALSE(fileExists(undated));
    }
}

// A damaged subpacket in the resumed part is asked for again at its place,
// and the file still comes whole; the sender sends only what was missing.
TEST_F(Resume, DamageInTheResumedPartIsMadeGood) {
    writeFile(partial, Bytes(contents.begin(), contents.begin() + kHeld));
    onZcrc = [this](std::int32_t n, int) { return crcAnswer(n); };
    auto whole = onZrpos;
    onZrpos = [this, whole](std::int32_t pos, int n) {
        if (n > 1) return whole(pos, n);
        asked.push_back(pos);
        Bytes b = frame(contents, pos, {{1024, 'i'}, {976, 'h', true}});
        return b;
    };

    receiveSession(s);

    EXPECT_EQ(latched(), "");
    EXPECT_EQ(readFile("NODELIST.ZIP"), contents);
    EXPECT_EQ(asked, (std::vector<std::int32_t>{3000, 4024}));
}

// A file cut short keeps its partial; the next offer of it carries on.
TEST_F(Resume, AFileCutShortIsKeptForTheNextCall) {
    // Two subpackets, then the line goes quiet.
    onZrpos = [this](std::int32_t pos, int n) {
        return n == 1 ? frame(contents, pos, {{1024, 'i'}, {1024, 'i'}}) : Bytes{};
    };
    receiveSession(s);
    EXPECT_TRUE(isError(kZMD009Timeout)) << latched();
    fileRelease(&rig.endpoint);
    EXPECT_FALSE(fileExists("NODELIST.ZIP"));
    EXPECT_EQ(readFile(partial), Bytes(contents.begin(), contents.begin() + 2048));
}

// ------------------------------------------------------ the far side's cancel

// Five CAN in a row from the sender end the transfer where they come: no
// retry, no answer, nothing written after them. A file cut short keeps as a
// partial the subpackets that came whole before the cancel. Four CAN are
// damage at most, and the file comes whole.
struct CancelAt {
    const char* name;
    // The sender's bytes for our first ZRINIT (and, where dataCut is set, its
    // offer) and for our first ZRPOS, given the fixture; the cancel is in
    // one of them.
    std::function<Bytes(const ReceiverTest&)> forZrinit;
    std::function<Bytes(const ReceiverTest&)> forZrpos;
    bool cancelled;
    std::int64_t kept;  // the bytes of the partial file afterwards; -1 for none
    std::string summary;  // the line of the summary
};
void PrintTo(const CancelAt& c, std::ostream* os) { *os << c.name; }

struct ReceiverCancel : ReceiverTest, ::testing::WithParamInterface<CancelAt> {
    const Bytes contents = pattern(5000, 7);
    const std::string partial = ".NODELIST.ZIP.zarno-part-5000-1700000000";
    std::size_t writtenAtCancel = 0;

    void SetUp() override { offers = {{"NODELIST.ZIP", contents}}; }
};

Bytes operator+(Bytes a, const Bytes& b) {
    append(a, b);
    return a;
}
Bytes cut(const Bytes& b, std::size_t keep) { return Bytes(b.begin(), b.begin() + long(keep)); }

// ZDATA 0, a subpacket of the file's first 1024 bytes, and the first `keep`
// bytes on the line of the next one (all but -keep where negative).
Bytes oneAndPartOfTheNext(const ReceiverTest& t, std::ptrdiff_t keep) {
    const Bytes& f = t.offers[0].contents;
    const Bytes next = subpacket(Bytes(f.begin() + 1024, f.begin() + 2048), 'i', true);
    return t.frame(f, 0, {{1024, 'i'}}) +
           cut(next, keep >= 0 ? std::size_t(keep) : next.size() - std::size_t(-keep));
}

TEST_P(ReceiverCancel, EndsAtOnceAndKeepsOnlyWhatCameWhole) {
    const auto& c = GetParam();
    auto byDefault = onZrinit;
    onZrinit = [this, &c, byDefault](int n) {
        if (n > 1 || !c.forZrinit) return byDefault(n);
        writtenAtCancel = rig.line.written.size();
        return c.forZrinit(*this);
    };
    auto whole = onZrpos;
    onZrpos = [this, &c, whole](std::uint32_t pos, int n) {
        if (n > 1 || !c.forZrpos) return whole(pos, n);
        writtenAtCancel = rig.line.written.size();
        return c.forZrpos(*this);
    };
    summaryBegin(0);

    receiveSession(s);

    EXPECT_EQ(summaryText(0), "call summary, 0:00.0:\n  " + c.summary + "\n");
    fileRelease(&rig.endpoint);
    if (c.cancelled) {
        EXPECT_EQ(latched(), kZMD010Cancel);
        // Nothing was waited for, and nothing said after the cancel.
        EXPECT_EQ(rig.line.totalSleptMs(), 0u);
        EXPECT_EQ(rig.line.written.size(), writtenAtCancel);
        EXPECT_FALSE(fileExists("NODELIST.ZIP"));
        // The cancel is the one failure, latched to be shown last.
        EXPECT_EQ(console.find("ZMD0"), std::string::npos) << console;
    } else {
        EXPECT_EQ(latched(), "");
        EXPECT_EQ(readFile("NODELIST.ZIP"), contents);
    }
    EXPECT_EQ(znaks, 0);
    if (c.kept < 0) {
        EXPECT_FALSE(fileExists(partial));
    } else {
        EXPECT_EQ(readFile(partial), cut(contents, std::size_t(c.kept)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Where, ReceiverCancel,
    ::testing::Values(
        CancelAt{"WhileWaitingForTheOffer", [](const ReceiverTest&) { return cancelSequence(); },
                 nullptr, true, -1, "no file offered"},
        CancelAt{"InTheOffersHeader",
                 [](const ReceiverTest& t) {
                     return cut(t.binHeaderOf(4), 5) + cancelSequence();
                 },
                 nullptr, true, -1, "no file offered"},
        CancelAt{"InTheOffersSubpacket",
                 [](const ReceiverTest& t) {
                     return cut(t.offer(t.offers[0]), 20) + cancelSequence();
                 },
                 nullptr, true, -1, "no file offered"},
        CancelAt{"InMidSubpacket", nullptr,
                 [](const ReceiverTest& t) { return oneAndPartOfTheNext(t, 500) + cancelSequence(); },
                 true, 1024, "cut short  NODELIST.ZIP  1024 bytes of 5000, kept to resume"},
        CancelAt{"InASubpacketsCrc", nullptr,
                 [](const ReceiverTest& t) { return oneAndPartOfTheNext(t, -2) + cancelSequence(); },
                 true, 1024, "cut short  NODELIST.ZIP  1024 bytes of 5000, kept to resume"},
        CancelAt{"BetweenFrames", nullptr,
                 [](const ReceiverTest& t) {
                     return t.frame(t.offers[0].contents, 0, {{1024, 'i'}, {1024, 'h'}}) +
                            cancelSequence();
                 },
                 true, 2048, "cut short  NODELIST.ZIP  2048 bytes of 5000, kept to resume"},
        CancelAt{"FourBeforeTheOffer",
                 [](const ReceiverTest& t) { return Bytes(4, 0x18) + t.offer(t.offers[0]); },
                 nullptr, false, -1, "received   NODELIST.ZIP  5000 bytes"},
        // ZDLE ZDLE ZDLE ZDLE in mid-subpacket: the subpacket fails its check
        // and is asked for again.
        CancelAt{"FourInMidSubpacket", nullptr,
                 [](const ReceiverTest& t) {
                     return oneAndPartOfTheNext(t, 500) + Bytes(4, 0x18) +
                            t.dataFrom(t.offers[0].contents, 1024);
                 },
                 false, -1, "received   NODELIST.ZIP  5000 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// A cancel while a partial file is proved leaves it as it was, for the next
// call.
TEST_F(Resume, ACancelWhileTheHeldBytesAreProvedKeepsThem) {
    writeFile(partial, Bytes(contents.begin(), contents.begin() + kHeld));
    onZcrc = [](std::int32_t, int) { return cancelSequence(); };
    receiveSession(s);
    EXPECT_EQ(latched(), kZMD010Cancel);
    EXPECT_TRUE(asked.empty());
    fileRelease(&rig.endpoint);
    EXPECT_FALSE(fileExists("NODELIST.ZIP"));
    EXPECT_EQ(readFile(partial), Bytes(contents.begin(), contents.begin() + kHeld));
}

}  // namespace
