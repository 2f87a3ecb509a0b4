/*
 * Moves bytes from one descriptor to another through two buffers. take reads, applies the faults
 * and fills queue_; deliver shifts into due_ the bytes whose sending time has passed and writes
 * what the far end accepts. lineFree_ links the two: take resets it after an idle spell, and
 * deliver advances it by one byte time per byte.
 */
#include "rig/line.h"

#include <unistd.h>

#include <cerrno>

namespace rig {

LineDirection::LineDirection(int from, int to, long bitRate, Faults faults, std::uint64_t seed,
                             std::size_t queueMax)
    : from_(from), to_(to), faults_(faults), rng_(seed), queueMax_(queueMax) {
    // At 9600 bit/s this is 10,000,000,000 / 9600 = 1,041,666 ns a byte. A byteTime_ left at zero
    // means the line is not paced.
    if (bitRate > 0)
        byteTime_ = std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(10'000'000'000LL / bitRate));
}

ssize_t LineDirection::take(Clock::time_point now) {
    if (!roomToTake()) return 0;
    unsigned char buf[4096];
    std::size_t room = queueMax_ - queue_.size();
    ssize_t n = ::read(from_, buf, room < sizeof buf ? room : sizeof buf);
    if (n <= 0) return n == 0 ? 0 : (errno == EAGAIN || errno == EINTR ? 0 : -1);
    if (onTake) onTake(buf, static_cast<std::size_t>(n));
    // An idle line starts the first byte now; no credit is saved up.
    if (queue_.empty() && lineFree_ < now) lineFree_ = now;
    for (ssize_t i = 0; i < n; ++i) {
        unsigned char b = buf[i];
        ++counts_.in;
        // The faults are drawn one after another in this order, so a dropped byte may still leave
        // an inserted one in its place.
        if (chance(faults_.insert)) {
            queue_.push_back(static_cast<unsigned char>(rng_()));
            ++counts_.inserted;
        }
        if (chance(faults_.drop)) {
            ++counts_.dropped;
            continue;
        }
        if (chance(faults_.flip)) {
            b ^= static_cast<unsigned char>(1u << (rng_() % 8));
            ++counts_.flipped;
        }
        queue_.push_back(b);
    }
    return n;
}

void LineDirection::deliver(Clock::time_point now, std::uint64_t limit) {
    if (byteTime_ == Clock::duration::zero()) {
        due_.insert(due_.end(), queue_.begin(), queue_.end());
        queue_.clear();
    } else {
        // A late call catches up: with 1 ms a byte and lineFree_ 3.5 ms ago, three bytes move and
        // 0.5 ms carries over.
        while (!queue_.empty() && lineFree_ + byteTime_ <= now) {
            due_.push_back(queue_.front());
            queue_.pop_front();
            lineFree_ += byteTime_;
        }
    }
    std::size_t n = due_.size() < limit ? due_.size() : static_cast<std::size_t>(limit);
    if (n == 0) return;
    ssize_t w = ::write(to_, due_.data(), n);
    // A short or failed write leaves the rest in due_ for the next call.
    if (w > 0) {
        due_.erase(due_.begin(), due_.begin() + w);
        counts_.out += static_cast<std::uint64_t>(w);
    }
}

std::optional<Clock::time_point> LineDirection::nextDue() const {
    if (queue_.empty() || byteTime_ == Clock::duration::zero()) return std::nullopt;
    return lineFree_ + byteTime_;
}

}  // namespace rig
