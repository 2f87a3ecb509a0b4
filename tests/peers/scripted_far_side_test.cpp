// SPDX-License-Identifier: MIT
// Our receiver, run as the zmdrive program on a real pseudo-terminal, against
// a far side scripted frame by frame: what no ready-made peer does on cue,
// here a sender that takes its time to answer ZCRC.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pty_harness.h"
#include "support/pty_far_side.h"
#include "support/zm_frames.h"
#include "zmodem/crc.h"
#include "zmodem/zmsession.h"

#ifndef ZMDRIVE_PATH
#error "ZMDRIVE_PATH must name the zmdrive binary"
#endif

namespace {

using namespace zmf;

// A sender of one file, NODELIST.ZIP, 5000 bytes dated 1700000000: it
// answers ZCRC with the CRC of its first bytes, after a delay, sends the
// file from every ZRPOS on, and ends the batch.
struct SlowProof {
    const char* name;
    bool wrongPartial;  // byte 1000 of the partial differs from the sender's
    int answerAfterMs;
    bool resumed;
};
void PrintTo(const SlowProof& c, std::ostream* os) { *os << c.name; }

class ScriptedFarSide : public ::testing::TestWithParam<SlowProof> {};

TEST_P(ScriptedFarSide, ASlowAnswerToZcrcDecidesTheResume) {
    const auto& c = GetParam();
    const Bytes contents = pattern(5000, 7);
    constexpr std::size_t kHeld = 3000;
    peers::TempDir tmp;
    const std::string in = tmp.sub("in");
    Bytes held(contents.begin(), contents.begin() + kHeld);
    if (c.wrongPartial) held[1000] ^= 0x01;
    const std::string partial = in + "/.NODELIST.ZIP.zarno-part-5000-1700000000";
    ASSERT_TRUE(peers::writeFile(partial, std::string(held.begin(), held.end())));

    PtyFarSide far;
    std::string err;
    ASSERT_TRUE(far.open(&err)) << err;
    int zrinits = 0;
    std::vector<std::uint32_t> asked;
    far.onFrame = [&](const Frame& f) {
        if (f.kind != Frame::Header) return;
        switch (f.type) {
            case ZRINIT: {
                if (++zrinits > 1) {
                    far.send(hexHeader(ZFIN));
                    break;
                }
                Bytes offer = binHeader(ZFILE, flags(0), true);
                const Bytes info = fileInfo("NODELIST.ZIP", "5000 14524770400 0 0");
                const Bytes sub = subpacket(info, 'k', true);
                offer.insert(offer.end(), sub.begin(), sub.end());
                far.send(offer);
                break;
            }
            case ZCRC:
                std::this_thread::sleep_for(std::chrono::milliseconds(c.answerAfterMs));
                far.send(binHeader(ZCRC, position(crc32Of(contents.data(), f.pos())), true));
                break;
            case ZRPOS: {
                asked.push_back(f.pos());
                Bytes data = binHeader(ZDATA, position(f.pos()), true);
                const Bytes rest(contents.begin() + f.pos(), contents.end());
                const Bytes sub = subpacket(rest, 'h', true);
                data.insert(data.end(), sub.begin(), sub.end());
                const Bytes eof = binHeader(ZEOF, position(5000), true);
                data.insert(data.end(), eof.begin(), eof.end());
                far.send(data);
                break;
            }
            case ZFIN:
                far.send(bytesOf("OO"));
                break;
            default:
                break;
        }
    };
    far.start();

    peers::ChildSetup drv;
    drv.argv = {ZMDRIVE_PATH, far.line(), "receive"};
    drv.cwd = in;
    drv.stdoutLog = tmp.path() + "/zmdrive.log";
    const pid_t pid = peers::spawn(drv, &err);
    ASSERT_GT(pid, 0) << err;
    const peers::ChildExit exit = peers::waitChild(pid, std::chrono::seconds(60));
    far.stop();
    const std::string console = peers::readFileOr(drv.stdoutLog, "");

    EXPECT_TRUE(exit.exited && exit.code == 0) << exit.describe() << "\n" << console;
    std::string received;
    ASSERT_TRUE(peers::readFile(in + "/NODELIST.ZIP", &received)) << console;
    EXPECT_TRUE(received == std::string(contents.begin(), contents.end()))
        << peers::describeDifference(std::string(contents.begin(), contents.end()), received);
    ASSERT_FALSE(asked.empty()) << console;
    EXPECT_EQ(asked.front(), c.resumed ? kHeld : 0u) << console;
    EXPECT_EQ(console.find("resuming file NODELIST.ZIP at offset 3000\n") != std::string::npos,
              c.resumed)
        << console;
}

INSTANTIATE_TEST_SUITE_P(
    Proof, ScriptedFarSide,
    ::testing::Values(
        // Longer than a read waits for a byte: the answer still decides.
        SlowProof{"LateAnswerProves", false, 2200, true},
        SlowProof{"LateAnswerDisproves", true, 2200, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
