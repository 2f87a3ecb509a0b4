// SPDX-License-Identifier: MIT
// The binkd far side itself (tests/support/binkd_far_side.h), proved with
// binkd's own client as the caller: a second binkd polls the first with a
// request and gets the files byte for byte; a listed caller's password
// decides the session; a binkd killed mid-file leaves no process behind and
// starts again on a new port.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/binkd_far_side.h"

namespace {

using namespace std::chrono_literals;

std::string everyByte() {
    std::string s;
    for (int r = 0; r < 4; ++r)
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

std::string pseudoRandom(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True while any process of the group is left, zombies included.
bool groupLeft(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }

constexpr const char* kCaller = "2:5020/200@fidonet";

rig::BinkdConfig caller() {
    rig::BinkdConfig c;
    c.address = kCaller;
    c.sysname = "Caller";
    return c;
}

class BinkdHarness : public ::testing::Test {
protected:
    BinkdFarSide far;
    rig::BinkdConfig cfg = BinkdFarSide::defaults();
    std::string error;

    rig::BinkdPollRun fetch(rig::BinkdPoller& poller, const std::vector<std::string>& names,
                            const std::string& password = "") {
        EXPECT_TRUE(poller.prepare(caller(), cfg.address, far.hostPort(), password, &error)) << error;
        return poller.fetch(names, 30s);
    }
};

TEST_F(BinkdHarness, BinkdsOwnClientFetchesEveryServedFileByteForByte) {
    far.files = {
        {"EMPTY.TXT", ""},
        {"ONE.KIB", pseudoRandom(1024, 1)},
        {"BYTES.BIN", everyByte()},
        {"ODD.BIN", pseudoRandom(300'001, 2)},
        {"NOT.ASKED", "not requested"},
    };
    ASSERT_TRUE(far.start(cfg, &error)) << error;
    ASSERT_GT(far.port(), 0);

    rig::BinkdPoller poller;
    // Lower case and a wildcard, as callers type them; a password and a time
    // on the line are not part of the name.
    rig::BinkdPollRun run =
        fetch(poller, {"empty.txt", "ONE.KIB !secret", "BYTES.BIN +1700000000", "odd.*", "MISSING.ZIP"});
    EXPECT_TRUE(run.exit.exited && run.exit.code == 0) << run.exit.describe() << "\n" << poller.log();

    const std::filesystem::path inbound = poller.dir().inbound();
    for (const char* name : {"EMPTY.TXT", "ONE.KIB", "BYTES.BIN", "ODD.BIN"}) {
        ASSERT_TRUE(std::filesystem::exists(inbound / name)) << name << "\n" << poller.log();
        EXPECT_TRUE(readAll(inbound / name) == far.files.at(name)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(inbound / "NOT.ASKED"));
    const std::string seen = far.processorLog();
    EXPECT_NE(seen.find("request odd.*: serving ODD.BIN"), std::string::npos) << seen;
    EXPECT_NE(seen.find("request MISSING.ZIP: not found"), std::string::npos) << seen;
    // A caller with no password is answered, and told so.
    EXPECT_NE(poller.log().find("OK non-secure"), std::string::npos) << poller.log();
    // Each file crossed once: one processor run per request.
    size_t sends = 0;
    for (size_t at = 0; (at = far.log().find(" as ODD.BIN ", at)) != std::string::npos; ++at) ++sends;
    EXPECT_EQ(sends, 1u) << far.log();
}

// A response list cannot carry a name with a blank; queued for the caller,
// it is sent unasked, and travels as \x20.
TEST_F(BinkdHarness, ANameWithABlankIsQueuedAndTravelsEscaped) {
    far.files = {{"READ ME.TXT", "blank in the name"}};
    far.queued = {{kCaller, "READ ME.TXT", "blank in the name"}};
    ASSERT_TRUE(far.start(cfg, &error)) << error;
    rig::BinkdPoller poller;
    rig::BinkdPollRun run = fetch(poller, {"READ ME.TXT"});
    EXPECT_TRUE(run.exit.exited && run.exit.code == 0) << run.exit.describe();
    EXPECT_NE(far.log().find("send message FILE READ\\x20ME.TXT 17 "), std::string::npos) << far.log();
    EXPECT_EQ(readAll(std::filesystem::path(poller.dir().inbound()) / "READ ME.TXT"), "blank in the name");
    EXPECT_NE(far.processorLog().find("READ ME.TXT has a blank"), std::string::npos) << far.processorLog();
}

TEST_F(BinkdHarness, AListedCallersPasswordDecidesTheSession) {
    far.files = {{"SECURE.TXT", "for the listed caller"}};
    cfg.links.push_back({kCaller, "-", "Sesame42"});
    ASSERT_TRUE(far.start(cfg, &error)) << error;

    rig::BinkdPoller right;
    rig::BinkdPollRun ok = fetch(right, {"SECURE.TXT"}, "Sesame42");
    EXPECT_TRUE(ok.exit.exited && ok.exit.code == 0) << ok.exit.describe();
    EXPECT_EQ(readAll(std::filesystem::path(right.dir().inbound()) / "SECURE.TXT"), "for the listed caller")
        << right.log();
    EXPECT_NE(right.log().find("OK secure"), std::string::npos) << right.log();
    EXPECT_NE(far.log().find("CRAM-MD5"), std::string::npos) << far.log();

    rig::BinkdPoller wrong;
    fetch(wrong, {"SECURE.TXT"}, "Wrong99");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(wrong.dir().inbound()) / "SECURE.TXT"));
    EXPECT_NE(wrong.log().find("rcvd msg ERR"), std::string::npos) << wrong.log();
}

TEST_F(BinkdHarness, KilledMidFileLeavesNoProcessAndStartsAgain) {
    far.files = {{"BIG.BIN", pseudoRandom(5 << 20, 3)}};
    cfg.sendRate = 1 << 20;  // five seconds for the file: time to kill it mid-way
    ASSERT_TRUE(far.start(cfg, &error)) << error;
    const pid_t first = far.pid();

    rig::BinkdPoller poller;
    ASSERT_TRUE(poller.prepare(caller(), cfg.address, far.hostPort(), "", &error)) << error;
    std::thread call([&] { poller.fetch({"BIG.BIN"}, 20s); });
    ASSERT_TRUE(far.awaitLog("as BIG.BIN", 10s)) << far.log();
    std::this_thread::sleep_for(500ms);
    rig::ChildExit e = far.kill();
    call.join();
    EXPECT_EQ(e.signal, SIGKILL) << e.describe();
    EXPECT_FALSE(groupLeft(first));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(poller.dir().inbound()) / "BIG.BIN"));

    // Started again on the same directory, it serves the file whole.
    cfg.sendRate = 0;
    ASSERT_TRUE(far.start(cfg, &error)) << error;
    EXPECT_NE(far.pid(), first);
    rig::BinkdPoller again;
    rig::BinkdPollRun run = fetch(again, {"BIG.BIN"});
    EXPECT_TRUE(run.exit.exited && run.exit.code == 0) << run.exit.describe() << "\n" << again.log();
    EXPECT_TRUE(readAll(std::filesystem::path(again.dir().inbound()) / "BIG.BIN") == far.files.at("BIG.BIN"));
    const pid_t second = far.pid();
    rig::ChildExit stopped = far.stop();
    EXPECT_TRUE(stopped.exited || stopped.signal == SIGTERM) << stopped.describe();
    EXPECT_FALSE(groupLeft(second));
}

}  // namespace
