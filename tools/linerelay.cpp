// A serial line with faults, made of two pseudo-terminal pairs: each side of
// the line gets a slave, and the relay copies bytes between the masters.
// Per direction it can drop, flip or insert bytes at a rate of 1 in N, pace
// the bytes at a bit rate, and the whole line can be cut after N bytes.
//
//   linerelay [options] LINK_A LINK_B
//
// LINK_A and LINK_B are made symbolic links to the two slaves (A's side and
// B's side); "ready A=<slave> B=<slave>" is printed once both exist. The relay
// runs until it is sent SIGTERM or SIGINT, the time limit passes, or the line
// is cut; then it removes the links and prints its counts.
//
// Options (N counts bytes; a rate of 0 means never):
//   --seed N            seed of the fault generator (default 1)
//   --drop N            drop 1 byte in N, both directions
//   --flip N            flip one bit of 1 byte in N, both directions
//   --insert N          insert a random byte before 1 byte in N, both directions
//   --ab-drop N, --ab-flip N, --ab-insert N, --ba-drop N, ... one direction only
//   --cut-after N       hang up both sides once N bytes have passed in all
//   --bitrate N         pace each direction at N bit/s, 10 bits a byte
//   --time-limit S      stop after S seconds (default 600)
//   --stats FILE        write the counts to FILE at the end
//   --a-device PATH     side A is this existing terminal (say, the line of the
//                       simulated called system) instead of a new pair; then
//                       only LINK_B is given
//   --follow-hangup     once side B has been heard, its closing the line ends
//                       the relay, which hangs up side A in turn
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

struct Faults {
    std::uint64_t drop = 0, flip = 0, insert = 0;
};

struct Counts {
    std::uint64_t in = 0, out = 0, dropped = 0, flipped = 0, inserted = 0;
};

// One direction: bytes read from one master wait here until the other
// master takes them. The queue is kept short so that the line holds about
// as much in flight as a real one.
struct Direction {
    const char* name = "";
    int from = -1, to = -1;
    Faults faults;
    std::mt19937_64 rng;
    std::deque<unsigned char> queue;
    Counts counts;
    Clock::time_point nextSlot{};

    static constexpr std::size_t kQueueMax = 4096;

    bool chance(std::uint64_t n) { return n != 0 && rng() % n == 0; }

    void take(const unsigned char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char b = bytes[i];
            ++counts.in;
            if (chance(faults.insert)) {
                queue.push_back(static_cast<unsigned char>(rng()));
                ++counts.inserted;
            }
            if (chance(faults.drop)) {
                ++counts.dropped;
                continue;
            }
            if (chance(faults.flip)) {
                b ^= static_cast<unsigned char>(1u << (rng() % 8));
                ++counts.flipped;
            }
            queue.push_back(b);
        }
    }
};

bool openPair(int* master, int* slave, std::string* name) {
    char path[128];
    if (openpty(master, slave, path, nullptr, nullptr) != 0) return false;
    termios t{};
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
    *name = path;
    return true;
}

std::uint64_t number(const char* option, const char* value) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = value ? std::strtoull(value, &end, 10) : 0;
    if (!value || *end || errno) {
        std::fprintf(stderr, "linerelay: %s needs a number\n", option);
        std::exit(2);
    }
    return v;
}

void printCounts(std::FILE* out, const Direction& d) {
    std::fprintf(out, "%s in=%llu out=%llu dropped=%llu flipped=%llu inserted=%llu\n", d.name,
                 static_cast<unsigned long long>(d.counts.in),
                 static_cast<unsigned long long>(d.counts.out),
                 static_cast<unsigned long long>(d.counts.dropped),
                 static_cast<unsigned long long>(d.counts.flipped),
                 static_cast<unsigned long long>(d.counts.inserted));
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1, cutAfter = 0, bitRate = 0, timeLimit = 600;
    Direction ab, ba;
    ab.name = "a->b";
    ba.name = "b->a";
    std::string statsPath, links[2], aDevice;
    bool followHangup = false;
    int nLinks = 0;
    for (int i = 1; i < argc; ++i) {
        std::string o = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto set = [&](std::uint64_t Faults::*field, bool a, bool b) {
            std::uint64_t n = number(o.c_str(), v);
            if (a) ab.faults.*field = n;
            if (b) ba.faults.*field = n;
            ++i;
        };
        if (o == "--seed") seed = number("--seed", v), ++i;
        else if (o == "--cut-after") cutAfter = number("--cut-after", v), ++i;
        else if (o == "--bitrate") bitRate = number("--bitrate", v), ++i;
        else if (o == "--time-limit") timeLimit = number("--time-limit", v), ++i;
        else if (o == "--stats" && v) statsPath = v, ++i;
        else if (o == "--a-device" && v) aDevice = v, ++i;
        else if (o == "--follow-hangup") followHangup = true;
        else if (o == "--drop") set(&Faults::drop, true, true);
        else if (o == "--flip") set(&Faults::flip, true, true);
        else if (o == "--insert") set(&Faults::insert, true, true);
        else if (o == "--ab-drop") set(&Faults::drop, true, false);
        else if (o == "--ab-flip") set(&Faults::flip, true, false);
        else if (o == "--ab-insert") set(&Faults::insert, true, false);
        else if (o == "--ba-drop") set(&Faults::drop, false, true);
        else if (o == "--ba-flip") set(&Faults::flip, false, true);
        else if (o == "--ba-insert") set(&Faults::insert, false, true);
        else if (o.rfind("--", 0) != 0 && nLinks < 2) links[nLinks++] = o;
        else {
            std::fprintf(stderr, "linerelay: unknown option %s\n", o.c_str());
            return 2;
        }
    }
    if (nLinks != (aDevice.empty() ? 2 : 1)) {
        std::fprintf(stderr, "usage: linerelay [options] LINK_A LINK_B\n"
                             "       linerelay [options] --a-device PATH LINK_B\n");
        return 2;
    }
    if (!aDevice.empty()) links[1] = links[0], links[0].clear();
    ab.rng.seed(seed * 2 + 0);
    ba.rng.seed(seed * 2 + 1);

    int masterA, slaveA, masterB, slaveB;
    std::string nameA, nameB;
    if (!aDevice.empty()) {
        masterA = ::open(aDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        if (masterA < 0 || tcgetattr(masterA, &t) != 0) {
            std::perror(aDevice.c_str());
            return 1;
        }
        cfmakeraw(&t);
        tcsetattr(masterA, TCSANOW, &t);
        slaveA = -1;
        nameA = aDevice;
    } else if (!openPair(&masterA, &slaveA, &nameA)) {
        std::perror("linerelay: openpty");
        return 1;
    }
    if (!openPair(&masterB, &slaveB, &nameB)) {
        std::perror("linerelay: openpty");
        return 1;
    }
    ab.from = masterA, ab.to = masterB;
    ba.from = masterB, ba.to = masterA;
    for (int k = 0; k < 2; ++k) {
        if (links[k].empty()) continue;
        ::unlink(links[k].c_str());
        if (::symlink((k == 0 ? nameA : nameB).c_str(), links[k].c_str()) != 0) {
            std::perror("linerelay: symlink");
            return 1;
        }
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::printf("ready A=%s B=%s\n", nameA.c_str(), nameB.c_str());
    std::fflush(stdout);

    const auto byteTime = bitRate ? std::chrono::nanoseconds(10'000'000'000LL / bitRate)
                                  : std::chrono::nanoseconds(0);
    const auto deadline = Clock::now() + std::chrono::seconds(timeLimit);
    bool cut = false;
    bool hungUp = false;
    while (!stopRequested && !cut && !hungUp && Clock::now() < deadline) {
        Direction* dirs[2] = {&ab, &ba};
        pollfd fds[2] = {{masterA, 0, 0}, {masterB, 0, 0}};
        auto now = Clock::now();
        int waitMs = 100;
        for (Direction* d : dirs) {
            pollfd& from = d->from == masterA ? fds[0] : fds[1];
            pollfd& to = d->to == masterA ? fds[0] : fds[1];
            if (d->queue.size() < Direction::kQueueMax) from.events |= POLLIN;
            if (!d->queue.empty()) {
                if (bitRate && d->nextSlot > now) {
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d->nextSlot - now)
                                  .count();
                    waitMs = std::min<int>(waitMs, static_cast<int>(ms) + 1);
                } else {
                    to.events |= POLLOUT;
                }
            }
        }
        if (poll(fds, 2, waitMs) < 0 && errno != EINTR) break;
        now = Clock::now();
        for (Direction* d : dirs) {
            unsigned char buf[Direction::kQueueMax];
            std::size_t room = Direction::kQueueMax - d->queue.size();
            if (room > 0) {
                ssize_t n = ::read(d->from, buf, room);
                if (n > 0) d->take(buf, static_cast<std::size_t>(n));
                if (followHangup && d->from == masterB) {
                    // Our own hold on B's slave only bridges the time before
                    // its program opens it; after that, EIO is its hang-up.
                    if (n > 0 && slaveB >= 0) ::close(slaveB), slaveB = -1;
                    if (n < 0 && errno == EIO && slaveB < 0) hungUp = true;
                }
            }
            if (d->queue.empty()) continue;
            std::size_t allowed = d->queue.size();
            if (bitRate) {
                if (d->nextSlot < now - byteTime * 4) d->nextSlot = now;  // idle: no saved credit
                allowed = 0;
                while (allowed < d->queue.size() && d->nextSlot <= now) {
                    ++allowed;
                    d->nextSlot += byteTime;
                }
            }
            if (cutAfter) {
                std::uint64_t passed = ab.counts.out + ba.counts.out;
                allowed = std::min<std::uint64_t>(allowed, cutAfter - passed);
            }
            std::size_t k = 0;
            for (; k < allowed && k < sizeof buf; ++k) buf[k] = d->queue[k];
            ssize_t w = k ? ::write(d->to, buf, k) : 0;
            if (w > 0) {
                d->queue.erase(d->queue.begin(), d->queue.begin() + w);
                d->counts.out += static_cast<std::uint64_t>(w);
            }
            // Slots granted but not used are given back.
            if (bitRate && w < static_cast<ssize_t>(allowed))
                d->nextSlot -= byteTime * (allowed - static_cast<std::size_t>(w < 0 ? 0 : w));
            if (cutAfter && ab.counts.out + ba.counts.out >= cutAfter) cut = true;
        }
    }

    // Hang up: both sides now see a dead line.
    ::close(masterA);
    ::close(masterB);
    if (slaveA >= 0) ::close(slaveA);
    if (slaveB >= 0) ::close(slaveB);
    for (const std::string& link : links)
        if (!link.empty()) ::unlink(link.c_str());
    std::FILE* stats = statsPath.empty() ? stderr : std::fopen(statsPath.c_str(), "w");
    if (stats) {
        if (cut) std::fprintf(stats, "cut after %llu bytes\n", static_cast<unsigned long long>(cutAfter));
        printCounts(stats, ab);
        printCounts(stats, ba);
        if (stats != stderr) std::fclose(stats);
    }
    return 0;
}
