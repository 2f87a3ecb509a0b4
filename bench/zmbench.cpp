// SPDX-License-Identifier: MIT
// Benchmarks of the ZMODEM engine against lrzsz on pseudo-terminal lines.
//
//   zmbench throughput ZMDRIVE [--mib N] [--runs N] [--escape-free] [--dir DIR]
//       An unthrottled pseudo-terminal pair: sz into our receiver, our sender
//       into rz, and sz into rz in both placements on the pair, so each of our
//       directions has an lrzsz figure measured the same way in the same run.
//   zmbench line ZMDRIVE [--long] [--slow] [--only CASE] [--dir DIR]
//       A relay that paces bytes at a set bit rate (10 bits a byte) between
//       two pseudo-terminal pairs: 64 KiB at 9600 bit/s (and with --long
//       1 MiB at 115200 bit/s, with --slow 16 KiB at 2400 bit/s), each of
//       our directions and sz into rz;
//       --only keeps the cases whose name holds CASE ("zarno send", "rz"...).
//   zmbench files ZMDRIVE [--count N] [--present N] [--runs N] [--dir DIR]
//       N small files (default 200, 1 to 4 KiB) in one batch from sz, into our
//       receiver and into rz, each into a directory that already holds
//       --present other files.
//
// Every received file is compared byte for byte with the one sent; a case
// that moves wrong bytes is reported as failed and the program exits 1.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rig/child.h"
#include "rig/line.h"
#include "rig/pty.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double cpuSeconds(const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
           r.ru_stime.tv_usec / 1e6;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zmbench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// Random bytes; with escapeFree, none that either side's frame writer would
// escape (ZDLE, DLE, XON, XOFF and their high-bit twins, CR), each such byte
// having bit 0x20 flipped. That measures the cost of escaping by its absence.
void makeRandomFile(const std::string& path, size_t size, std::uint64_t seed,
                    bool escapeFree = false) {
    std::mt19937_64 rng(seed);
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; i += 8) {
        std::uint64_t v = rng();
        for (size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = (v >> (8 * j)) & 0xFF;
    }
    if (escapeFree) {
        for (auto& b : data) {
            switch (b & 0x7F) {
                case 0x0D: case 0x10: case 0x11: case 0x13: case 0x18: b ^= 0x20; break;
                default: break;
            }
        }
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    if (!out) die("writing " + path);
}

bool sameFile(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> da((std::istreambuf_iterator<char>(fa)), {});
    std::vector<char> db((std::istreambuf_iterator<char>(fb)), {});
    return da == db;
}

void makeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + path);
}

// A pseudo-terminal pair in raw mode, reporting the given speed to whoever
// asks (lrzsz chooses its block size from it). The benchmark keeps both ends
// open for the whole case, so neither side sees a hang-up before the peers
// are done.
using Pty = rig::Pty;

void openPair(Pty& p, speed_t speed) {
    std::string error;
    if (!p.open(&error)) die(error);
    termios t{};
    tcgetattr(p.slave, &t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(p.slave, TCSANOW, &t);
}

void closePair(Pty& p) { p.close(); }

struct Child {
    std::string label;
    pid_t pid = -1;
    int status = 0;
    rusage usage{};
    bool done = false;
    bool lingered = false;  // ended by us after its peer had finished
    Clock::time_point ended{};
};

// Starts argv in dir with the line (or /dev/null) as standard input and
// output; standard error and, when the line is not stdout, standard output
// go to the log file.
// The line is the child's standard input and output: the descriptor given,
// or the device of that name, which the child opens for itself.
Child spawn(const std::string& label, const std::vector<std::string>& argv,
            const std::string& dir, int lineFd, const std::string& log,
            const std::string& linePath = {}) {
    rig::ChildSetup setup;
    setup.argv = argv;
    setup.cwd = dir;
    setup.ttyFd = lineFd;
    setup.ttyPath = linePath;
    if (lineFd >= 0 || !linePath.empty()) {
        setup.stderrLog = log;
    } else {
        setup.stdoutLog = log;
        setup.stderrToStdout = true;
    }
    std::string error;
    Child c;
    c.label = label;
    c.pid = rig::spawn(setup, &error).pid;
    if (c.pid < 0) die(error);
    return c;
}

// Collects any child that has ended; true when all have.
bool reap(std::vector<Child>& children) {
    bool all = true;
    for (auto& c : children) {
        if (c.done) continue;
        pid_t r = wait4(c.pid, &c.status, WNOHANG, &c.usage);
        if (r == c.pid) {
            c.done = true;
            c.ended = Clock::now();
        } else {
            all = false;
        }
    }
    return all;
}

void killRemaining(std::vector<Child>& children) {
    for (auto& c : children) {
        if (c.done) continue;
        kill(c.pid, SIGKILL);
        wait4(c.pid, &c.status, 0, &c.usage);
        c.done = true;
        c.ended = Clock::now();
        c.status = -1;
    }
}

bool exitedCleanly(const Child& c) {
    return c.status >= 0 && WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
}

// rz, once it has sent its ZFIN, may wait up to half a minute for the "OO"
// that sz has already sent (it takes a late CR, LF or XON for something
// else): the file is complete by then, so a receiver still running a while
// after its sender has ended is ended by us and judged by the file alone.
constexpr double kLingerSeconds = 3.0;

// Every case of a comparison starts after the machine has been idle this
// long, and the two of a pair take turns at going first (ours first in odd
// runs, the twin in even ones): a case that came right after a busy one, or
// after a lingering receiver's idle wait, would otherwise carry its place
// in the order into the ratio.
constexpr auto kSettle = std::chrono::seconds(1);

// The case to run at place `at` of a run, for cases that come in pairs
// (ours, then its twin).
int inTurn(int run, int at) { return run % 2 == 0 ? at ^ 1 : at; }

void endLingering(Child& receiver, const Child& sender) {
    if (receiver.done || receiver.lingered || !sender.done) return;
    if (std::chrono::duration<double>(Clock::now() - sender.ended).count() < kLingerSeconds) return;
    kill(receiver.pid, SIGTERM);
    receiver.lingered = true;
}

bool receiverOk(const Child& c) { return exitedCleanly(c) || c.lingered; }

// lrzsz's peers keep quiet, unless ZMBENCH_VERBOSE is set: then they write
// what they see into their logs.
const char* lrzszQuiet() { return std::getenv("ZMBENCH_VERBOSE") ? "-vv" : "-q"; }

// The four programs a case runs, each on the line it is given. The lrzsz
// peers: sz reads the file from its directory, rz writes into the current
// one. Our driver opens the line by the name that replaces @LINE.
struct Commands {
    std::vector<std::string> sz, rz, ourSend, ourReceive;
};
Commands commandsFor(const std::string& zmdrive, const std::string& file) {
    return {{"sz", lrzszQuiet(), "-b", file},
            {"rz", lrzszQuiet(), "-b", "-y"},
            {zmdrive, "@LINE", "send", file},
            {zmdrive, "@LINE", "receive"}};
}

// ---------------------------------------------------------------- throughput

// Minimum, median and maximum of some figures.
void stats(const std::vector<double>& v, double& lo, double& med, double& hi) {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    lo = s.front();
    hi = s.back();
    med = s[s.size() / 2];
}

struct Measure {
    bool ok = false;
    double seconds = 0;          // until both peers have ended
    double senderSeconds = 0;    // until the sender ended
    double receiverSeconds = 0;  // until the receiver ended
    double cpuSender = 0;
    double cpuReceiver = 0;
    bool receiverLingered = false;
};

// One transfer of file (a name inside srcDir) into a fresh dstDir. The
// sender and receiver argument lists get the line as their standard input
// and output when lineOnStdio says so; our driver is handed the slave's name.
struct Role {
    std::string label;
    std::vector<std::string> argv;
    bool onMaster;  // the peer sits on the master end (stdio), else the slave
    bool usesStdio;
};

Measure transfer(const Role& sender, const Role& receiver, const std::string& srcDir,
                 const std::string& dstDir, const std::vector<std::string>& files,
                 const std::string& logBase, double limitSeconds, speed_t speed) {
    Measure m;
    Pty pty;
    openPair(pty, speed);
    // A peer on the slave opens it by name, as our driver does; one on the
    // master has only the descriptor.
    auto lineFor = [&](const Role& r) {
        if (!r.usesStdio || !r.onMaster) return -1;
        return pty.master;
    };
    auto pathFor = [&](const Role& r) {
        return r.usesStdio && !r.onMaster ? pty.slaveName : std::string();
    };
    auto expand = [&](std::vector<std::string> argv) {
        for (auto& a : argv)
            if (a == "@LINE") a = pty.slaveName;
        return argv;
    };
    auto t0 = Clock::now();
    std::vector<Child> kids;
    kids.push_back(spawn(receiver.label, expand(receiver.argv), dstDir, lineFor(receiver),
                         logBase + "." + receiver.label + ".log", pathFor(receiver)));
    kids.push_back(spawn(sender.label, expand(sender.argv), srcDir, lineFor(sender),
                         logBase + "." + sender.label + ".log", pathFor(sender)));
    while (!reap(kids)) {
        if (secondsSince(t0) > limitSeconds) {
            std::fprintf(stderr, "zmbench: %s -> %s timed out\n", sender.label.c_str(),
                         receiver.label.c_str());
            killRemaining(kids);
            break;
        }
        endLingering(kids[0], kids[1]);
        usleep(1000);
    }
    m.seconds = secondsSince(t0);
    m.senderSeconds = std::chrono::duration<double>(kids[1].ended - t0).count();
    m.receiverSeconds = std::chrono::duration<double>(kids[0].ended - t0).count();
    closePair(pty);
    m.cpuReceiver = cpuSeconds(kids[0].usage);
    m.cpuSender = cpuSeconds(kids[1].usage);
    m.receiverLingered = kids[0].lingered;
    bool clean = receiverOk(kids[0]) && exitedCleanly(kids[1]);
    bool same = true;
    for (const auto& file : files) same = same && sameFile(srcDir + "/" + file, dstDir + "/" + file);
    if (!clean) std::fprintf(stderr, "zmbench: %s -> %s: a peer failed (see %s.*.log)\n",
                             sender.label.c_str(), receiver.label.c_str(), logBase.c_str());
    if (!same) std::fprintf(stderr, "zmbench: %s -> %s: received file differs\n",
                            sender.label.c_str(), receiver.label.c_str());
    m.ok = clean && same;
    return m;
}

// The pseudo-terminal's own limit, as a ceiling for the figures: a child
// writes `mib` MiB in 1 KiB writes into one end, as sz does, and we read the
// other end, non-blocking, as fast as it gives. Master to slave is the way
// of our receiver's data, slave to master our sender's. MiB/s.
double rawPtyMiBs(int mib, bool masterToSlave) {
    Pty pty;
    openPair(pty, B38400);
    const int writeEnd = masterToSlave ? pty.master : pty.slave;
    const int readEnd = masterToSlave ? pty.slave : pty.master;
    fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    const long long total = static_cast<long long>(mib) << 20;
    const auto t0 = Clock::now();
    const pid_t writer = fork();
    if (writer < 0) die("fork");
    if (writer == 0) {
        char block[1024];
        std::memset(block, 'x', sizeof block);
        for (long long sent = 0; sent < total;) {
            const ssize_t w = ::write(writeEnd, block, sizeof block);
            if (w > 0) sent += w;
            else if (errno != EINTR) _exit(1);
        }
        _exit(0);
    }
    char buffer[65536];
    long long got = 0;
    while (got < total && secondsSince(t0) < 60) {
        const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n > 0) {
            got += n;
            continue;
        }
        pollfd p{readEnd, POLLIN, 0};
        poll(&p, 1, 100);
    }
    const double seconds = secondsSince(t0);
    waitpid(writer, nullptr, 0);
    closePair(pty);
    return got >= total ? mib / seconds : 0;
}

int runThroughput(const std::string& zmdrive, const std::string& work, int mib, int runs,
                  bool escapeFree) {
    const size_t size = size_t(mib) << 20;
    const std::string file = "random.bin";
    const std::string src = work + "/src";
    makeDir(work);
    makeDir(src);
    std::printf("throughput: %d MiB random file%s on an unthrottled pseudo-terminal pair, %d runs\n",
                mib, escapeFree ? " with no byte that needs escaping" : "", runs);
    std::printf("MiB/s counts until the sender has ended (it ends once the receiver has\n"
                "confirmed the file and the batch); rcv s and s show when the receiver and\n"
                "both had ended. CPU = user+sys of the process named, seconds per MiB.\n"
                "Each case starts after 1 s idle; ours and its twin take turns at going\n"
                "first (ours in odd runs)\n\n");
    std::printf("the pair's own limit, 1 KiB writes into a non-blocking reader: %.1f MiB/s\n"
                "master to slave (receiving), %.1f MiB/s slave to master (sending)\n\n",
                rawPtyMiBs(mib, true), rawPtyMiBs(mib, false));
    std::printf("%-4s %-34s %8s %8s %8s %8s %9s %9s  %s\n", "run", "case", "snd s", "rcv s", "s",
                "MiB/s", "cpu snd",
                "cpu rcv", "ok");

    const auto& [sz, rz, ourSend, ourReceive] = commandsFor(zmdrive, file);

    struct Case {
        const char* name;
        Role sender, receiver;
    };
    // Our driver always sits on the slave; the lrzsz peer it talks to sits on
    // the master. Each of our cases has its lrzsz twin with the same
    // placement of sender and receiver.
    const Case cases[4] = {
        {"sz(master) -> zarno receive(slave)", {"sz", sz, true, true},
         {"zarno", ourReceive, false, false}},
        {"sz(master) -> rz(slave)", {"sz", sz, true, true}, {"rz", rz, false, true}},
        {"zarno send(slave) -> rz(master)", {"zarno", ourSend, false, false},
         {"rz", rz, true, true}},
        {"sz(slave) -> rz(master)", {"sz", sz, false, true}, {"rz", rz, true, true}},
    };
    std::vector<Measure> all[4];
    bool allOk = true;
    std::random_device rd;
    for (int run = 1; run <= runs; ++run) {
        std::uint64_t seed = (std::uint64_t(rd()) << 32) | rd();
        makeRandomFile(src + "/" + file, size, seed, escapeFree);
        for (int at = 0; at < 4; ++at) {
            const int i = inTurn(run, at);
            std::this_thread::sleep_for(kSettle);
            std::string dst = work + "/dst-" + std::to_string(run) + "-" + std::to_string(i);
            makeDir(dst);
            unlink((dst + "/" + file).c_str());
            Measure m = transfer(cases[i].sender, cases[i].receiver, src, dst, {file},
                                 work + "/run" + std::to_string(run) + "-case" + std::to_string(i),
                                 120.0 + mib * 10.0, B38400);
            all[i].push_back(m);
            allOk = allOk && m.ok;
            std::printf("%-4d %-34s %8.2f %8.2f %8.2f %8.2f %9.4f %9.4f  %s\n", run, cases[i].name,
                        m.senderSeconds, m.receiverSeconds, m.seconds,
                        mib / m.senderSeconds, m.cpuSender / mib, m.cpuReceiver / mib,
                        m.ok ? (m.receiverLingered ? "yes (receiver lingered)" : "yes") : "FAILED");
            std::fflush(stdout);
            unlink((dst + "/" + file).c_str());
            rmdir(dst.c_str());
        }
    }

    std::printf("\nsummary over %d runs: median [min .. max]\n", runs);
    for (int i = 0; i < 4; ++i) {
        std::vector<double> tp, cs, cr;
        for (auto& m : all[i]) {
            tp.push_back(mib / m.senderSeconds);
            cs.push_back(m.cpuSender / mib);
            cr.push_back(m.cpuReceiver / mib);
        }
        double a, b, c, d, e, f, g, h, k;
        stats(tp, a, b, c);
        stats(cs, d, e, f);
        stats(cr, g, h, k);
        std::printf("  %-34s %7.2f MiB/s [%.2f .. %.2f]  cpu snd %.4f [%.4f .. %.4f]"
                    "  cpu rcv %.4f [%.4f .. %.4f] s/MiB\n",
                    cases[i].name, b, a, c, e, d, f, h, g, k);
    }
    // Ratios per run against the lrzsz twin of the same run.
    std::vector<double> recvTp, recvCpu, sendTp, sendCpu;
    for (int r = 0; r < runs; ++r) {
        recvTp.push_back(all[1][r].senderSeconds / all[0][r].senderSeconds);
        recvCpu.push_back(all[0][r].cpuReceiver / all[1][r].cpuReceiver);
        sendTp.push_back(all[3][r].senderSeconds / all[2][r].senderSeconds);
        sendCpu.push_back(all[2][r].cpuSender / all[3][r].cpuSender);
    }
    double lo, med, hi;
    std::printf("\nratios ours/lrzsz, per run against the same run's lrzsz twin:\n");
    stats(recvTp, lo, med, hi);
    std::printf("  receiving (sz -> zarno vs sz -> rz): throughput %.2f [%.2f .. %.2f]", med, lo, hi);
    stats(recvCpu, lo, med, hi);
    std::printf(", cpu per MiB %.2f [%.2f .. %.2f]\n", med, lo, hi);
    stats(sendTp, lo, med, hi);
    std::printf("  sending   (zarno -> rz vs sz -> rz): throughput %.2f [%.2f .. %.2f]", med, lo, hi);
    stats(sendCpu, lo, med, hi);
    std::printf(", cpu per MiB %.2f [%.2f .. %.2f]\n", med, lo, hi);
    std::printf("\nthe pair's own limit again: %.1f MiB/s receiving, %.1f MiB/s sending\n",
                rawPtyMiBs(mib, true), rawPtyMiBs(mib, false));
    if (!allOk) std::printf("\nSOME CASES FAILED: their figures mean nothing\n");
    return allOk ? 0 : 1;
}

// ---------------------------------------------------------------- small files

// Many small files in one batch, into a directory that already holds
// `present` other files, as an inbound directory does: the cost of a file
// beyond its bytes (creating, naming, closing it), and whether it grows with
// the directory. sz sends them all at once to our receiver and to rz, in
// turn within each run, on a fresh unthrottled pair each time.
int runFiles(const std::string& zmdrive, const std::string& work, int count, int present,
             int runs) {
    const std::string src = work + "/src";
    makeDir(work);
    makeDir(src);
    std::vector<std::string> names;
    std::mt19937_64 rng(20261226);
    long long bytes = 0;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "F%04d.PKT", i);
        names.push_back(name);
        const size_t size = 1024 + rng() % (3 * 1024 + 1);
        bytes += static_cast<long long>(size);
        makeRandomFile(src + "/" + name, size, rng());
    }
    std::printf("small files: %d files of 1 to 4 KiB (%lld bytes) in one batch, into a directory\n"
                "holding %d other files, %d runs. s: until the sender ended; CPU: user+sys of\n"
                "the receiver, milliseconds a file. Each case starts after 1 s idle; ours\n"
                "and rz take turns at going first (ours in odd runs)\n\n",
                count, bytes, present, runs);
    std::printf("%-4s %-34s %8s %9s %9s  %s\n", "run", "case", "s", "files/s", "cpu ms/f", "ok");

    std::vector<std::string> sz = {"sz", lrzszQuiet(), "-b"};
    sz.insert(sz.end(), names.begin(), names.end());
    const Commands commands = commandsFor(zmdrive, names[0]);
    const auto& rz = commands.rz;
    const auto& ourReceive = commands.ourReceive;
    struct Case {
        const char* name;
        Role sender, receiver;
    };
    const Case cases[2] = {
        {"sz(master) -> zarno receive(slave)", {"sz", sz, true, true},
         {"zarno", ourReceive, false, false}},
        {"sz(master) -> rz(slave)", {"sz", sz, true, true}, {"rz", rz, false, true}},
    };
    std::vector<Measure> all[2];
    bool allOk = true;
    for (int run = 1; run <= runs; ++run) {
        for (int at = 0; at < 2; ++at) {
            const int i = inTurn(run, at);
            // A directory of its own, filled before the clock starts.
            const std::string dst = work + "/dst-" + std::to_string(run) + "-" + std::to_string(i);
            makeDir(dst);
            for (int k = 0; k < present; ++k) {
                char name[32];
                std::snprintf(name, sizeof name, "/%08X.PKT", k);
                std::ofstream(dst + name) << "present";
            }
            std::this_thread::sleep_for(kSettle);
            Measure m = transfer(cases[i].sender, cases[i].receiver, src, dst, names,
                                 work + "/run" + std::to_string(run) + "-case" + std::to_string(i),
                                 120.0 + count, B38400);
            all[i].push_back(m);
            allOk = allOk && m.ok;
            std::printf("%-4d %-34s %8.2f %9.1f %9.3f  %s\n", run, cases[i].name, m.senderSeconds,
                        count / m.senderSeconds, 1000.0 * m.cpuReceiver / count,
                        m.ok ? (m.receiverLingered ? "yes (receiver lingered)" : "yes") : "FAILED");
            std::fflush(stdout);
            std::error_code ec;
            std::filesystem::remove_all(dst, ec);
        }
    }
    std::printf("\nsummary over %d runs: median [min .. max]\n", runs);
    for (int i = 0; i < 2; ++i) {
        std::vector<double> rate, cpu;
        for (auto& m : all[i]) {
            rate.push_back(count / m.senderSeconds);
            cpu.push_back(1000.0 * m.cpuReceiver / count);
        }
        double a, b, d, e, f, g;
        stats(rate, a, b, d);
        stats(cpu, e, f, g);
        std::printf("  %-34s %7.1f files/s [%.1f .. %.1f]  cpu %.3f [%.3f .. %.3f] ms a file\n",
                    cases[i].name, b, a, d, f, e, g);
    }
    std::vector<double> tp, cpu;
    for (int r = 0; r < runs; ++r) {
        tp.push_back(all[1][r].senderSeconds / all[0][r].senderSeconds);
        cpu.push_back(all[0][r].cpuReceiver / all[1][r].cpuReceiver);
    }
    double lo, med, hi;
    stats(tp, lo, med, hi);
    std::printf("\nratios ours/lrzsz, per run against the same run's rz:\n"
                "  receiving (sz -> zarno vs sz -> rz): throughput %.2f [%.2f .. %.2f]", med, lo, hi);
    stats(cpu, lo, med, hi);
    std::printf(", cpu per file %.2f [%.2f .. %.2f]\n", med, lo, hi);
    if (!allOk) std::printf("\nSOME CASES FAILED: their figures mean nothing\n");
    return allOk ? 0 : 1;
}

// ---------------------------------------------------------------- paced line

// The line between the two pairs is rig's: one byte every 10 bit times in
// each direction, delivered when its last bit would have arrived, with a
// modem-sized queue each way.
constexpr size_t kRelayQueue = 2048;

struct LineResult {
    bool ok = false;
    double seconds = 0;
    unsigned long long fileWay = 0;
    unsigned long long backWay = 0;
};

LineResult pacedTransfer(const std::vector<std::string>& senderArgv,
                         const std::vector<std::string>& receiverArgv, bool senderStdio,
                         bool receiverStdio, const std::string& srcDir, const std::string& dstDir,
                         const std::string& file, const std::string& logBase, long rate,
                         speed_t speed, double limitSeconds) {
    LineResult res;
    Pty a, b;  // the sender's pair and the receiver's
    openPair(a, speed);
    openPair(b, speed);
    for (int fd : {a.master, b.master}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto expand = [](std::vector<std::string> argv, const std::string& line) {
        for (auto& x : argv)
            if (x == "@LINE") x = line;
        return argv;
    };
    auto t0 = Clock::now();
    std::vector<Child> kids;
    kids.push_back(spawn("receiver", expand(receiverArgv, b.slaveName + ":" + std::to_string(rate)),
                         dstDir, receiverStdio ? b.slave : -1, logBase + ".receiver.log"));
    kids.push_back(spawn("sender", expand(senderArgv, a.slaveName + ":" + std::to_string(rate)),
                         srcDir, senderStdio ? a.slave : -1, logBase + ".sender.log"));
    rig::LineDirection dirs[2] = {{a.master, b.master, rate, {}, 1, kRelayQueue},
                                  {b.master, a.master, rate, {}, 1, kRelayQueue}};
    bool timedOut = false;
    while (!reap(kids)) {
        if (secondsSince(t0) > limitSeconds) {
            timedOut = true;
            killRemaining(kids);
            break;
        }
        endLingering(kids[0], kids[1]);
        auto now = Clock::now();
        for (auto& d : dirs) {
            while (d.roomToTake() && d.take(now) > 0) {
            }
            d.deliver(now);
        }
        // Sleep until the next byte is due or something arrives, 5 ms at most.
        int waitMs = 5;
        for (auto& d : dirs)
            if (auto due = d.nextDue())
                waitMs = std::min<int>(waitMs, static_cast<int>(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now())
                           .count())));
        pollfd pfd[2];
        int np = 0;
        for (auto& d : dirs)
            if (d.roomToTake()) pfd[np++] = {d.from(), POLLIN, 0};
        if (waitMs > 0) poll(pfd, np, waitMs);
    }
    res.seconds = std::chrono::duration<double>(kids[1].ended - t0).count();
    res.fileWay = dirs[0].counts().out;
    res.backWay = dirs[1].counts().out;
    closePair(a);
    closePair(b);
    bool clean = !timedOut && receiverOk(kids[0]) && exitedCleanly(kids[1]);
    bool same = sameFile(srcDir + "/" + file, dstDir + "/" + file);
    if (timedOut) std::fprintf(stderr, "zmbench: %s timed out\n", logBase.c_str());
    if (!clean) std::fprintf(stderr, "zmbench: %s: a peer failed (see its logs)\n", logBase.c_str());
    if (!same) std::fprintf(stderr, "zmbench: %s: received file differs\n", logBase.c_str());
    res.ok = clean && same;
    return res;
}

int runLine(const std::string& zmdrive, const std::string& work, bool withLong, bool withSlow,
            const std::string& only) {
    makeDir(work);
    struct Setting {
        const char* name;
        size_t size;
        long rate;
        speed_t speed;
    };
    std::vector<Setting> settings = {{"64 KiB at 9600 bit/s", 64 << 10, 9600, B9600}};
    if (withLong) settings.push_back({"1 MiB at 115200 bit/s", 1 << 20, 115200, B115200});
    if (withSlow) settings.push_back({"16 KiB at 2400 bit/s", 16 << 10, 2400, B2400});

    const std::string file = "random.bin";
    const auto& [sz, rz, ourSend, ourReceive] = commandsFor(zmdrive, file);
    struct Case {
        const char* name;
        const std::vector<std::string>* sender;
        const std::vector<std::string>* receiver;
        bool senderStdio, receiverStdio;
    };
    const Case cases[3] = {
        {"sz -> zarno receive", &sz, &ourReceive, true, false},
        {"zarno send -> rz", &ourSend, &rz, false, true},
        {"sz -> rz", &sz, &rz, true, true},
    };

    // The cases of a setting run at once, each on its own lines and in its
    // own process: the line's pace, not the CPU, sets their time. Settings
    // run one after the other.
    struct Job {
        std::string setting, name;
        size_t size;
        long rate;
        pid_t pid;
        std::string resultPath;
    };
    std::vector<Job> jobs;
    std::random_device rd;
    int index = 0;
    for (const auto& st : settings) {
        std::string src = work + "/src-" + std::to_string(st.rate);
        makeDir(src);
        makeRandomFile(src + "/" + file, st.size, (std::uint64_t(rd()) << 32) | rd());
        for (const auto& c : cases) {
            if (!only.empty() && std::strstr(c.name, only.c_str()) == nullptr) continue;
            std::string dst = work + "/dst-" + std::to_string(index);
            makeDir(dst);
            unlink((dst + "/" + file).c_str());
            std::string resultPath = work + "/result-" + std::to_string(index);
            std::string logBase = work + "/line" + std::to_string(index);
            double ideal = double(st.size) * 10.0 / double(st.rate);
            pid_t pid = fork();
            if (pid < 0) die("fork");
            if (pid == 0) {
                LineResult r = pacedTransfer(*c.sender, *c.receiver, c.senderStdio,
                                             c.receiverStdio, src, dst, file, logBase, st.rate,
                                             st.speed, ideal * 2 + 60);
                FILE* f = std::fopen(resultPath.c_str(), "w");
                if (f) {
                    std::fprintf(f, "%d %.3f %llu %llu\n", r.ok ? 1 : 0, r.seconds, r.fileWay,
                                 r.backWay);
                    std::fclose(f);
                }
                std::fflush(nullptr);
                _exit(0);
            }
            jobs.push_back({st.name, c.name, st.size, st.rate, pid, resultPath});
            ++index;
        }
        for (auto& j : jobs) waitpid(j.pid, nullptr, 0);
    }
    std::printf("paced line: 10 bits a byte; file bytes per line byte carried, and the line's\n"
                "ideal time (size * 10 / rate) against the elapsed time until the sender\n"
                "ended; the cases of a setting run at once, each on its own lines\n\n");
    std::fflush(stdout);

    bool allOk = true;
    std::printf("%-22s %-20s %10s %10s %9s %9s %8s %8s %8s  %s\n", "line", "case", "file way",
                "back way", "eff file", "eff both", "elapsed", "ideal", "time eff", "ok");
    for (auto& j : jobs) {
        int ok = 0;
        double seconds = 0;
        unsigned long long fileWay = 0, backWay = 0;
        FILE* f = std::fopen(j.resultPath.c_str(), "r");
        if (!f || std::fscanf(f, "%d %lf %llu %llu", &ok, &seconds, &fileWay, &backWay) != 4)
            ok = 0;
        if (f) std::fclose(f);
        allOk = allOk && ok;
        double ideal = double(j.size) * 10.0 / double(j.rate);
        std::printf("%-22s %-20s %10llu %10llu %8.2f%% %8.2f%% %7.1fs %7.1fs %7.2f%%  %s\n",
                    j.setting.c_str(), j.name.c_str(), fileWay, backWay,
                    fileWay ? 100.0 * double(j.size) / double(fileWay) : 0.0,
                    fileWay ? 100.0 * double(j.size) / double(fileWay + backWay) : 0.0, seconds,
                    ideal, seconds > 0 ? 100.0 * ideal / seconds : 0.0, ok ? "yes" : "FAILED");
    }
    if (!allOk) std::printf("\nSOME CASES FAILED: their figures mean nothing\n");
    return allOk ? 0 : 1;
}

void usage() {
    std::fprintf(stderr,
                 "usage: zmbench throughput ZMDRIVE [--mib N] [--runs N] [--escape-free] [--dir DIR]\n"
                 "       zmbench line ZMDRIVE [--long] [--slow] [--only CASE] [--dir DIR]\n"
                 "       zmbench files ZMDRIVE [--count N] [--present N] [--runs N] [--dir DIR]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) usage();
    std::string mode = argv[1];
    std::string zmdrive = argv[2];
    if (zmdrive.find('/') != std::string::npos && zmdrive[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) zmdrive = std::string(cwd) + "/" + zmdrive;
    }
    int mib = 20, runs = 5, count = 200, present = 0;
    bool withLong = false, withSlow = false, escapeFree = false;
    std::string dir, only;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mib" && i + 1 < argc) {
            mib = std::atoi(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--count" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (a == "--present" && i + 1 < argc) {
            present = std::atoi(argv[++i]);
        } else if (a == "--long") {
            withLong = true;
        } else if (a == "--slow") {
            withSlow = true;
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--escape-free") {
            escapeFree = true;
        } else {
            usage();
        }
    }
    if (mib < 1 || runs < 1 || count < 1 || count > 9999 || present < 0) usage();
    if (dir.empty()) {
        char templ[] = "/tmp/zmbench.XXXXXX";
        if (!mkdtemp(templ)) die("mkdtemp");
        dir = templ;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("work directory %s\n", dir.c_str());
    if (mode == "throughput") return runThroughput(zmdrive, dir, mib, runs, escapeFree);
    if (mode == "line") return runLine(zmdrive, dir, withLong, withSlow, only);
    if (mode == "files") return runFiles(zmdrive, dir, count, present, runs);
    usage();
}
