// SPDX-License-Identifier: MIT
// A file over binkp on loopback, from Debian's binkd serving a file request,
// received three ways in every run:
//   reference  binkd's own client (a second binkd polling the first);
//   control    the same again, a binkd of its own: binkd against itself,
//              whose ratio to the reference shows the bench's own scatter;
//   zarno      the program given with --zarno, calling binkp:127.0.0.1:PORT.
//   binkpbench [--zarno "PATH [ARG...]"] [--runs N] [--mib N | --bytes N]
//   binkpbench --binkd-as-zarno binkp:HOST:PORT
// The second form stands in for zarno with binkd's own client (it reads the
// same dialogue and leaves what it got in the current directory), so that
// --zarno "binkpbench --binkd-as-zarno" shows what the zarno slot itself
// adds: binkd against itself in that slot.
// Each case is the caller's whole process: wall time from its start to its
// end, and its user+sys CPU (binkd's, with the session it forks). Every file
// received is compared byte for byte with the one served. Cases take turns at
// going first, each after a second of idle; the ratios are taken per run
// against that run's reference.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rig/binkd.h"
#include "rig/child.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kName = "RANDOM.BIN";

struct Figures {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    std::string note;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(s.data(), static_cast<std::streamsize>(n));
    return s;
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

void emptyDir(const fs::path& d) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) fs::remove_all(e.path(), ec);
}

Figures judge(const fs::path& received, const std::string& served, Figures f) {
    std::error_code ec;
    if (!fs::exists(received, ec)) {
        f.ok = false;
        if (f.note.empty()) f.note = "nothing received";
    } else if (readFile(received) != served) {
        f.ok = false;
        f.note = "wrong bytes";
    }
    return f;
}

// binkd's own client: a poller of its own per case, its inbound emptied first.
Figures pollWithBinkd(rig::BinkdPoller& poller, const std::string& served) {
    emptyDir(poller.dir().inbound());
    rig::BinkdPollRun run = poller.fetch({kName}, std::chrono::seconds(300));
    Figures f;
    f.seconds = run.seconds;
    f.cpu = run.cpuSeconds;
    f.ok = run.exit.exited && run.exit.code == 0;
    if (!f.ok) f.note = "binkd " + run.exit.describe();
    return judge(fs::path(poller.dir().inbound()) / kName, served, f);
}

// The program under test, in a directory of its own, answering its dialogue
// (net, node, the file, an empty line) from standard input.
Figures callWithZarno(const std::vector<std::string>& command, const std::string& hostPort,
                      const fs::path& dir, const std::string& served) {
    emptyDir(dir);
    const fs::path answers = dir.parent_path() / "zarno.answers";
    std::ofstream(answers) << "5020\n100\n" << kName << "\n\n";
    rig::ChildSetup setup;
    setup.argv = command;
    setup.argv.push_back("binkp:" + hostPort);
    setup.cwd = dir.string();
    setup.stdinFile = answers.string();
    setup.stdoutLog = (dir.parent_path() / "zarno.out").string();
    setup.stderrLog = (dir.parent_path() / "zarno.err").string();
    Figures f;
    std::string error;
    const auto started = Clock::now();
    rig::Child child = rig::spawn(setup, &error);
    if (child.pid < 0) {
        f.note = "cannot start: " + error;
        return f;
    }
    int status = 0;
    rusage usage{};
    const auto until = started + std::chrono::seconds(300);
    for (;;) {
        pid_t r = ::wait4(child.pid, &status, WNOHANG, &usage);
        if (r == child.pid) break;
        if (Clock::now() >= until) {
            ::kill(-child.pid, SIGKILL);
            ::wait4(child.pid, &status, 0, &usage);
            f.note = "killed at 300 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!f.ok && f.note.empty()) {
        std::string err = readFile(dir.parent_path() / "zarno.err");
        err = err.substr(0, err.find('\n'));
        f.note = "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": " + err;
    }
    return judge(dir / kName, served, f);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string spread(const std::vector<double>& v) {
    if (v.empty()) return "-";
    char s[96];
    std::snprintf(s, sizeof s, "%.2f [%.2f .. %.2f]", median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return s;
}

// binkd in zarno's place: the dialogue from standard input (net, node, the
// names, an empty line), a poller of its own, the files moved here.
int binkdAsZarno(const std::string& port) {
    if (port.rfind("binkp:", 0) != 0) return 2;
    std::string net, node, line;
    std::vector<std::string> names;
    if (!std::getline(std::cin, net) || !std::getline(std::cin, node)) return 2;
    while (names.size() < 100 && std::getline(std::cin, line) && !line.empty()) names.push_back(line);
    rig::BinkdConfig me;
    me.address = "2:5020/300@fidonet";
    rig::BinkdPoller poller;
    std::string error;
    if (!poller.prepare(me, "2:" + net + "/" + node + "@fidonet", port.substr(6), "", &error)) {
        std::fprintf(stderr, "binkd-as-zarno: %s\n", error.c_str());
        return 2;
    }
    rig::BinkdPollRun run = poller.fetch(names, std::chrono::seconds(300));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(poller.dir().inbound(), ec))
        fs::rename(e.path(), e.path().filename(), ec);
    if (!(run.exit.exited && run.exit.code == 0)) {
        std::fprintf(stderr, "binkd-as-zarno: binkd %s\n", run.exit.describe().c_str());
        return 1;
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: binkpbench [--zarno \"PATH [ARG...]\"] [--runs N] [--mib N | --bytes N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--binkd-as-zarno") return binkdAsZarno(argv[2]);
    std::string zarno;
    int runs = 5;
    size_t bytes = 50u << 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--zarno") zarno = argv[++i];
        else if (a == "--runs") runs = std::atoi(argv[++i]);
        else if (a == "--mib") bytes = static_cast<size_t>(std::atol(argv[++i])) << 20;
        else if (a == "--bytes") bytes = static_cast<size_t>(std::atol(argv[++i]));
        else return usage();
    }
    if (runs < 1 || runs > 100 || bytes > (1ul << 32)) return usage();
    signal(SIGPIPE, SIG_IGN);

    char templ[] = "/tmp/binkpbench.XXXXXX";
    if (!::mkdtemp(templ)) return 1;
    const fs::path work = templ;
    const fs::path zarnoDir = work / "zarno" / "received";
    fs::create_directories(zarnoDir);

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("machine: %u cores, load %.2f / %.2f / %.2f\n", std::thread::hardware_concurrency(), load[0],
                load[1], load[2]);
    std::printf("work directory %s; %.2f MiB random file, %d runs\n", work.c_str(),
                static_cast<double>(bytes) / 1048576.0, runs);

    const std::string served = randomBytes(bytes);
    rig::BinkdServer far;
    far.processor = SRIFSERVE_BIN;
    far.files = {{kName, served}};
    rig::BinkdConfig cfg;
    std::string error;
    if (!far.start(cfg, &error)) {
        std::fprintf(stderr, "binkpbench: %s\n", error.c_str());
        return 1;
    }
    std::printf("binkd serving on %s (its directory %s)\n", far.hostPort().c_str(), far.dir().path().c_str());

    rig::BinkdConfig me;
    me.address = "2:5020/200@fidonet";
    rig::BinkdPoller reference, control;
    if (!reference.prepare(me, cfg.address, far.hostPort(), "", &error) ||
        !control.prepare(me, cfg.address, far.hostPort(), "", &error)) {
        std::fprintf(stderr, "binkpbench: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> zarnoCommand = words(zarno);
    // The caller runs in a directory of its own: a relative path is taken from here.
    if (!zarnoCommand.empty() && zarnoCommand[0].find('/') != std::string::npos)
        zarnoCommand[0] = fs::absolute(zarnoCommand[0]).string();
    std::vector<std::string> cases = {"reference", "control"};
    if (!zarnoCommand.empty()) cases.push_back("zarno");

    const double mib = static_cast<double>(bytes) / 1048576.0;
    std::map<std::string, std::vector<double>> rate, cpu, rateRatio, cpuRatio;
    bool failed = false;
    std::printf("%-4s %-42s %9s %9s %11s  %s\n", "run", "case", "s", "MiB/s", "cpu ms/MiB", "ok");
    for (int run = 1; run <= runs; ++run) {
        std::map<std::string, Figures> got;
        for (size_t k = 0; k < cases.size(); ++k) {
            const std::string& c = cases[(k + static_cast<size_t>(run) - 1) % cases.size()];
            std::this_thread::sleep_for(std::chrono::seconds(1));
            Figures f = c == "reference" ? pollWithBinkd(reference, served)
                        : c == "control" ? pollWithBinkd(control, served)
                                         : callWithZarno(zarnoCommand, far.hostPort(), zarnoDir, served);
            got[c] = f;
            const char* label = c == "reference" ? "binkd -> binkd poll (reference)"
                                : c == "control" ? "binkd -> binkd poll (control)"
                                                 : "binkd -> zarno";
            std::printf("%-4d %-42s %9.3f %9.2f %11.2f  %s\n", run, label, f.seconds,
                        f.seconds > 0 ? mib / f.seconds : 0, mib > 0 ? 1000 * f.cpu / mib : 0,
                        f.ok ? "yes" : ("FAILED: " + f.note).c_str());
            std::fflush(stdout);
            if (!f.ok) failed = true;
        }
        const Figures& ref = got["reference"];
        for (const auto& [c, f] : got) {
            if (!f.ok) continue;
            rate[c].push_back(mib / f.seconds);
            cpu[c].push_back(1000 * f.cpu / mib);
            if (c != "reference" && ref.ok && f.seconds > 0 && ref.cpu > 0) {
                rateRatio[c].push_back(ref.seconds / f.seconds);
                cpuRatio[c].push_back(f.cpu / ref.cpu);
            }
        }
    }
    far.stop();

    std::printf("\nMiB/s and CPU ms per MiB, median [min .. max] of the runs:\n");
    for (const std::string& c : cases)
        std::printf("  %-10s %s MiB/s, CPU %s ms/MiB\n", c.c_str(), spread(rate[c]).c_str(), spread(cpu[c]).c_str());
    std::printf("Against the reference of the same run (throughput, CPU per MiB):\n");
    std::printf("  control (binkd against itself): throughput %s, CPU %s\n", spread(rateRatio["control"]).c_str(),
                spread(cpuRatio["control"]).c_str());
    if (zarnoCommand.empty())
        std::printf("  zarno: not measured (give --zarno PATH)\n");
    else
        std::printf("  zarno: throughput %s, CPU %s\n", spread(rateRatio["zarno"]).c_str(),
                    spread(cpuRatio["zarno"]).c_str());
    if (failed) std::printf("FAILED: a case above moved no file or the wrong bytes\n");
    std::error_code ec;
    if (!failed) fs::remove_all(work, ec);
    return failed ? 1 : 0;
}
