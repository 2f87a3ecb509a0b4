// SPDX-License-Identifier: MIT
// A scripted far side on a real pseudo-terminal: the same frames and the
// same scanner as on the scripted platform (zm_frames.h), with our side a
// program on the terminal's slave end, as on a serial line.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rig/pty.h"
#include "support/zm_frames.h"

namespace zmf {

class PtyFarSide {
public:
    PtyFarSide() = default;
    ~PtyFarSide();
    PtyFarSide(const PtyFarSide&) = delete;
    PtyFarSide& operator=(const PtyFarSide&) = delete;

    // Opens the pair; false with *error set when none could be had.
    bool open(std::string* error);
    // The line our side opens.
    const std::string& line() const { return pty_.slaveName; }
    // Starts reading what our side writes: every frame it completes goes to
    // onFrame, on the reading thread, which may answer with send (and may
    // take its time doing so, as a slow far side does).
    void start();
    void stop();
    std::function<void(const Frame&)> onFrame;
    void send(const Bytes& bytes);
    // From onFrame: once the frame is handled, the far side lets go of the
    // line at once (closes its end), as a peer that exits right after its
    // last bytes does. Nothing more is read.
    void hangUp() { hangUp_ = true; }
    // The frames seen so far.
    std::vector<Frame> seen() const;

private:
    void run();
    rig::Pty pty_;
    FrameScanner scanner_;
    mutable std::mutex lock_;
    std::vector<Frame> seen_;
    std::atomic<bool> stopping_{false};
    bool hangUp_ = false;
    std::thread thread_;
};

}  // namespace zmf
