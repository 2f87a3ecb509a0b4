// SPDX-License-Identifier: MIT
// Our sender, run as the zmdrive program on a real pseudo-terminal, against a
// receiver scripted frame by frame: the line faults that no ready-made peer
// gives on cue (a ZRPOS lost on its way, a ZEOF lost, a damaged header while
// the data streams, a receiver asking for data further back) and the limits
// a receiver states in its ZRINIT (its buffer, no overlapped I/O). The
// receiver keeps the file as it puts it together, and holds our sender to
// the protocol: after a subpacket that ends with ZCRCW, nothing more may come
// until it has answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_harness.h"
#include "support/pty_far_side.h"
#include "support/zm_frames.h"
#include "zmodem/zmsession.h"

#ifndef ZMDRIVE_PATH
#error "ZMDRIVE_PATH must name the zmdrive binary"
#endif

namespace {

using namespace zmf;

constexpr std::uint8_t kFullDuplexOverlap = 0x03;  // CANFDX | CANOVIO

enum class Fault {
    None,
    // The subpacket that reaches this place is damaged and the ZRPOS that
    // asks for it again is lost on the way: the sender streams on to the end.
    LoseZrpos,
    // The first ZEOF never arrives.
    LoseZeof,
    // A header from us is damaged on its way, in the middle of the data.
    DamagedHeader,
    // We ask for data further back than the sender has gone, once.
    AskBack,
};

struct ReceiverCase {
    const char* name;
    Fault fault;
    std::uint32_t faultAt;  // the file position at which the fault strikes
    std::uint8_t zf0 = kFullDuplexOverlap;
    std::uint16_t buffer = 0;  // ZP0/ZP1 of our ZRINIT: 0 for no limit
    // Long enough that the sender is still streaming when a fault strikes
    // in the middle: more than the line holds.
    std::uint32_t size = 20000;
};
void PrintTo(const ReceiverCase& c, std::ostream* os) { *os << c.name; }

// A damaged hex header: one digit of its CRC is wrong.
Bytes damagedHexHeader(std::uint8_t type, Data4 data) {
    Bytes b = hexHeader(type, data);
    b[17] = b[17] == '0' ? '1' : '0';
    return b;
}

// The receiver. Everything it decides happens on the far side's reading
// thread, except the ZACKs, which a thread of their own sends a little
// later: long enough that a sender which does not wait for them is caught.
class Receiver {
public:
    Receiver(PtyFarSide& far, const ReceiverCase& c) : far_(far), c_(c) {}
    ~Receiver() {
        for (std::thread& t : ackers_) t.join();
    }

    void onFrame(const Frame& f) {
        if (f.kind == Frame::Header) {
            header(f);
        } else if (f.kind == Frame::Subpacket) {
            subpacket(f);
        }
    }

    Bytes image;                      // the file as it was put together
    std::atomic<bool> finished{false};  // the sender closed the batch
    std::vector<std::string> faults;  // what the sender did against the protocol
    int zrposSent = 0;
    int zcrcwSeen = 0;

private:
    void say(const Bytes& b) {
        std::lock_guard<std::mutex> hold(sayLock_);
        far_.send(b);
    }
    void fault(const std::string& what) {
        std::lock_guard<std::mutex> hold(faultLock_);
        faults.push_back(what);
    }
    void askFor(std::uint32_t at) {
        ++zrposSent;
        say(hexHeader(ZRPOS, position(at)));
    }

    void header(const Frame& f) {
        lastHeader_ = f.type;
        if (ackPending_) fault("a header came before the ZACK of a ZCRCW subpacket");
        switch (f.type) {
            case ZRQINIT:
                say(hexHeader(ZRINIT, Data4{std::uint8_t(c_.buffer & 0xFF),
                                            std::uint8_t(c_.buffer >> 8), 0, c_.zf0}));
                break;
            case ZDATA:
                // At our place the data is taken; elsewhere it is what the
                // line still held of a stream we have asked to be moved, or
                // a sender asking where we stand: either way, our place.
                taking_ = f.pos() == pos_;
                if (!taking_) askFor(pos_);
                break;
            case ZEOF:
                // A ZEOF anywhere but at our place is passed over.
                if (f.pos() != pos_ || pos_ != c_.size) break;
                if (c_.fault == Fault::LoseZeof && !zeofLost_) {
                    zeofLost_ = true;
                    break;
                }
                say(hexHeader(ZRINIT, Data4{std::uint8_t(c_.buffer & 0xFF),
                                            std::uint8_t(c_.buffer >> 8), 0, c_.zf0}));
                break;
            case ZFIN:
                finished = true;
                say(hexHeader(ZFIN));
                break;
            default:
                break;
        }
    }

    void subpacket(const Frame& f) {
        if (ackPending_) fault("data came before the ZACK of a ZCRCW subpacket");
        if (lastHeader_ == ZFILE) {
            if (f.end == 'k') askFor(0);
            return;
        }
        if (lastHeader_ != ZDATA || !taking_) return;
        if (!f.crcOk) {
            taking_ = false;
            askFor(pos_);
            return;
        }
        const std::uint32_t end = pos_ + std::uint32_t(f.bytes.size());
        if (strikes(end)) return;
        if (image.size() < end) image.resize(end);
        std::copy(f.bytes.begin(), f.bytes.end(), image.begin() + pos_);
        pos_ = end;
        sinceAck_ += std::uint32_t(f.bytes.size());
        if (c_.buffer != 0 && sinceAck_ > c_.buffer)
            fault("more than the buffer between ZACKs: " + std::to_string(sinceAck_));
        if ((c_.zf0 & kCanOverlapIo) == 0 && f.end != 'k' && !f.bytes.empty())
            fault("a subpacket ended by " + describe(f) + " at " + std::to_string(pos_) +
                  " to a receiver without overlapped I/O");
        switch (f.end) {
            case 'k':
                ++zcrcwSeen;
                sinceAck_ = 0;
                ackLater();
                break;
            case 'j':
                say(hexHeader(ZACK, position(pos_)));
                break;
            case 'h':
                taking_ = false;
                break;
            default:
                break;
        }
    }

    // Whether the fault strikes the subpacket that ends here.
    bool strikes(std::uint32_t end) {
        if (struck_ || end <= c_.faultAt) return false;
        switch (c_.fault) {
            case Fault::LoseZrpos:
                struck_ = true;
                taking_ = false;
                return true;
            case Fault::DamagedHeader:
                struck_ = true;
                say(damagedHexHeader(ZRPOS, position(pos_)));
                return false;
            case Fault::AskBack:
                struck_ = true;
                taking_ = false;
                pos_ = c_.faultAt / 2;
                askFor(pos_);
                return true;
            default:
                return false;
        }
    }

    void ackLater() {
        ackPending_ = true;
        const std::uint32_t at = pos_;
        ackers_.emplace_back([this, at] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ackPending_ = false;
            say(hexHeader(ZACK, position(at)));
        });
    }

    PtyFarSide& far_;
    const ReceiverCase c_;
    std::mutex sayLock_;
    std::mutex faultLock_;
    std::uint8_t lastHeader_ = 0;
    std::uint32_t pos_ = 0;
    std::uint32_t sinceAck_ = 0;
    bool taking_ = false;
    bool struck_ = false;
    bool zeofLost_ = false;
    std::atomic<bool> ackPending_{false};
    std::vector<std::thread> ackers_;
};

class ScriptedReceiver : public ::testing::TestWithParam<ReceiverCase> {};

TEST_P(ScriptedReceiver, TheFileArrivesWholeAndTheSenderWaitsWhereItMust) {
    const auto& c = GetParam();
    peers::TempDir tmp;
    const std::string out = tmp.sub("out");
    const Bytes contents = pattern(c.size, 11);
    ASSERT_TRUE(peers::writeFile(out + "/F.BIN", std::string(contents.begin(), contents.end())));

    PtyFarSide far;
    std::string err;
    ASSERT_TRUE(far.open(&err)) << err;
    auto rx = std::make_unique<Receiver>(far, c);
    far.onFrame = [&](const Frame& f) { rx->onFrame(f); };
    far.start();

    peers::ChildSetup drv;
    drv.argv = {ZMDRIVE_PATH, far.line(), "send", "F.BIN"};
    drv.cwd = out;
    drv.stdoutLog = tmp.path() + "/zmdrive.log";
    const pid_t pid = peers::spawn(drv, &err);
    ASSERT_GT(pid, 0) << err;
    const peers::ChildExit exit = peers::waitChild(pid, std::chrono::seconds(60));
    far.stop();
    const std::string console = peers::readFileOr(drv.stdoutLog, "");
    const std::string report = "\nzmdrive, last lines:\n" + peers::lastLines(console, 30);

    EXPECT_TRUE(exit.exited && exit.code == 0) << exit.describe() << report;
    EXPECT_TRUE(rx->finished) << report;
    EXPECT_TRUE(rx->image == contents)
        << peers::describeDifference(std::string(contents.begin(), contents.end()),
                                     std::string(rx->image.begin(), rx->image.end()))
        << report;
    for (const std::string& f : rx->faults) ADD_FAILURE() << f << report;
    if (c.fault == Fault::DamagedHeader || c.fault == Fault::AskBack) {
        // The sender stopped to make sure of the place before streaming on.
        EXPECT_GT(rx->zcrcwSeen, 0) << report;
    }
    rx.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Sender, ScriptedReceiver,
    ::testing::Values(
        ReceiverCase{"CleanLine", Fault::None, 0},
        // The sender has sent its ZEOF; the receiver waits for the data it
        // asked for and passes over a ZEOF that is not at its place.
        ReceiverCase{"ZrposLostNearTheEnd", Fault::LoseZrpos, 17500},
        ReceiverCase{"ZrposLostEarly", Fault::LoseZrpos, 3000},
        ReceiverCase{"ZrposLostInAFileOfWholeBlocks", Fault::LoseZrpos, 6000, kFullDuplexOverlap, 0,
                     8192},
        ReceiverCase{"ZeofLost", Fault::LoseZeof, 0},
        ReceiverCase{"DamagedHeaderWhileStreaming", Fault::DamagedHeader, 5000, kFullDuplexOverlap, 0,
                     400000},
        ReceiverCase{"AskedBackWhileStreaming", Fault::AskBack, 12000},
        ReceiverCase{"Buffer4096", Fault::None, 0, kFullDuplexOverlap, 4096},
        ReceiverCase{"Buffer3000AndAskedBack", Fault::AskBack, 12000, kFullDuplexOverlap, 3000},
        ReceiverCase{"NoOverlappedIo", Fault::None, 0, 0x01},
        ReceiverCase{"NoOverlappedIoAndZrposLost", Fault::LoseZrpos, 9000, 0x01}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
