// SPDX-License-Identifier: MIT
// One direction of a serial line between two descriptors (the masters of two
// pseudo-terminal pairs): bytes written at one end arrive at the other,
// damaged at the set rates and, with a bit rate, paced at 10 bits a byte,
// each handed over when its last bit would have arrived. The queue is as
// short as a modem's, so that a sender that outruns the line is held back by
// its own port filling up. The simulator, the benchmarks and the tests all
// carry their lines through this, so that "a 9600 bit/s line" means one
// thing everywhere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace rig {

using Clock = std::chrono::steady_clock;

// 1 byte in N damaged each way; 0: never.
struct Faults {
    std::uint64_t drop = 0;
    std::uint64_t flip = 0;    // one bit of the byte
    std::uint64_t insert = 0;  // a random byte before it
};

struct LineCounts {
    std::uint64_t in = 0, out = 0, dropped = 0, flipped = 0, inserted = 0;
};

class LineDirection {
public:
    LineDirection(int from, int to, long bitRate = 0, Faults faults = {}, std::uint64_t seed = 1,
                  std::size_t queueMax = 4096);

    // Takes in what waits at the sending end, as far as the queue has room.
    // Returns the bytes read, 0 when none were waiting (or no room), -1 with
    // errno set when the read failed (EIO: nobody holds that end open).
    ssize_t take(Clock::time_point now);
    // Hands the due bytes to the receiving end, at most `limit` of them.
    void deliver(Clock::time_point now, std::uint64_t limit = UINT64_MAX);

    bool roomToTake() const { return queue_.size() < queueMax_; }
    bool holding() const { return !queue_.empty() || !due_.empty(); }
    bool deliverable() const { return !due_.empty(); }
    // When the next queued byte is due on a paced line; none when nothing
    // waits or the line is not paced.
    std::optional<Clock::time_point> nextDue() const;
    const LineCounts& counts() const { return counts_; }
    int from() const { return from_; }
    int to() const { return to_; }

    // Sees (and may change) every run of bytes as it is read, before the
    // faults: for traces, and for damage at a chosen place.
    std::function<void(unsigned char* bytes, std::size_t n)> onTake;

private:
    bool chance(std::uint64_t n) { return n != 0 && rng_() % n == 0; }

    int from_, to_;
    Clock::duration byteTime_{};
    Faults faults_;
    std::mt19937_64 rng_;
    std::size_t queueMax_;
    std::deque<unsigned char> queue_;  // on the line
    std::vector<unsigned char> due_;   // arrived, not yet taken by the far end
    Clock::time_point lineFree_{};     // when the line has carried its current byte
    LineCounts counts_;
};

}  // namespace rig
