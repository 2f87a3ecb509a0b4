// SPDX-License-Identifier: MIT
// Transfers over a damaged line: tools/linerelay between lrzsz and our engine
// (tools/zmdrive), dropping, flipping and inserting bytes at a set rate in
// both directions, or cutting the line part way. Each run must end within
// its time bound either with every file intact or with an error latched and
// the port released; a file our receiver reports as received ("closing
// file") must never differ from the original. Where the line damaged too
// few bytes to exhaust the retries, every file must arrive intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rig/child.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using Child = rig::Child;

// Starts argv in cwd, in a session of its own. With a tty path the program
// gets it as standard input and output (and controlling terminal), as lrzsz
// expects; its other output goes to the log.
Child start(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& tty,
            const fs::path& log) {
    rig::ChildSetup setup;
    setup.argv = argv;
    setup.cwd = cwd;
    setup.ttyPath = tty;
    setup.stdoutLog = log;
    if (tty.empty()) {
        setup.stderrToStdout = true;
    } else {
        setup.stderrLog = log;
    }
    return rig::spawn(setup);
}

struct Exit {
    bool ended = false;  // by itself, before the bound
    int code = -1;       // exit code, or 128 + signal
};

Exit wait(Child c, Clock::time_point deadline) {
    rig::ChildExit x = rig::waitChild(c.pid, deadline);
    Exit e;
    e.ended = !x.killed && (x.exited || x.signal);
    e.code = x.exited ? x.code : 128 + x.signal;
    return e;
}

std::string lastPart(const std::string& name) {
    auto p = name.find_last_of("/\\:");
    return p == std::string::npos ? name : name.substr(p + 1);
}

// Bytes the relay dropped, flipped or inserted, both ways, from its counts.
unsigned long long damagedBytes(const std::string& stats) {
    unsigned long long total = 0;
    for (const char* kind : {"dropped=", "flipped=", "inserted="}) {
        const std::size_t n = std::strlen(kind);
        for (std::size_t at = stats.find(kind); at != std::string::npos; at = stats.find(kind, at + n))
            total += std::strtoull(stats.c_str() + at + n, nullptr, 10);
    }
    return total;
}

// Each damaged byte costs a transfer a retry or two (a subpacket, then
// perhaps the header that asks for it again); ten in a row are allowed. So
// up to five damaged bytes in a run can never exhaust them.
constexpr unsigned long long kMendable = 5;

enum class Way { SzIntoUs, UsIntoRz };

struct Condition {
    const char* name;
    unsigned rate;      // about 1 damaged byte in this many, each way; 0: none
    unsigned cutAfter;  // bytes before the line is cut; 0: never
    // Only bits flipped, at `rate`, in files large enough that the line holds
    // much of a sender's stream when we ask it to go back: every file must
    // come whole, as it does to rz on the same line.
    bool deep = false;
};

const Condition kConditions[] = {
    {"Rate100000", 100000, 0},
    {"Rate10000", 10000, 0},
    {"Rate1000", 1000, 0},
    {"CutAfter6000", 0, 6000},
};
const Condition kDeepFlips = {"DeepFlip5000", 5000, 0, true};

struct Case {
    Way way;
    Condition condition;
    unsigned seed;
    const char* szMode = "";  // an option of sz's, or none
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.way == Way::SzIntoUs ? "sz into us, " : "us into rz, ") << c.condition.name
        << ", seed " << c.seed;
    if (*c.szMode) *os << ", sz " << c.szMode;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string mode = info.param.szMode;
    for (char& ch : mode)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return std::string(info.param.way == Way::SzIntoUs ? "SzIntoUs_" : "UsIntoRz_") +
           info.param.condition.name + "_Seed" + std::to_string(info.param.seed) +
           (mode.empty() ? "" : "_Sz" + mode);
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (Way w : {Way::SzIntoUs, Way::UsIntoRz})
        for (const auto& c : kConditions)
            for (unsigned seed : {1u, 2u}) cases.push_back({w, c, seed});
    for (const char* mode : {"", "-8"})
        for (unsigned seed : {1u, 2u, 3u}) cases.push_back({Way::SzIntoUs, kDeepFlips, seed, mode});
    return cases;
}

// A scratch tree: what the sender sends from, what the receiver receives
// into, and the line's links and logs beside them.
class ScratchTree : public ::testing::Test {
protected:
    fs::path root, src, dst, linkA, linkB;
    void SetUp() override {
        char templ[] = "/tmp/zarno-faults-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root = templ;
        src = root / "out";
        dst = root / "in";
        linkA = root / "line-a";
        linkB = root / "line-b";
        fs::create_directories(src);
        fs::create_directories(dst);
    }
    // The line: linerelay with these options between linkA and linkB, once
    // both links stand (the caller checks linkB).
    Child startRelay(std::vector<std::string> options) {
        options.insert(options.begin(), LINERELAY_PATH);
        options.insert(options.end(), {linkA.string(), linkB.string()});
        Child relay = start(options, root, "", root / "relay.log");
        const auto ready = Clock::now() + std::chrono::seconds(10);
        while (!(fs::is_symlink(linkA) && fs::is_symlink(linkB)) && Clock::now() < ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return relay;
    }
    void TearDown() override {
        if (HasFailure() && std::getenv("ZARNO_KEEP_FAULTS")) return;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

class FaultyLine : public ScratchTree, public ::testing::WithParamInterface<Case> {};

TEST_P(FaultyLine, EndsWithIntactFilesOrALatchedError) {
    const Case& c = GetParam();
    const bool weSend = c.way == Way::UsIntoRz;
    // Every byte value, and sizes below, at and above a block.
    std::mt19937 gen(c.seed);
    std::vector<std::pair<std::string, std::size_t>> sizes = {
        {"small.dat", 700}, {"block.dat", 1024}, {"medium.dat", 6000}};
    if (c.condition.deep) sizes = {{"small.dat", 700}, {"large.dat", 300'000}, {"larger.dat", 700'000}};
    std::vector<std::pair<std::string, std::string>> files;
    for (auto& [name, size] : sizes) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(gen());
        std::ofstream(src / name, std::ios::binary) << bytes;
        files.emplace_back(name, bytes);
    }

    std::vector<std::string> relayArgs = {"--seed", std::to_string(c.seed), "--time-limit", "400",
                                          "--stats", (root / "relay.stats").string()};
    if (c.condition.deep) {
        relayArgs.insert(relayArgs.end(), {"--flip", std::to_string(c.condition.rate)});
    } else if (c.condition.rate) {
        // The three kinds share the rate.
        const std::string each = std::to_string(3ull * c.condition.rate);
        for (const char* kind : {"--drop", "--flip", "--insert"})
            relayArgs.insert(relayArgs.end(), {kind, each});
    }
    if (c.condition.cutAfter)
        relayArgs.insert(relayArgs.end(), {"--cut-after", std::to_string(c.condition.cutAfter)});
    Child relay = startRelay(relayArgs);
    ASSERT_TRUE(fs::is_symlink(linkB)) << slurp(root / "relay.log");
    const std::string slaveB = fs::read_symlink(linkB).string();

    // The whole run is bounded: a peer or driver still going then is killed
    // and the run fails.
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(150);
    Child peer, ours;
    const fs::path ourLog = root / "zmdrive.log", peerLog = root / "peer.log";
    if (weSend) {
        peer = start({"/usr/bin/rz", "-y"}, dst, linkA.string(), peerLog);
        ours = start({ZMDRIVE_PATH, linkB.string(), "send", "*.dat"}, src, "", ourLog);
    } else {
        ours = start({ZMDRIVE_PATH, linkB.string(), "receive"}, dst, "", ourLog);
        std::vector<std::string> sz = {"/usr/bin/sz"};
        if (*c.szMode) sz.push_back(c.szMode);
        for (auto& f : files) sz.push_back(f.first);
        peer = start(sz, src, linkA.string(), peerLog);
    }
    const Exit ourExit = wait(ours, deadline);
    // The peer may still be waiting for a side that has given up; its own
    // time-outs end it, or the bound does.
    const Exit peerExit = wait(peer, Clock::now() + std::chrono::seconds(30));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // The port is released: no exclusive mode and no lock left on our slave.
    bool released = true;
    if (!c.condition.cutAfter) {
        int fd = open(slaveB.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        int excl = 0;
        if (fd >= 0) {
            if (ioctl(fd, TIOCGEXCL, &excl) == 0 && excl) released = false;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) released = false;
            close(fd);
        }
    }
    kill(relay.pid, SIGTERM);
    wait(relay, Clock::now() + std::chrono::seconds(10));

    const std::string out = slurp(ourLog);
    const std::string diag = "\n--- zmdrive (tail):\n" + out.substr(out.size() > 3000 ? out.size() - 3000 : 0) +
                             "\n--- peer:\n" + slurp(peerLog).substr(0, 2000) + "\n--- relay:\n" +
                             slurp(root / "relay.stats");
    ASSERT_TRUE(ourExit.ended) << "zmdrive did not end within the bound" << diag;
    ASSERT_TRUE(ourExit.code == 0 || ourExit.code == 1) << "zmdrive exit " << ourExit.code << diag;

    // Files our receiver closed, in order; each must equal its original.
    std::vector<std::string> closed;
    if (!weSend) {
        std::istringstream lines(out);
        std::string line, current;
        while (std::getline(lines, line)) {
            if (line.rfind("opening file ", 0) == 0) current = lastPart(line.substr(13));
            if (line == "closing file") closed.push_back(current);
        }
    }
    auto original = [&](const std::string& name) -> const std::string* {
        for (auto& f : files)
            if (f.first == name) return &f.second;
        return nullptr;
    };
    for (auto& name : closed) {
        const std::string* want = original(name);
        ASSERT_NE(want, nullptr) << "closed a file never sent: " << name << diag;
        EXPECT_TRUE(slurp(dst / name) == *want) << name << " was reported received but differs" << diag;
    }

    // A line that damaged no more bytes than the retries can mend allows
    // every file through: then the run must end well, and an error is a
    // fault of ours (or of the peer's, which is as bad for the call).
    const std::string stats = slurp(root / "relay.stats");
    const unsigned long long damaged = damagedBytes(stats);
    if (c.condition.deep) {
        EXPECT_EQ(ourExit.code, 0) << "rz takes every file through this line" << diag;
    } else if (!c.condition.cutAfter && damaged <= kMendable) {
        EXPECT_EQ(ourExit.code, 0) << "the line damaged only " << damaged << " bytes" << diag;
        if (weSend) {
            EXPECT_TRUE(peerExit.ended && peerExit.code == 0)
                << "rz did not end well on a line that damaged only " << damaged << " bytes"
                << diag;
        }
    }

    std::string outcome;
    if (ourExit.code == 0) {
        for (auto& [name, bytes] : files)
            EXPECT_TRUE(fs::exists(dst / name) && slurp(dst / name) == bytes)
                << name << " is not intact after a clean end" << diag;
        outcome = "intact";
    } else {
        // The last line our side printed is the latched message.
        std::string last = out.substr(0, out.find_last_not_of('\n') + 1);
        last = last.substr(last.find_last_of('\n') + 1);
        EXPECT_TRUE(last.rfind("ZMD", 0) == 0 || last.rfind("COM", 0) == 0)
            << "exit 1 without a latched message at the end" << diag;
        EXPECT_TRUE(released) << "the port is still held" << diag;
        outcome = "latched: " + last;
    }
    if (weSend && peerExit.ended && peerExit.code == 0) {
        for (auto& [name, bytes] : files)
            EXPECT_TRUE(slurp(dst / name) == bytes) << "rz ended well but " << name << " differs" << diag;
    }
    std::string statsLine = stats;
    for (auto& ch : statsLine)
        if (ch == '\n') ch = ';';
    std::printf("fault outcome: %s %s seed %u: %s, %zu files closed by us, %.1f s; peer %s %d; %s\n",
                weSend ? "us->rz" : "sz->us", c.condition.name, c.seed, outcome.c_str(),
                closed.size(), seconds, peerExit.ended ? "exit" : "killed", peerExit.code,
                statsLine.c_str());
    RecordProperty("outcome", outcome);
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, FaultyLine, ::testing::ValuesIn(allCases()), caseName);

// sz's management options against files that stand in the receiving
// directory, over a clean line: what each option asks is what happens, and
// each file kept is said with its reason.
struct ManagedCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> sent;      // names in sz's directory, in order
    std::vector<std::pair<std::string, std::string>> here;  // in ours before
    std::vector<std::pair<std::string, std::string>> after;  // in ours after
    std::vector<std::string> lines;     // "skipping ..." lines our side prints
};
void PrintTo(const ManagedCase& c, std::ostream* os) { *os << c.name; }

class SzManagement : public ScratchTree, public ::testing::WithParamInterface<ManagedCase> {};

TEST_P(SzManagement, IsFollowed) {
    const ManagedCase& c = GetParam();
    for (const auto& name : c.sent) {
        fs::create_directories((src / name).parent_path());
        std::ofstream(src / name, std::ios::binary) << "theirs " << name;
    }
    for (const auto& [name, bytes] : c.here) std::ofstream(dst / name, std::ios::binary) << bytes;
    // Ours are newer than theirs, and shorter.
    for (const auto& name : c.sent) {
        const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ::utimensat(AT_FDCWD, (src / name).c_str(), old, 0);
    }
    Child relay = startRelay({"--time-limit", "100"});
    ASSERT_TRUE(fs::is_symlink(linkB)) << slurp(root / "relay.log");
    const fs::path ourLog = root / "zmdrive.log";
    Child ours = start({ZMDRIVE_PATH, linkB.string(), "receive"}, dst, "", ourLog);
    std::vector<std::string> sz = {"/usr/bin/sz"};
    sz.insert(sz.end(), c.options.begin(), c.options.end());
    sz.insert(sz.end(), c.sent.begin(), c.sent.end());
    Child peer = start(sz, src, linkA.string(), root / "peer.log");
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const Exit ourExit = wait(ours, deadline);
    const Exit peerExit = wait(peer, Clock::now() + std::chrono::seconds(30));
    kill(relay.pid, SIGTERM);
    wait(relay, Clock::now() + std::chrono::seconds(10));
    const std::string out = slurp(ourLog);
    const std::string diag = "\n--- zmdrive:\n" + out + "\n--- sz:\n" + slurp(root / "peer.log");

    EXPECT_TRUE(ourExit.ended && ourExit.code == 0) << diag;
    EXPECT_TRUE(peerExit.ended && peerExit.code == 0) << diag;
    std::vector<std::pair<std::string, std::string>> found;
    for (auto& e : fs::directory_iterator(dst)) found.emplace_back(e.path().filename(), slurp(e.path()));
    std::sort(found.begin(), found.end());
    auto want = c.after;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << diag;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("skipping ", 0) == 0) lines.push_back(l);
    EXPECT_EQ(lines, c.lines) << diag;
}

INSTANTIATE_TEST_SUITE_P(
    Lrzsz, SzManagement,
    ::testing::Values(
        ManagedCase{"Protect", {"-p"}, {"a.dat"}, {{"a.dat", "ours"}}, {{"a.dat", "ours"}},
                    {"skipping a.dat: kept: the sender asked not to replace it"}},
        ManagedCase{"OnlyNewer", {"-n"}, {"a.dat"}, {{"a.dat", "ours"}}, {{"a.dat", "ours"}},
                    {"skipping a.dat: kept: ours is as new"}},
        ManagedCase{"Append", {"-+"}, {"a.dat"}, {{"a.dat", "ours"}}, {{"a.dat", "ours"}},
                    {"skipping a.dat: kept: appending is not allowed"}},
        ManagedCase{"Replace", {}, {"a.dat"}, {{"a.dat", "ours"}}, {{"a.dat", "theirs a.dat"}}, {}},
        // Dots sent as slashes: both names end in "dat", and the first stays.
        ManagedCase{"DotsAsSlashes", {"-d"}, {"a.dat", "b.dat"}, {},
                    {{"dat", "theirs a.dat"}},
                    {"skipping b/dat: a file of that name came earlier in this batch"}}),
    [](const ::testing::TestParamInfo<ManagedCase>& info) { return std::string(info.param.name); });

// Skips are progress: sz offering 150 files we already hold (sz -p keeps
// ours) or 150 empty files, and a file after them. Every one is passed over
// or made, and the last arrives.
struct SkipRunCase {
    const char* name;
    bool held;  // ours stand here, and sz asks to keep them; else they are empty
};
void PrintTo(const SkipRunCase& c, std::ostream* os) { *os << c.name; }
class SzSkipRuns : public ScratchTree, public ::testing::WithParamInterface<SkipRunCase> {};

TEST_P(SzSkipRuns, TheFileAfterThemArrives) {
    const SkipRunCase& c = GetParam();
    std::vector<std::string> sent;
    for (int i = 0; i < 150; ++i) {
        const std::string name = "f" + std::to_string(1000 + i) + ".dat";
        std::ofstream(src / name, std::ios::binary) << (c.held ? "theirs" : "");
        if (c.held) std::ofstream(dst / name, std::ios::binary) << "ours";
        sent.push_back(name);
    }
    const std::string last(5000, 'L');
    std::ofstream(src / "last.dat", std::ios::binary) << last;
    sent.push_back("last.dat");

    Child relay = startRelay({"--time-limit", "100"});
    ASSERT_TRUE(fs::is_symlink(linkB)) << slurp(root / "relay.log");
    const fs::path ourLog = root / "zmdrive.log";
    Child ours = start({ZMDRIVE_PATH, linkB.string(), "receive"}, dst, "", ourLog);
    std::vector<std::string> sz = {"/usr/bin/sz"};
    if (c.held) sz.push_back("-p");
    sz.insert(sz.end(), sent.begin(), sent.end());
    Child peer = start(sz, src, linkA.string(), root / "peer.log");
    const Exit ourExit = wait(ours, Clock::now() + std::chrono::seconds(90));
    const Exit peerExit = wait(peer, Clock::now() + std::chrono::seconds(30));
    kill(relay.pid, SIGTERM);
    wait(relay, Clock::now() + std::chrono::seconds(10));
    const std::string out = slurp(ourLog);
    const std::string diag = "\n--- zmdrive (tail):\n" +
                             out.substr(out.size() > 2000 ? out.size() - 2000 : 0) + "\n--- sz:\n" +
                             slurp(root / "peer.log").substr(0, 2000);
    EXPECT_TRUE(ourExit.ended && ourExit.code == 0) << diag;
    EXPECT_TRUE(peerExit.ended && peerExit.code == 0) << diag;
    EXPECT_EQ(slurp(dst / "last.dat"), last) << diag;
    for (int i = 0; i < 150; ++i) {
        const fs::path f = dst / sent[std::size_t(i)];
        ASSERT_TRUE(fs::exists(f)) << f << diag;
        EXPECT_EQ(slurp(f), c.held ? "ours" : "") << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, SzSkipRuns,
                         ::testing::Values(SkipRunCase{"HeldAndProtected", true},
                                           SkipRunCase{"Empty", false}),
                         [](const ::testing::TestParamInfo<SkipRunCase>& info) {
                             return std::string(info.param.name);
                         });

// Our sender into rz on a paced line (115 200 bit/s, our side told the rate
// and paced to it) that flips one byte in 5000 each way: the line on which
// rz's answers pile up. Each session ends with every file byte for byte, or
// with a failure said by both ends; never with a wrong file taken whole.
class PacedFlips : public ScratchTree, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PacedFlips, EveryFileWholeOrAFailureSaidByBothEnds) {
    const unsigned seed = GetParam();
    std::mt19937 gen(seed);
    std::vector<std::pair<std::string, std::string>> files;
    for (auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"a.dat", 700}, {"b.dat", 6000}, {"c.dat", 60000}, {"d.dat", 1024}}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(gen());
        std::ofstream(src / name, std::ios::binary) << bytes;
        files.emplace_back(name, bytes);
    }
    Child relay = startRelay({"--seed", std::to_string(seed), "--flip", "5000", "--bitrate",
                              "115200", "--time-limit", "200", "--stats",
                              (root / "relay.stats").string()});
    ASSERT_TRUE(fs::is_symlink(linkB)) << slurp(root / "relay.log");

    const fs::path ourLog = root / "zmdrive.log", peerLog = root / "peer.log";
    Child peer = start({"/usr/bin/rz", "-y"}, dst, linkA.string(), peerLog);
    Child ours = start({ZMDRIVE_PATH, linkB.string() + ":115200", "send", "*.dat"}, src, "", ourLog);
    const Exit ourExit = wait(ours, Clock::now() + std::chrono::seconds(150));
    const Exit peerExit = wait(peer, Clock::now() + std::chrono::seconds(30));
    kill(relay.pid, SIGTERM);
    wait(relay, Clock::now() + std::chrono::seconds(10));

    const std::string out = slurp(ourLog);
    const std::string diag = "\n--- zmdrive (tail):\n" +
                             out.substr(out.size() > 3000 ? out.size() - 3000 : 0) +
                             "\n--- rz:\n" + slurp(peerLog).substr(0, 2000) + "\n--- relay:\n" +
                             slurp(root / "relay.stats");
    ASSERT_TRUE(ourExit.ended) << "zmdrive did not end within the bound" << diag;
    ASSERT_TRUE(peerExit.ended) << "rz did not end within the bound" << diag;
    const bool oursWell = ourExit.code == 0, theirsWell = peerExit.code == 0;
    // A file rz keeps under its name is one it took whole: it must be ours.
    for (auto& [name, bytes] : files) {
        if (fs::exists(dst / name) && theirsWell) {
            EXPECT_TRUE(slurp(dst / name) == bytes) << name << " taken whole but differs" << diag;
        }
    }
    if (oursWell || theirsWell) {
        EXPECT_TRUE(oursWell && theirsWell) << "one end failed, the other ended well: ours "
                                            << ourExit.code << ", rz " << peerExit.code << diag;
        for (auto& [name, bytes] : files)
            EXPECT_TRUE(fs::exists(dst / name) && slurp(dst / name) == bytes)
                << name << " is not intact after a good end" << diag;
    } else {
        std::string last = out.substr(0, out.find_last_not_of('\n') + 1);
        last = last.substr(last.find_last_of('\n') + 1);
        EXPECT_TRUE(last.rfind("ZMD", 0) == 0 || last.rfind("COM", 0) == 0)
            << "exit 1 without a latched message at the end" << diag;
    }
    std::printf("paced outcome: seed %u: ours %d, rz %d\n", seed, ourExit.code, peerExit.code);
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, PacedFlips, ::testing::Range(1u, 21u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "Seed" + std::to_string(info.param);
                         });

}  // namespace
