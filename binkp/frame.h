// SPDX-License-Identifier: MIT
// binkp frames: a 2-byte big-endian header and up to 32 767 bytes. With the
// header's top bit set the frame is a command (its first byte the command's
// number, the rest its text); without it, data of the file being received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace binkp {

enum Command : int {
    M_NUL = 0,
    M_ADR = 1,
    M_PWD = 2,
    M_FILE = 3,
    M_OK = 4,
    M_EOB = 5,
    M_GOT = 6,
    M_ERR = 7,
    M_BSY = 8,
    M_GET = 9,
    M_SKIP = 10,
};

constexpr std::size_t kMaxFrameBody = 0x7FFF;
constexpr unsigned kCommandBit = 0x8000;

// Appends a command frame; an argument that does not fit is cut to fit.
void appendCommand(std::string& out, int command, std::string_view argument);
// Appends a data frame of at most kMaxFrameBody bytes (more are cut).
void appendData(std::string& out, const void* bytes, std::size_t length);

// A frame as it came. For a command, `body` is its argument, less one
// trailing NUL that some senders add; `command` is -1 for a command frame
// with no number at all.
struct Frame {
    bool isCommand;
    int command;
    std::string_view body;
};

// Takes bytes as they come off the line and gives whole frames, one at a
// time. A frame stays readable until next() is called.
class FrameReader {
public:
    // Takes bytes up to the end of the next whole frame; returns how many it
    // took (fewer than given once a frame is ready, none while one is).
    std::size_t feed(const unsigned char* bytes, std::size_t length);
    bool ready() const { return ready_; }
    Frame frame() const;
    // Lets go of the frame that is ready.
    void next();
    // Part of a frame has come, not all of it.
    bool midFrame() const { return !ready_ && (headerGot_ > 0); }

private:
    unsigned char header_[2] = {0, 0};
    std::size_t headerGot_ = 0;
    std::size_t length_ = 0;
    std::size_t got_ = 0;
    bool isCommand_ = false;
    bool ready_ = false;
    unsigned char body_[kMaxFrameBody] = {};
};

}  // namespace binkp
