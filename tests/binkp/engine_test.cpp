// SPDX-License-Identifier: MIT
// The binkp engine against a scripted far side on a line in memory, whose
// clock the waits move: whole calls, the password, the far side's refusals,
// and hostile far sides, each of which must end by itself within its bound,
// in words, with nothing wrong in the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binkp/cram.h"
#include "binkp/engine.h"
#include "binkp/messages.h"
#include "diag/console.h"
#include "diag/latch.h"
#include "diag/summary.h"
#include "support/binkp_far_side.h"

namespace {

using binkp_test::cmd;
using binkp_test::data;
using binkp_test::FarSide;
using binkp_test::file;
using binkp_test::MemoryLine;
using binkp_test::MemoryStore;
using binkp_test::Sent;

class BinkpEngine : public ::testing::Test {
protected:
    void SetUp() override {
        resetLatch();
        conCapture(&out);
        conCaptureErrors(&err);
        summaryBegin(0);
        call.requestFile = store.requestName;
        call.net = 5020;
        call.node = 1;
    }
    void TearDown() override {
        conCapture(nullptr);
        conCaptureErrors(nullptr);
        resetLatch();
    }
    binkp::Outcome run() { return binkp::runCall(line, store, call); }
    std::string latched() const { return errorPending ? errorText : ""; }

    std::string out, err;
    FarSide far;
    MemoryLine line{far};
    MemoryStore store;
    binkp::Call call;
};

TEST_F(BinkpEngine, WholeCallSendsTheRequestAndTakesEveryBatch) {
    const std::string big = binkp_test::everyByte(300001);
    far.batches = {"", file("file\\x20list.txt", "one two\n") + file("empty.txt", "") +
                           file("nodelist.zip", big)};
    const binkp::Outcome outcome = run();
    EXPECT_EQ(latched(), "");
    EXPECT_TRUE(outcome.requestTaken);
    EXPECT_FALSE(outcome.requestRefused);

    // Who we are, then the password (none), then the request file whole.
    ASSERT_GE(far.ours.size(), 7u);
    const std::vector<Sent> hello(far.ours.begin(), far.ours.begin() + 7);
    EXPECT_EQ(hello, (std::vector<Sent>{
                         {binkp::M_NUL, "SYS Zarno Dialer"},
                         {binkp::M_NUL, "ZYZ The Zarno"},
                         {binkp::M_NUL, "LOC Unknown"},
                         {binkp::M_NUL, "VER zarno/" ZARNO_VERSION " binkp/1.1"},
                         {binkp::M_ADR, "666:666/666@fidonet"},
                         {binkp::M_PWD, "-"},
                         {binkp::M_FILE, "07E80001.REQ 29 1700000123 0"},
                     }));
    EXPECT_EQ(far.requestBytes, store.requestContent);

    // Each file whole, its date kept, and M_GOT once for each, as offered.
    EXPECT_EQ(store.whole.size(), 3u);
    EXPECT_EQ(store.whole["file list.txt"], "one two\n");
    EXPECT_EQ(store.whole["empty.txt"], "");
    EXPECT_EQ(store.whole["nodelist.zip"], big);
    EXPECT_EQ(store.dates["nodelist.zip"], 1700000000);
    EXPECT_TRUE(store.dropped.empty());
    EXPECT_FALSE(store.open);
    EXPECT_EQ(far.oursOf(binkp::M_GOT),
              (std::vector<Sent>{{binkp::M_GOT, "file\\x20list.txt 8 1700000000"},
                                 {binkp::M_GOT, "empty.txt 0 1700000000"},
                                 {binkp::M_GOT, "nodelist.zip 300001 1700000000"}}));
    // Batch 1 carried the request, batch 2 the files, batch 3 nothing.
    EXPECT_EQ(far.eobs, 3);
    EXPECT_EQ(far.ours.back(), (Sent{binkp::M_EOB, ""}));

    // The far side's lines and addresses on standard error.
    EXPECT_NE(err.find("zarno: called system: SYS Far Test System\n"), std::string::npos) << err;
    EXPECT_NE(err.find("zarno: called system: VER testside/1.0 binkp/1.1\n"), std::string::npos);
    EXPECT_NE(err.find("zarno: called system: address 2:5020/1@fidonet\n"), std::string::npos);
    EXPECT_EQ(err.find("does not give"), std::string::npos);
    EXPECT_EQ(out,
              "sending 07E80001.REQ\n"
              "sent 07E80001.REQ\n"
              "receiving file list.txt\n"
              "receiving empty.txt\n"
              "receiving nodelist.zip\n");
}

TEST_F(BinkpEngine, FarSideOfBinkp10HasOneBatch) {
    far.greeting = cmd(binkp::M_NUL, "VER old/0.9 binkp/1.0") + cmd(binkp::M_ADR, "2:5020/1");
    far.batches = {file("a.txt", "a")};
    run();
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(store.whole.size(), 1u);
    EXPECT_EQ(far.eobs, 1);
}

TEST_F(BinkpEngine, AnotherAddressIsSaidAndTheCallGoesOn) {
    far.greeting = cmd(binkp::M_NUL, "VER testside/1.0 binkp/1.1") +
                   cmd(binkp::M_ADR, "2:5020/2@fidonet 2:5020/1.7@fidonet");
    far.batches = {"", file("a.txt", "a")};
    run();
    EXPECT_EQ(latched(), "");
    EXPECT_NE(err.find("zarno: the called system does not give 5020/1 among its addresses; going on"),
              std::string::npos)
        << err;
    EXPECT_EQ(store.whole.size(), 1u);
}

TEST_F(BinkpEngine, PasswordIsAnsweredWithCramMd5) {
    // RFC 2202's second HMAC-MD5 case as a challenge and a password.
    std::string hex;
    for (unsigned char c : std::string("what do ya want for nothing?")) {
        static const char kHex[] = "0123456789abcdef";
        hex += kHex[c >> 4];
        hex += kHex[c & 0xF];
    }
    far.greeting = cmd(binkp::M_NUL, "OPT NR CRAM-MD5-" + hex) + far.greeting;
    far.answerToPassword = cmd(binkp::M_OK, "secure");
    call.password = "Jefe";
    run();
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(far.oursOf(binkp::M_PWD),
              (std::vector<Sent>{{binkp::M_PWD, "CRAM-MD5-750c783e6ab0b503eaa86e310a5db738"}}));
    EXPECT_EQ(line.written.find("Jefe"), std::string::npos);
    EXPECT_NE(err.find("zarno: called system: session secure\n"), std::string::npos);
}

TEST_F(BinkpEngine, PasswordIsNeverSentInTheClear) {
    call.password = "sekrit";
    run();
    EXPECT_EQ(latched(), std::string(kBKP003NoCram));
    EXPECT_TRUE(far.oursOf(binkp::M_PWD).empty());
    EXPECT_EQ(far.oursOf(binkp::M_ERR).size(), 1u);
    EXPECT_EQ(line.written.find("sekrit"), std::string::npos);
    EXPECT_TRUE(far.oursOf(binkp::M_FILE).empty());
    EXPECT_EQ(err.find("sekrit"), std::string::npos);
    EXPECT_EQ(out.find("sekrit"), std::string::npos);
}

struct RefusalCase {
    const char* label;
    int command;
    const char* words;
    const char* latched;
};

class BinkpEngineRefusal : public BinkpEngine, public ::testing::WithParamInterface<RefusalCase> {};

// M_ERR and M_BSY end the call in the far side's words, shown escaped.
TEST_P(BinkpEngineRefusal, EndsInTheFarSidesWords) {
    far.answerToPassword = cmd(GetParam().command, GetParam().words);
    const binkp::Outcome outcome = run();
    EXPECT_EQ(latched(), GetParam().latched);
    EXPECT_FALSE(outcome.requestTaken);
    EXPECT_TRUE(far.oursOf(binkp::M_FILE).empty());
    EXPECT_TRUE(store.created.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BinkpEngineRefusal,
    ::testing::Values(
        RefusalCase{"Err", binkp::M_ERR, "Incorrect password",
                    "BKP001 The called system refused the session: Incorrect password\n"},
        RefusalCase{"Busy", binkp::M_BSY, "Too many servers",
                    "BKP002 The called system is busy: Too many servers\n"},
        RefusalCase{"ErrWithControls", binkp::M_ERR, "bad\x1b[2J",
                    "BKP001 The called system refused the session: bad\\x1b[2J\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(BinkpEngine, SkippedRequestIsSaidAndTheCallGoesOn) {
    far.react = [](const Sent& s) {
        return s.command == binkp::M_FILE ? cmd(binkp::M_SKIP, "07E80001.REQ 29 1700000123") : "";
    };
    far.batches = {""};
    const binkp::Outcome outcome = run();
    EXPECT_EQ(latched(), "");
    EXPECT_TRUE(outcome.requestRefused);
    EXPECT_NE(out.find("the called system refused 07E80001.REQ\n"), std::string::npos) << out;
}

TEST_F(BinkpEngine, RequestAskedForAgainIsSentFromItsOffset) {
    far.asksFrom = 14;
    const binkp::Outcome outcome = run();
    EXPECT_EQ(latched(), "");
    EXPECT_TRUE(outcome.requestTaken);
    EXPECT_EQ(far.oursOf(binkp::M_FILE),
              (std::vector<Sent>{{binkp::M_FILE, "07E80001.REQ 29 1700000123 0"},
                                 {binkp::M_FILE, "07E80001.REQ 29 1700000123 14"}}));
    EXPECT_EQ(far.requestBytes, store.requestContent + store.requestContent.substr(14));
}

// An offer from further on, or one that waits for M_GET, is asked for from
// 0: nothing of an earlier call is taken up.
TEST_F(BinkpEngine, OfferFromAnOffsetIsAskedForFromTheStart) {
    const std::string body = binkp_test::everyByte(5000);
    far.batches = {"", cmd(binkp::M_FILE, "a.bin 5000 1700000000 1000") + data(body.substr(1000)) +
                           cmd(binkp::M_FILE, "b.bin 5000 1700000000 -1")};
    // It sends each again from 0 when asked, then ends its batch.
    far.sendsEob = false;
    far.react = [this, &body](const Sent& s) {
        if (s.command == binkp::M_EOB && far.eobs != 2) return cmd(binkp::M_EOB, "");
        if (s.command != binkp::M_GET) return std::string();
        const std::string name = s.argument.substr(0, 5);
        return file(name, body) + (name == "b.bin" ? cmd(binkp::M_EOB, "") : "");
    };
    run();
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(far.oursOf(binkp::M_GET),
              (std::vector<Sent>{{binkp::M_GET, "a.bin 5000 1700000000 0"},
                                 {binkp::M_GET, "b.bin 5000 1700000000 0"}}));
    EXPECT_EQ(store.whole["a.bin"], body);
    EXPECT_EQ(store.whole["b.bin"], body);
    EXPECT_EQ(store.created, (std::vector<std::string>{"a.bin", "b.bin"}));
}

// A file cut short is said to be kept exactly where the store kept it.
class BinkpEngineCutShort : public BinkpEngine, public ::testing::WithParamInterface<bool> {};

TEST_P(BinkpEngineCutShort, SaysWhetherWhatArrivedIsKept) {
    store.keepsPartials = GetParam();
    // The far side gives up on a file and offers the next: the first is cut.
    far.batches = {"", cmd(binkp::M_FILE, "cut.bin 100 0 0") + data(std::string(40, 'c')) +
                           file("next.txt", "n")};
    run();
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(store.dropped, (std::vector<std::string>{"cut.bin"}));
    const std::string text = summaryText(0);
    EXPECT_NE(text.find(std::string("  cut short  cut.bin  40 bytes of 100, ") +
                        (GetParam() ? "kept to resume" : "not kept")),
              std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(Store, BinkpEngineCutShort, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KeepsPartials" : "KeepsNone"; });

// Data passed over for a file skipped or asked for again is free only as far
// as a line can hold what was on its way: a far side that announces a size
// of 2^64 and sends for ever ends on the budget. (A sender in NR mode, offset
// -1, waits for our M_GET: none of its data is on its way.)
struct PassedOver {
    const char* label;
    std::string offer;
    int answer;             // what we say to it
    std::uint64_t passed;   // the data passed over free of the budget
};

class BinkpEnginePassedOver : public BinkpEngine, public ::testing::WithParamInterface<PassedOver> {};

TEST_P(BinkpEnginePassedOver, EndsOnTheBudgetPastWhatTheLineHolds) {
    std::uint64_t sent = 0;
    const std::string frame = data(std::string(binkp::kMaxFrameBody, 'j'));
    far.react = [&](const Sent& s) {
        if (s.command == binkp::M_EOB && far.eobs == 1) {
            far.sendsEob = false;
            // Past far more than the cap it gives up, so that the test ends
            // whatever the engine does.
            far.endless = [&] {
                if (sent > 4 * binkp::kPassOverMax) return cmd(binkp::M_ERR, "the test gave up");
                sent += binkp::kMaxFrameBody;
                return frame;
            };
            return GetParam().offer;
        }
        return std::string();
    };
    run();
    EXPECT_EQ(latched(),
              "BKP006 Remote sent 101 frames in a row without file data, the last data with no M_FILE\n");
    EXPECT_EQ(far.oursOf(GetParam().answer).size(), 1u);
    // The cap, the budget, and what one read takes at most.
    EXPECT_LE(sent, GetParam().passed + (binkp::kIdleFramesMax + 1) * binkp::kMaxFrameBody + 64 * 1024);
    EXPECT_GE(sent, GetParam().passed);
    EXPECT_TRUE(store.created.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BinkpEnginePassedOver,
    ::testing::Values(PassedOver{"Skipped", cmd(binkp::M_FILE, ".hidden 18446744073709551615 0 0"),
                                 binkp::M_SKIP, binkp::kPassOverMax},
                      PassedOver{"FromAnOffset", cmd(binkp::M_FILE, "a.bin 18446744073709551615 0 5"),
                                 binkp::M_GET, binkp::kPassOverMax},
                      PassedOver{"NoRetryMode", cmd(binkp::M_FILE, "a.bin 18446744073709551615 0 -1"),
                                 binkp::M_GET, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// What a sender had on its way, up to the cap, is passed over and costs
// nothing: the file after it arrives.
TEST_F(BinkpEngine, DataOnItsWayUpToTheCapIsPassedOver) {
    far.batches = {"", cmd(binkp::M_FILE, ".hidden " + std::to_string(2 * binkp::kPassOverMax) + " 0 0") +
                           data(std::string(binkp::kPassOverMax, 'j')) + file("good.txt", "g")};
    run();
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(store.whole["good.txt"], "g");
    EXPECT_EQ(store.created, (std::vector<std::string>{"good.txt"}));
}

// --- hostile far sides -------------------------------------------------------

struct Hostile {
    const char* label;
    std::string batch;                    // its second batch, before its M_EOB
    bool sendsEob;                        // then its M_EOB
    std::function<std::string()> endless;  // then this, for ever
    bool closes;                          // then it closes
    const char* latched;                  // the start of the failure, or "" for none
    std::vector<std::string> whole;       // what stands whole at the end
    std::vector<std::string> dropped;
    std::uint32_t eachMs = 0;  // what each endless sending costs in time
};

std::string nuls() { return cmd(binkp::M_NUL, "TIME now"); }

const Hostile kHostile[] = {
    {"LongestFrames",
     cmd(binkp::M_NUL, std::string(binkp::kMaxFrameBody - 1, 'n')) +
         file("big.bin", binkp_test::everyByte(3 * binkp::kMaxFrameBody)),
     true, nullptr, false, "", {"big.bin"}, {}},
    {"EndlessNuls", "", false, nuls, false, "BKP006 Remote sent 101 frames in a row without file data",
     {}, {}},
    // A frame that never ends, its bytes trickling in: a minute from the
    // last whole frame ends it, though bytes keep coming.
    {"NulThatNeverEnds", std::string("\xff\xff", 2) + '\0' + "SYS ", false,
     [] { return std::string("x"); }, false, "BKP004 The called system sent no frame for 60 seconds",
     {}, {}, 5000},
    {"DataWithNoFile", "", false, [] { return data("stray bytes"); }, false,
     "BKP006 Remote sent 101 frames in a row without file data, the last data with no M_FILE", {}, {}},
    {"LongerThanAnnounced", cmd(binkp::M_FILE, "long.txt 10 0 0") + data(std::string(20, 'l')), true,
     nullptr, false, "BKP007 Remote sent more than the 10 bytes it announced for long.txt", {},
     {"long.txt"}},
    {"MoreAfterWhole", cmd(binkp::M_FILE, "long.txt 10 0 0") + data(std::string(10, 'l')) + data("l"),
     true, nullptr, false, "BKP007 Remote sent more than the 10 bytes it announced for long.txt",
     {"long.txt"}, {}},
    // Every name that could leave the directory, hide a file or reach the
    // terminal is skipped, its data passed over; the good file after it
    // arrives.
    {"HostileNames",
     file("..\\x2f..\\x2fetc\\x2fpasswd", "x") + file("sub/x", "x") + file("..", "x") +
         file("\\x2eprofile", "x") + file("a\\x0ab", "x") + file("a\\x00b", "x") +
         file("c:\\x5cx", "x") + file("bad\\q", "x") + file("good.txt", "g"),
     true, nullptr, false, "", {"good.txt"}, {}},
    {"NoEobEver", file("a.txt", "a"), false, nullptr, false,
     "BKP004 The called system sent no frame for 60 seconds", {"a.txt"}, {}},
    {"NoEobButNuls", file("a.txt", "a"), false, nuls, false,
     "BKP006 Remote sent 101 frames in a row without file data", {"a.txt"}, {}},
    {"ClosesMidFrame", cmd(binkp::M_FILE, "cut.bin 100 0 0") + data(std::string(40, 'c')) + std::string("\x00\x3c", 2) + "ccc",
     false, nullptr, true, "BKP005 The called system closed the connection in the middle of a frame", {},
     {"cut.bin"}},
    {"ClosesMidFile", cmd(binkp::M_FILE, "cut.bin 100 0 0") + data(std::string(40, 'c')), false, nullptr,
     true, "BKP005 The called system closed the connection before the session ended", {}, {"cut.bin"}},
    {"CommandWithNoNumber", std::string("\x80\x00", 2), false, nullptr, false,
     "BKP008 Remote broke the protocol: a command frame with no command", {}, {}},
    {"OfferWithoutSize", cmd(binkp::M_FILE, "a.txt"), false, nullptr, false,
     "BKP008 Remote broke the protocol: an M_FILE", {}, {}},
    {"EmptyDataForSkipped", file(".hidden", "x"), false, [] { return data(""); }, false,
     "BKP006 Remote sent 101 frames in a row without file data, the last an empty data frame", {}, {}},
    // An offer that never comes from 0 is asked again each time, within the
    // budget.
    {"NeverFromTheStart", "", false,
     [] { return cmd(binkp::M_FILE, "a.txt 10 0 5") + data("12345"); }, false,
     "BKP006 Remote sent 101 frames in a row without file data", {}, {}},
    {"ErrMidBatch", file("a.txt", "a") + cmd(binkp::M_FILE, "b.txt 10 0 0") + data("b") +
                        cmd(binkp::M_ERR, "disk full"),
     false, nullptr, false, "BKP001 The called system refused the session: disk full", {"a.txt"},
     {"b.txt"}},
};

class BinkpEngineHostile : public BinkpEngine, public ::testing::WithParamInterface<Hostile> {
protected:
    // The far side plays the case in its second batch.
    void script(const Hostile& h) {
        far.batches = {"", h.batch};
        far.closesAfterEob = h.closes ? 2 : 0;
        far.react = [this, &h](const Sent& s) {
            // Whether it ends its second batch is set before it answers our
            // second M_EOB; what it then sends for ever, once it has.
            if (s.command == binkp::M_EOB && far.eobs == 1) far.sendsEob = h.sendsEob;
            if (s.command == binkp::M_EOB && far.eobs == 2) far.endless = h.endless;
            return std::string();
        };
    }
    void check(const Hostile& h) {
        EXPECT_EQ(latched().substr(0, std::strlen(h.latched)), h.latched) << latched();
        if (*h.latched == '\0') {
            EXPECT_EQ(latched(), "");
        }
        std::vector<std::string> whole;
        for (const auto& [name, bytes] : store.whole) whole.push_back(name);
        EXPECT_EQ(whole, h.whole);
        EXPECT_EQ(store.dropped, h.dropped);
        EXPECT_FALSE(store.open);
    }
};

TEST_P(BinkpEngineHostile, EndsWithinItsBoundInWords) {
    const Hostile& h = GetParam();
    script(h);
    line.chunk = 1000;  // frames cut across reads
    line.endlessMs = h.eachMs;
    run();
    check(h);
    // A silent far side is given its minute and not much more; the rest
    // end on what they sent.
    EXPECT_LE(line.clock, binkp::kSilenceMs + 2000);
    // Our own failures are told to the far side. (On a socket, a far side
    // that sends for ever may be cut off before it reads ours.)
    if (std::strncmp(h.latched, "BKP00", 5) == 0 && std::strncmp(h.latched, "BKP001", 6) != 0 &&
        std::strncmp(h.latched, "BKP005", 6) != 0) {
        EXPECT_FALSE(far.oursOf(binkp::M_ERR).empty());
    }
}

// The same far sides on a loopback socket, where what they send comes as
// the kernel cuts it and a close is a real one; those that end only after a
// minute of silence are left to the line in memory and its clock.
TEST_P(BinkpEngineHostile, OnALoopbackSocket) {
    const Hostile& h = GetParam();
    if (std::strncmp(h.latched, "BKP004", 6) == 0) GTEST_SKIP() << "a minute of real time";
    script(h);
    binkp_test::LoopbackFarSide server(far);
    ASSERT_NE(server.port, 0);
    {
        binkp_test::SocketLine socketLine(server.port);
        binkp::runCall(socketLine, store, call);
    }
    server.join();
    check(h);
}

INSTANTIATE_TEST_SUITE_P(Table, BinkpEngineHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BinkpEngine, HostileNamesAreSkippedAndNothingIsMade) {
    far.batches = {"", file("sub/x", "x") + file("\\x2eprofile", "x") + file("a\\x1bb", "x")};
    run();
    EXPECT_EQ(latched(), "");
    EXPECT_TRUE(store.created.empty());
    EXPECT_EQ(far.oursOf(binkp::M_SKIP),
              (std::vector<Sent>{{binkp::M_SKIP, "sub/x 1 1700000000"},
                                 {binkp::M_SKIP, "\\x2eprofile 1 1700000000"},
                                 {binkp::M_SKIP, "a\\x1bb 1 1700000000"}}));
    EXPECT_EQ(out,
              "sending 07E80001.REQ\n"
              "sent 07E80001.REQ\n"
              "skipping sub/x: a path in the name\n"
              "skipping .profile: name begins with a dot\n"
              "skipping a\\x1bb: control characters in the name\n");
}

// A sender that queued a file twice is told at once that we have it: were
// it received again, the sender could take our M_GOT for the first copy as
// the answer to the second, stop sending it and leave us waiting.
TEST_F(BinkpEngine, FileOfferedAgainIsAnsweredAtOnce) {
    far.batches = {"", file("a.txt", "abc") + file("a.txt", "abc") + file("b.txt", "b")};
    run();
    EXPECT_EQ(latched(), "");
    EXPECT_EQ(store.created, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(store.whole["a.txt"], "abc");
    EXPECT_EQ(far.oursOf(binkp::M_GOT),
              (std::vector<Sent>{{binkp::M_GOT, "a.txt 3 1700000000"},
                                 {binkp::M_GOT, "a.txt 3 1700000000"},
                                 {binkp::M_GOT, "b.txt 1 1700000000"}}));
    EXPECT_NE(out.find("already received a.txt\n"), std::string::npos);
}

TEST_F(BinkpEngine, NameTheStoreRefusesIsSkipped) {
    store.refuses = "name too long";
    far.batches = {"", file("a.txt", "a")};
    run();
    EXPECT_EQ(latched(), "");
    EXPECT_TRUE(store.created.empty());
    EXPECT_EQ(far.oursOf(binkp::M_SKIP), (std::vector<Sent>{{binkp::M_SKIP, "a.txt 1 1700000000"}}));
}

// A read of the request file that says it gave more than was asked sends
// none of it: nothing past the request's size, nothing the read did not give.
TEST_F(BinkpEngine, RequestReadThatSaysTooMuchSendsNothing) {
    store.overstatesReads = true;
    run();
    EXPECT_EQ(latched(), "BKP012 Could not read the request file 07E80001.REQ\n");
    EXPECT_EQ(far.requestBytes, "");
    EXPECT_FALSE(far.oursOf(binkp::M_ERR).empty());
}

TEST_F(BinkpEngine, TooManyFilesEndTheCall) {
    std::size_t offered = 0;
    far.react = [&](const Sent& s) {
        if (s.command == binkp::M_EOB && far.eobs == 1) {
            far.sendsEob = false;
            far.endless = [&offered] { return file("f" + std::to_string(offered++), "x"); };
        }
        return std::string();
    };
    run();
    EXPECT_EQ(latched(), "BKP011 Remote offered more than 10000 files\n");
    EXPECT_EQ(store.whole.size(), binkp::kFilesMax);
}

TEST_F(BinkpEngine, SilentFarSideEndsAtTheMinute) {
    far.greeting = "";
    run();
    EXPECT_EQ(latched(), "BKP004 The called system sent no frame for 60 seconds\n");
    EXPECT_GE(line.clock, binkp::kSilenceMs);
    EXPECT_LE(line.clock, binkp::kSilenceMs + 1000);
}

}  // namespace
