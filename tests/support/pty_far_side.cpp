/*
 * One thread polls the terminal's master end, cuts what arrives into frames, records each and
 * hands it to onFrame, which may answer through send. The lock guards only the record that seen
 * copies. Call open before start.
 */
#include "support/pty_far_side.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "rig/child.h"

namespace zmf {

PtyFarSide::~PtyFarSide() { stop(); }

bool PtyFarSide::open(std::string* error) { return pty_.open(error); }

void PtyFarSide::start() { thread_ = std::thread([this] { run(); }); }

void PtyFarSide::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void PtyFarSide::send(const Bytes& bytes) { rig::writeAll(pty_.master, bytes.data(), bytes.size()); }

std::vector<Frame> PtyFarSide::seen() const {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
}

void PtyFarSide::run() {
    while (!stopping_) {
        pollfd p{pty_.master, POLLIN, 0};
        // Waking every 50 ms lets a silent line notice stopping_, so the join in stop can end.
        if (::poll(&p, 1, 50) <= 0) continue;
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(pty_.master, chunk, sizeof chunk);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            // Nobody holds the slave open now (our side has not opened it yet
            // or has closed it): wait for it rather than spin.
            ::usleep(10'000);
            continue;
        }
        for (const Frame& f : scanner_.feed(Bytes(chunk, chunk + n))) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                seen_.push_back(f);
            }
            // Runs with the lock released, so onFrame may call seen without deadlock.
            if (onFrame) onFrame(f);
        }
        // Checked after the whole chunk, so later frames in it still reach onFrame.
        if (hangUp_) {
            pty_.close();
            return;
        }
    }
}

}  // namespace zmf
