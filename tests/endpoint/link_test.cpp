// SPDX-License-Identifier: MIT
// The link adapter on the scripted platform with its fake clock: how long a
// timed read polls, what an immediate read and a purge take from the line,
// and what they leave latched.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "diag/latch.h"
#include "diag/messages.h"
#include "diag/progress.h"
#include "endpoint/endpoint.h"
#include "support/scripted_platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The port is bound to the scripted platform's handle and attached before each test, so a link
// call goes through the endpoint to the scripted DOS calls. Those calls are recorded in sp, time
// moves only on its clock, and what the link prints ends up in scope.console.
struct LinkTest : ::testing::Test {
    ScriptedScope scope;
    ScriptedPlatform& sp = scope.platform;
    ComPort port{ScriptedPlatform::kHandle};
    ZMEndpoint endpoint{};

    void SetUp() override { attachPort(&endpoint, &port); }

    // A read attempt starts by asking how many bytes wait in the input queue, so this count is the
    // number of attempts made, whether or not a DosRead followed.
    size_t countQueries() const {
        size_t n = 0;
        for (auto* c : sp.callsOf("DosDevIOCtl"))
            if (c->function == ASYNC_GETINQUECOUNT) ++n;
        return n;
    }
    // The lengths are those asked of DosRead, in call order, not the numbers of bytes it returned.
    std::vector<ULONG> readLengths() const {
        std::vector<ULONG> out;
        for (auto* c : sp.callsOf("DosRead")) out.push_back(c->dataLen);
        return out;
    }
};

TEST_F(LinkTest, AttachStoresThePort) {
    ZMEndpoint e{};
    attachPort(&e, &port);
    EXPECT_EQ(e.port, &port);
}

TEST_F(LinkTest, SilenceTimesOutAfter201AttemptsAnd200Pauses) {
    unsigned char b = 0;
    ULONG count = 99;
    linkReadTimed(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(countQueries(), 201u);
    EXPECT_TRUE(sp.callsOf("DosRead").empty());
    EXPECT_EQ(sp.sleeps, std::vector<ULONG>(200, 10));
    EXPECT_TRUE(isError(kZMD009Timeout));
    EXPECT_EQ(scope.console, "");  // latched, not printed
}

// A silent line, on a terminal: from its first second the wait shows how
// long the line has been silent, across timed reads, until a byte comes.
TEST_F(LinkTest, SilenceShowsItsClockOnATerminal) {
    std::string drawn;
    progressCapture(&drawn);
    unsigned char b = 0;
    ULONG count = 0;
    linkReadTimed(&endpoint, &b, 1, &count);  // 2 s of silence
    clearError();
    linkReadTimed(&endpoint, &b, 1, &count);  // 2 s more
    clearError();
    EXPECT_EQ(drawn, "\rwaiting for the called system  1 s"
                     "\rwaiting for the called system  1 s"
                     "\rwaiting for the called system  2 s"
                     "\rwaiting for the called system  2 s"
                     "\rwaiting for the called system  3 s"
                     "\rwaiting for the called system  3 s");
    // A byte ends the silence; the next wait counts from its own start.
    sp.arrive("Q", sp.now + 100);
    linkReadTimed(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 1u);
    drawn.clear();
    linkReadTimed(&endpoint, &b, 1, &count);
    clearError();
    EXPECT_EQ(drawn.rfind("\rwaiting for the called system  1 s", 0), 0u) << drawn;
    EXPECT_EQ(scope.console, "");
    progressCapture(nullptr);
}

TEST_F(LinkTest, ByteArrivingDuringTheWaitIsDelivered) {
    sp.arrive("Q", 150);
    unsigned char b = 0;
    ULONG count = 99;
    linkReadTimed(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(b, 'Q');
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(sp.sleeps, std::vector<ULONG>(15, 10));  // delivered by the attempt at 150 ms
    EXPECT_EQ(countQueries(), 16u);
}

// Each pause asks for the full 10 ms and ends when a byte comes: the byte is
// taken at its arrival, not at the end of the pause it fell into.
TEST_F(LinkTest, PauseEndsWhenTheByteArrives) {
    for (std::uint64_t at : {155u, 1999u}) {
        SCOPED_TRACE(at);
        const std::uint64_t start = sp.now;
        sp.calls.clear();
        sp.sleeps.clear();
        sp.arrive("R", start + at);
        unsigned char b = 0;
        ULONG count = 0;
        linkReadTimed(&endpoint, &b, 1, &count);
        EXPECT_EQ(std::make_pair(count, b), std::make_pair(1u, static_cast<unsigned char>('R')));
        EXPECT_EQ(sp.now, start + at);
        std::vector<ULONG> pauses(at / 10, 10);
        pauses.push_back(at % 10);
        EXPECT_EQ(sp.sleeps, pauses);
        auto waits = sp.callsOf("waitForInput");
        ASSERT_EQ(waits.size(), pauses.size());
        for (auto* w : waits)
            EXPECT_EQ(std::make_pair(w->milliseconds, w->handle),
                      std::make_pair(10u, ScriptedPlatform::kHandle));
        EXPECT_TRUE(sp.callsOf("DosSleep").empty());
    }
}

TEST_F(LinkTest, ByteArrivingJustBeforeTheLastAttemptStillCounts) {
    sp.arrive("L", 2000);
    unsigned char b = 0;
    ULONG count = 0;
    linkReadTimed(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(b, 'L');
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(sp.sleeps.size(), 200u);

    // One tick later is one tick too late.
    sp.arrive("M", sp.now + 2001);
    linkReadTimed(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(isError(kZMD009Timeout));
}

TEST_F(LinkTest, WaitingByteNeedsNoPause) {
    sp.arrive("xyz");
    unsigned char buf[8] = {};
    ULONG count = 0;
    linkReadTimed(&endpoint, buf, 1, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buf[0], 'x');
    linkReadTimed(&endpoint, buf, 8, &count);
    EXPECT_EQ(count, 2u);  // what waits, not the length
    EXPECT_EQ(buf[0], 'y');
    EXPECT_EQ(buf[1], 'z');
    EXPECT_TRUE(sp.sleeps.empty());
    EXPECT_EQ(errorPending, 0u);
}

TEST_F(LinkTest, ReadNowNeverPauses) {
    unsigned char b = 0;
    ULONG count = 99;
    linkReadNow(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(isError(kZMD009Timeout));
    EXPECT_TRUE(sp.sleeps.empty());
    EXPECT_EQ(countQueries(), 1u);

    resetLatch();
    sp.arrive("k");
    linkReadNow(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(b, 'k');
    EXPECT_EQ(errorPending, 0u);
    EXPECT_TRUE(sp.sleeps.empty());
}

TEST_F(LinkTest, TimeoutWhileAnotherErrorIsLatchedKeepsTheEarlierOne) {
    reportError(kCOM001CommsError);
    unsigned char b = 0;
    ULONG count = 99;
    linkReadTimed(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(isError(kCOM001CommsError));
    EXPECT_EQ(sp.sleeps.size(), 200u);  // the wait is not cut short by the latch

    count = 99;
    linkReadNow(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(isError(kCOM001CommsError));
}

TEST_F(LinkTest, ReadErrorsArePrintedAtEachAttemptAndNeverLatched) {
    sp.failNext("DosDevIOCtl:0x68", 22, 3);
    sp.arrive("a");
    unsigned char b = 0;
    ULONG count = 0;
    linkReadTimed(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(b, 'a');
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(sp.sleeps.size(), 3u);
    std::string line = "rc from DosDevIOCtl is 22\n";
    EXPECT_EQ(scope.console, line + line + line);
}

TEST_F(LinkTest, PersistentReadErrorEndsInATimeout) {
    sp.failNext("DosRead", 5, 300);
    sp.arrive("a");
    unsigned char b = 0;
    ULONG count = 99;
    linkReadTimed(&endpoint, &b, 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(isError(kZMD009Timeout));
    std::string expected;
    for (int i = 0; i < 201; ++i) expected += "rc from DosRead is 5\n";
    EXPECT_EQ(scope.console, expected);
}

struct PurgeCase {
    size_t waiting;
    std::vector<ULONG> reads;  // the DosRead lengths asked
    // A chunk shorter than 200 ends the purge without another query, a full one does not. So 199
    // bytes take one query, while 200 take two, the second finding the queue empty.
    size_t queries;
};

void PrintTo(const PurgeCase& c, std::ostream* os) { *os << c.waiting << " waiting"; }

// LinkTest is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PurgeTest : public LinkTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(PurgeTest, DropsWhatWaitsInChunksOf200) {
    const auto& pc = GetParam();
    sp.arrive(Bytes(pc.waiting, 0x5A));
    sp.arrive("later", 10);  // arrives after the purge: it does not wait for it
    linkPurge(&endpoint);
    EXPECT_EQ(readLengths(), pc.reads);
    EXPECT_EQ(countQueries(), pc.queries);
    EXPECT_EQ(sp.waiting(), 0u);
    EXPECT_TRUE(sp.sleeps.empty());
    EXPECT_EQ(errorPending, 0u);
    sp.now = 10;
    EXPECT_EQ(sp.waiting(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PurgeTest,
                         ::testing::Values(PurgeCase{450, {200, 200, 50}, 3},
                                           PurgeCase{400, {200, 200}, 3},  // then a read of 0
                                           PurgeCase{0, {}, 1},
                                           PurgeCase{199, {199}, 1},
                                           PurgeCase{200, {200}, 2}),
                         [](const auto& info) { return "Waiting" + std::to_string(info.param.waiting); });

TEST_F(LinkTest, PurgeStopsAtAFailingQuery) {
    sp.arrive(Bytes(450, 1));
    sp.failNext("DosDevIOCtl:0x68", 22);
    linkPurge(&endpoint);
    EXPECT_EQ(sp.waiting(), 450u);
    EXPECT_EQ(scope.console, "rc from DosDevIOCtl is 22\n");
    EXPECT_EQ(errorPending, 0u);
}

TEST_F(LinkTest, WriteReturnsWhatThePortAccepted) {
    EXPECT_EQ(linkWrite(&endpoint, "rz\r", 3), 3u);
    EXPECT_EQ(sp.writes, (std::vector<Bytes>{{'r', 'z', '\r'}}));
    EXPECT_EQ(errorPending, 0u);

    sp.shortWrite(7);
    EXPECT_EQ(linkWrite(&endpoint, "0123456789", 10), 7u);
    EXPECT_EQ(scope.console, "only wrote 7 bytes instead of 10\n");
    EXPECT_TRUE(isError(kCOM001CommsError));
}

}  // namespace
