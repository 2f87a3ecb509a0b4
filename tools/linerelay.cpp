// SPDX-License-Identifier: MIT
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
// The options are in kHelp below (linerelay --help).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rig/line.h"
#include "rig/pty.h"

namespace {

using Clock = std::chrono::steady_clock;

// The handler only sets this flag, since little else may be done in signal context; the main loop
// reads it and does the tidying up.
volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

// A raw pair whose descriptors the relay owns from here on.
bool openPair(int* master, int* slave, std::string* name) {
    rig::Pty p;
    std::string error;
    if (!p.open(&error)) return false;
    // The main loop tries its reads and writes without asking which descriptor poll reported, so a
    // blocking master would stall both directions.
    rig::setNonBlocking(p.master);
    *master = p.master;
    *slave = p.slave;
    *name = p.slaveName;
    // Pty's destructor closes whatever it still holds, so -1 hands both descriptors over to the
    // caller; without it they would be closed on return.
    p.master = p.slave = -1;
    return true;
}

// Trailing characters such as the k in 10k, a value too large for strtoull and a missing value
// (null) each end the program with status 2. errno is cleared first because strtoull does not
// reset it, and an old error would look like an overflow.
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

void printCounts(std::FILE* out, const char* name, const rig::LineCounts& c) {
    std::fprintf(out, "%s in=%llu out=%llu dropped=%llu flipped=%llu inserted=%llu\n", name,
                 static_cast<unsigned long long>(c.in), static_cast<unsigned long long>(c.out),
                 static_cast<unsigned long long>(c.dropped),
                 static_cast<unsigned long long>(c.flipped),
                 static_cast<unsigned long long>(c.inserted));
}

}  // namespace

const char kHelp[] =
    "usage: linerelay [options] LINK_A LINK_B\n"
    "       linerelay [options] --a-device PATH LINK_B\n"
    "A serial line with faults between two pseudo-terminals; LINK_A and LINK_B\n"
    "become symbolic links to the slaves of sides A and B.\n"
    "Options (N counts bytes; a rate of 0 means never):\n"
    "  --seed N            seed of the fault generator (default 1)\n"
    "  --drop N            drop 1 byte in N, both directions\n"
    "  --flip N            flip one bit of 1 byte in N, both directions\n"
    "  --insert N          insert a random byte before 1 byte in N, both directions\n"
    "  --ab-drop N, --ab-flip N, --ab-insert N, --ba-drop N, ... one direction only\n"
    "  --cut-after N       hang up both sides once N bytes have passed in all\n"
    "  --bitrate N         pace each direction at N bit/s, 10 bits a byte\n"
    "  --time-limit S      stop after S seconds (default 600)\n"
    "  --stats FILE        write the counts to FILE at the end\n"
    "  --a-device PATH     side A is this existing terminal (say, the line of the\n"
    "                      simulated called system) instead of a new pair; then\n"
    "                      only LINK_B is given\n"
    "  --follow-hangup     once side B has been heard, its closing the line ends\n"
    "                      the relay, which hangs up side A in turn\n"
    "  -h, --help          show this text\n";

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
    std::uint64_t seed = 1, cutAfter = 0, bitRate = 0, timeLimit = 600;
    rig::Faults abFaults, baFaults;
    std::string statsPath, links[2], aDevice;
    bool followHangup = false;
    int nLinks = 0;
    for (int i = 1; i < argc; ++i) {
        std::string o = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Stores one rate for either or both directions, through a pointer to the Faults member,
        // and steps i past the value. --ab-drop 50 sets abFaults.drop to 50 and leaves baFaults
        // alone.
        auto set = [&](std::uint64_t rig::Faults::*field, bool a, bool b) {
            std::uint64_t n = number(o.c_str(), v);
            if (a) abFaults.*field = n;
            if (b) baFaults.*field = n;
            ++i;
        };
        // The comma makes ++i part of the branch: the value is consumed along with its option, or
        // the next round would take it for a link name.
        if (o == "--seed") seed = number("--seed", v), ++i;
        else if (o == "--cut-after") cutAfter = number("--cut-after", v), ++i;
        else if (o == "--bitrate") bitRate = number("--bitrate", v), ++i;
        else if (o == "--time-limit") timeLimit = number("--time-limit", v), ++i;
        else if (o == "--stats" && v) statsPath = v, ++i;
        else if (o == "--a-device" && v) aDevice = v, ++i;
        else if (o == "--follow-hangup") followHangup = true;
        else if (o == "--drop") set(&rig::Faults::drop, true, true);
        else if (o == "--flip") set(&rig::Faults::flip, true, true);
        else if (o == "--insert") set(&rig::Faults::insert, true, true);
        else if (o == "--ab-drop") set(&rig::Faults::drop, true, false);
        else if (o == "--ab-flip") set(&rig::Faults::flip, true, false);
        else if (o == "--ab-insert") set(&rig::Faults::insert, true, false);
        else if (o == "--ba-drop") set(&rig::Faults::drop, false, true);
        else if (o == "--ba-flip") set(&rig::Faults::flip, false, true);
        else if (o == "--ba-insert") set(&rig::Faults::insert, false, true);
        else if (o.rfind("--", 0) != 0 && nLinks < 2) links[nLinks++] = o;
        else {
            std::fprintf(stderr, "linerelay: unknown option %s\n", o.c_str());
            return 2;
        }
    }
    if (nLinks != (aDevice.empty() ? 2 : 1)) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    // With a device for side A the one link belongs to side B, so it moves to slot 1; the empty
    // slot 0 is skipped when links are made and removed.
    if (!aDevice.empty()) links[1] = links[0], links[0].clear();

    int masterA, slaveA, masterB, slaveB;
    std::string nameA, nameB;
    if (!aDevice.empty()) {
        masterA = ::open(aDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        if (masterA < 0 || tcgetattr(masterA, &t) != 0) {
            std::perror(aDevice.c_str());
            return 1;
        }
        // Raw mode stops the terminal driver from echoing, translating or interpreting the bytes,
        // which would alter the line beyond the chosen faults.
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
    // What side A writes is read from masterA and written to masterB; ba is the reverse. Each
    // direction gets a generator seed of its own: seed 1 yields 2 and 3, seed 2 yields 4 and 5, so
    // neighbouring seeds share none.
    rig::LineDirection ab(masterA, masterB, static_cast<long>(bitRate), abFaults, seed * 2 + 0);
    rig::LineDirection ba(masterB, masterA, static_cast<long>(bitRate), baFaults, seed * 2 + 1);
    for (int k = 0; k < 2; ++k) {
        if (links[k].empty()) continue;
        ::unlink(links[k].c_str());
        if (::symlink((k == 0 ? nameA : nameB).c_str(), links[k].c_str()) != 0) {
            std::perror("linerelay: symlink");
            return 1;
        }
    }
    // The handlers go in before the ready line, so a parent that sends SIGTERM as soon as it reads
    // that line still gets the links removed and the counts printed.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::printf("ready A=%s B=%s\n", nameA.c_str(), nameB.c_str());
    std::fflush(stdout);

    const auto deadline = Clock::now() + std::chrono::seconds(timeLimit);
    bool cut = false;
    bool hungUp = false;
    // Counts the delivered bytes of both directions together: inserted bytes count towards the
    // cut, dropped ones do not.
    auto passed = [&] { return ab.counts().out + ba.counts().out; };
    while (!stopRequested && !cut && !hungUp && Clock::now() < deadline) {
        rig::LineDirection* dirs[2] = {&ab, &ba};
        pollfd fds[2] = {{masterA, 0, 0}, {masterB, 0, 0}};
        auto now = Clock::now();
        // The 100 ms cap bounds how late the stop flag and the deadline are noticed, as a signal
        // may land after the loop condition was tested but before poll begins.
        int waitMs = 100;
        for (rig::LineDirection* d : dirs) {
            // Each master is the source of one direction and the sink of the other, so both
            // directions add their events to the same entry.
            pollfd& from = d->from() == masterA ? fds[0] : fds[1];
            pollfd& to = d->to() == masterA ? fds[0] : fds[1];
            // Asking for POLLIN with a full queue would make poll return at once, over and over,
            // with nothing that take may read.
            if (d->roomToTake()) from.events |= POLLIN;
            if (d->deliverable()) to.events |= POLLOUT;
            if (auto due = d->nextDue()) {
                // The cast truncates, so 1 ms is added to avoid waking before the byte is due: 0.4
                // ms left becomes a wait of 1 ms, 2.7 ms becomes 3.
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now).count();
                waitMs = std::min<int>(waitMs, ms < 0 ? 0 : static_cast<int>(ms) + 1);
            } else if (d->holding()) {
                to.events |= POLLOUT;
            }
        }
        if (poll(fds, 2, waitMs) < 0 && errno != EINTR) break;
        // The clock is read again because poll may have slept; pacing against the old time would
        // hold back bytes that fell due meanwhile.
        now = Clock::now();
        for (rig::LineDirection* d : dirs) {
            ssize_t n = d->take(now);
            if (followHangup && d->from() == masterB) {
                // Our own hold on B's slave only bridges the time before its
                // program opens it; after that, EIO is its hang-up.
                if (n > 0 && slaveB >= 0) ::close(slaveB), slaveB = -1;
                if (n < 0 && errno == EIO && slaveB < 0) hungUp = true;
            }
            // The limit is what remains before the cut: with --cut-after 100 and 97 delivered, at
            // most 3 more go out. Once the first direction reaches the cut, the second gets a
            // limit of 0 and writes nothing.
            d->deliver(now, cutAfter ? cutAfter - passed() : UINT64_MAX);
            if (cutAfter && passed() >= cutAfter) cut = true;
        }
    }

    // Hang up: both sides now see a dead line.
    ::close(masterA);
    ::close(masterB);
    if (slaveA >= 0) ::close(slaveA);
    if (slaveB >= 0) ::close(slaveB);
    for (const std::string& link : links)
        if (!link.empty()) ::unlink(link.c_str());
    // Without --stats the counts go to stderr, which is not ours to close, hence the check before
    // fclose.
    std::FILE* stats = statsPath.empty() ? stderr : std::fopen(statsPath.c_str(), "w");
    if (stats) {
        if (cut) std::fprintf(stats, "cut after %llu bytes\n", static_cast<unsigned long long>(cutAfter));
        printCounts(stats, "a->b", ab.counts());
        printCounts(stats, "b->a", ba.counts());
        if (stats != stderr) std::fclose(stats);
    }
    return 0;
}
