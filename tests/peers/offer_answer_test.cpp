// SPDX-License-Identifier: MIT
// A sender four files long against a receiver that repeats itself: its
// ZRINITs pile up on the line before it answers the first offer, as a
// receiver's do after repeats on a damaged line. Like such a receiver, it
// answers any offer that comes while a file is under way with a ZRPOS for
// that file, so the data that follows is filed under the offer the first
// ZRPOS answered. Every file must arrive as the file it was taken for, or
// the sender must end in words. lrzsz's sz, given the same receiver, is the
// reference.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "pty_harness.h"
#include "support/pty_far_side.h"
#include "support/zm_frames.h"
#include "zmodem/zmsession.h"

#ifndef ZMDRIVE_PATH
#error "ZMDRIVE_PATH must name the zmdrive binary"
#endif

namespace {

using namespace zmf;

constexpr std::uint8_t kZrinitFlags = 0x23;  // CANFDX | CANOVIO | CANFC32

class RepeatingReceiver {
public:
    RepeatingReceiver(PtyFarSide& far, int pile) : far_(far), pile_(pile) {}

    void onFrame(const Frame& f) {
        std::lock_guard<std::mutex> hold(lock_);
        if (f.kind == Frame::Header) {
            header(f);
        } else if (f.kind == Frame::Subpacket) {
            subpacket(f);
        }
    }

    // The files it took whole, under the names of the offers it answered.
    std::map<std::string, Bytes> received() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }
    bool finished() {
        std::lock_guard<std::mutex> hold(lock_);
        return finished_;
    }

private:
    Bytes zrinit() const { return hexHeader(ZRINIT, Data4{0, 0, 0, kZrinitFlags}); }

    void header(const Frame& f) {
        last_ = f.type;
        switch (f.type) {
            case ZRQINIT:
                far_.send(zrinit());
                break;
            case ZDATA:
                taking_ = !current_.empty() && f.pos() == pos_;
                if (!taking_ && !current_.empty()) far_.send(hexHeader(ZRPOS, position(pos_)));
                break;
            case ZEOF:
                // A ZEOF not at our place is passed over.
                if (current_.empty() || f.pos() != pos_) break;
                received_[current_] = image_;
                current_.clear();
                far_.send(zrinit());
                break;
            case ZFIN:
                finished_ = true;
                far_.send(hexHeader(ZFIN));
                break;
            default:
                break;
        }
    }

    void subpacket(const Frame& f) {
        if (last_ == ZFILE) {
            offer(f);
            return;
        }
        if (last_ != ZDATA || !taking_) return;
        if (!f.crcOk) {
            taking_ = false;
            far_.send(hexHeader(ZRPOS, position(pos_)));
            return;
        }
        image_.insert(image_.end(), f.bytes.begin(), f.bytes.end());
        pos_ += std::uint32_t(f.bytes.size());
        if (f.end == 'k' || f.end == 'j') far_.send(hexHeader(ZACK, position(pos_)));
        if (f.end == 'h' || f.end == 'k') taking_ = false;
    }

    void offer(const Frame& f) {
        if (!current_.empty()) {
            // A file is under way: this is the offer again, as far as this
            // receiver knows.
            far_.send(hexHeader(ZRPOS, position(pos_)));
            return;
        }
        std::string name;
        for (auto c : f.bytes) {
            if (c == 0) break;
            name += char(c);
        }
        current_ = name;
        image_.clear();
        pos_ = 0;
        Bytes answer;
        if (!piled_) {
            piled_ = true;
            for (int i = 0; i < pile_; ++i) {
                const Bytes z = zrinit();
                answer.insert(answer.end(), z.begin(), z.end());
            }
        }
        const Bytes rpos = hexHeader(ZRPOS, position(0));
        answer.insert(answer.end(), rpos.begin(), rpos.end());
        far_.send(answer);
    }

    PtyFarSide& far_;
    const int pile_;
    std::mutex lock_;
    bool piled_ = false;
    std::uint8_t last_ = 0;
    std::string current_;
    Bytes image_;
    std::uint32_t pos_ = 0;
    bool taking_ = false;
    bool finished_ = false;
    std::map<std::string, Bytes> received_;
};

enum class Sender { Ours, Sz };

struct PileCase {
    const char* name;
    Sender sender;
    int pile;
};
void PrintTo(const PileCase& c, std::ostream* os) { *os << c.name; }

class PiledZrinits : public ::testing::TestWithParam<PileCase> {};

TEST_P(PiledZrinits, EveryFileArrivesAsTheFileItWasTakenFor) {
    const auto& c = GetParam();
    peers::TempDir tmp;
    const std::string out = tmp.sub("out");
    // Four files of different lengths and bytes: one taken for another shows.
    const std::map<std::string, Bytes> files = {{"A.BIN", pattern(3000, 1)},
                                                {"B.BIN", pattern(5200, 2)},
                                                {"C.BIN", pattern(7400, 3)},
                                                {"D.BIN", pattern(1500, 4)}};
    for (auto& [name, contents] : files)
        ASSERT_TRUE(peers::writeFile(out + "/" + name, std::string(contents.begin(), contents.end())));

    PtyFarSide far;
    std::string err;
    ASSERT_TRUE(far.open(&err)) << err;
    RepeatingReceiver rx(far, c.pile);
    far.onFrame = [&](const Frame& f) { rx.onFrame(f); };
    far.start();

    peers::ChildSetup child;
    if (c.sender == Sender::Ours) {
        child.argv = {ZMDRIVE_PATH, far.line(), "send", "*.BIN"};
    } else {
        child.argv = {"sz", "A.BIN", "B.BIN", "C.BIN", "D.BIN"};
        child.ttyPath = far.line();
        child.stderrLog = tmp.path() + "/sz.log";
    }
    child.cwd = out;
    child.stdoutLog = tmp.path() + "/sender.log";
    const pid_t pid = peers::spawn(child, &err);
    ASSERT_GT(pid, 0) << err;
    const peers::ChildExit exit = peers::waitChild(pid, std::chrono::seconds(90));
    far.stop();
    const std::string console = peers::readFileOr(child.stdoutLog, "") +
                                peers::readFileOr(tmp.path() + "/sz.log", "");
    const std::string report = "\nsender, last lines:\n" + peers::lastLines(console, 30);

    // Whatever was taken whole is the file it was taken for.
    const auto received = rx.received();
    for (auto& [name, image] : received) {
        ASSERT_TRUE(files.count(name)) << name << report;
        EXPECT_TRUE(image == files.at(name))
            << name << " holds other bytes: "
            << peers::describeDifference(std::string(files.at(name).begin(), files.at(name).end()),
                                         std::string(image.begin(), image.end()))
            << report;
    }
    // Both senders read through the pile and send all four.
    EXPECT_TRUE(exit.exited && exit.code == 0) << exit.describe() << report;
    EXPECT_EQ(received.size(), files.size()) << report;
    EXPECT_TRUE(rx.finished()) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Sender, PiledZrinits,
    ::testing::Values(PileCase{"OursAfter11", Sender::Ours, 11},
                      PileCase{"OursAfter30", Sender::Ours, 30},
                      PileCase{"SzAfter11", Sender::Sz, 11},
                      PileCase{"SzAfter30", Sender::Sz, 30}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
