// SPDX-License-Identifier: MIT
// How a call ends when it does not end well: a signal at each stage, a disk
// that fills up, a line that hangs up over a file that was there before, a
// directory that takes no request file. The zarno binary runs against the
// simulated called system on a pseudo-terminal, in a fresh directory, with
// its own lock directory; afterwards the line, the locks and the directory
// are looked at as the next user would find them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rig/child.h"
#include "whole_call.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using e2e::pseudoRandom;
using e2e::readAll;
using e2e::writeAll;

std::string lastLine(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;
    size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start);
}

// The line before the last: the latched line that the verdict puts in words.
std::string lineBeforeLast(const std::string& text) {
    std::string rest = text;
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    const size_t at = rest.rfind('\n');
    return at == std::string::npos ? std::string() : lastLine(rest.substr(0, at));
}

// A child (tools/rig) with its standard input and output on pipes to us;
// its output is read line by line as it comes.
class Process {
public:
    bool start(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& input,
               const std::vector<std::string>& env = {}) {
        rig::ChildSetup setup;
        setup.argv = argv;
        setup.cwd = cwd.string();
        setup.env = env;
        setup.pipeIn = true;
        setup.pipeOut = true;
        setup.stderrToStdout = true;
        child_ = rig::spawn(setup);
        return child_.pid > 0 && (input.empty() || rig::writeAll(child_.in, input.data(), input.size()));
    }
    ~Process() {
        if (child_.pid > 0 && !reaped_) rig::waitChild(child_.pid, Clock::now());
        child_.closePipes();
    }

    // The next whole line of the output, waiting up to the deadline.
    bool nextLine(std::string* line, Clock::time_point deadline) {
        for (;;) {
            size_t end = text_.find('\n', at_);
            if (end != std::string::npos) {
                *line = text_.substr(at_, end - at_);
                at_ = end + 1;
                return true;
            }
            if (!readSome(deadline)) return false;
        }
    }
    // Reads until a line equal to `line` (or, with `start`, beginning with
    // it) has come (true), or the output ends or the deadline passes (false).
    // Everything read is kept.
    bool awaitLine(const std::string& line, Clock::time_point deadline, bool start = false) {
        std::string l;
        while (nextLine(&l, deadline))
            if (start ? l.rfind(line, 0) == 0 : l == line) return true;
        return false;
    }
    // Reads to the end of the output and reaps the child.
    rig::ChildExit finish(Clock::time_point deadline) {
        while (readSome(deadline)) {
        }
        reaped_ = true;
        return rig::waitChild(child_.pid, deadline);
    }
    void closeInput() {
        if (child_.in >= 0) close(child_.in);
        child_.in = -1;
    }
    pid_t pid() const { return child_.pid; }
    const std::string& text() const { return text_; }

private:
    bool readSome(Clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (child_.out < 0 || left.count() <= 0) return false;
            pollfd p{child_.out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            ssize_t n = read(child_.out, buf, sizeof buf);
            if (n > 0) {
                text_.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            close(child_.out);
            child_.out = -1;
            return false;
        }
    }
    rig::Child child_;
    bool reaped_ = false;
    std::string text_;
    size_t at_ = 0;  // where the next line starts
};

// What the next user of the line finds once the call is over.
struct LineAfter {
    bool opened = false;
    bool lockable = false;   // flock succeeds
    bool exclusive = true;   // TIOCEXCL still set
    bool sameModes = false;  // the settings from before the call are back
};

struct CallSetup {
    std::map<std::string, std::string> offered;  // on the far side
    std::map<std::string, std::string> present;  // in our directory before the call
    std::vector<std::string> requested;
    std::vector<std::string> farsideOptions;
    std::string mountOptions;  // a filesystem of its own for our directory
    int mountFlags = 0;
    std::string signalAt;  // our output line after which the signal comes
    int signal = 0;
};

struct CallResult {
    std::string out;
    rig::ChildExit exit;
    LineAfter line;
    std::map<std::string, std::string> files;  // our directory afterwards
    std::vector<std::string> locks;             // the lock directory afterwards
    std::string lockDuring;  // the one lock file's contents when the signal came
    pid_t pid = -1;          // zarno's
    std::string farsideLog;
    std::string greeting;
    std::string report() const {
        return "zarno's output:\n" + out.substr(out.size() > 4000 ? out.size() - 4000 : 0) +
               "\nfar side's log:\n" + farsideLog;
    }
};

class EndingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/zarno-ending-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        fs::create_directories(root_ / "caller");
        fs::create_directories(root_ / "locks");
        fs::create_directories(root_ / "offered");
    }
    void TearDown() override {
        if (mounted_) umount2((root_ / "caller").c_str(), MNT_DETACH);
        if (HasFailure() || std::getenv("ZARNO_E2E_KEEP")) {
            std::printf("kept for inspection: %s\n", root_.c_str());
        } else {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // False (and the test skipped) when the filesystem cannot be mounted.
    bool mountCaller(const CallSetup& c) {
        if (c.mountOptions.empty() && c.mountFlags == 0) return true;
        if (mount("zarno-test", (root_ / "caller").c_str(), "tmpfs", 0,
                  c.mountOptions.empty() ? nullptr : c.mountOptions.c_str()) != 0)
            return false;
        mounted_ = true;
        for (auto& [name, bytes] : c.present) writeAll(root_ / "caller" / name, bytes);
        if (c.mountFlags)
            return mount(nullptr, (root_ / "caller").c_str(), nullptr, MS_REMOUNT | c.mountFlags,
                         nullptr) == 0;
        return true;
    }

    CallResult call(const CallSetup& c) {
        CallResult r;
        for (auto& [name, bytes] : c.offered) writeAll(root_ / "offered" / name, bytes);
        for (auto& [name, bytes] : c.present) writeAll(root_ / "caller" / name, bytes);
        if (!mountCaller(c)) {
            skipped_ = true;
            return r;
        }
        std::vector<std::string> farArgs = {FARSIDE_BIN, "--dir", (root_ / "offered").string(),
                                            "--log", (root_ / "farside.log").string(),
                                            "--greeting-log", (root_ / "greeting.bin").string(),
                                            "--hold", "--timeout", "200"};
        for (auto& o : c.farsideOptions) farArgs.push_back(o);
        Process far;
        std::string slave;
        if (!far.start(farArgs, root_, "") ||
            !far.nextLine(&slave, Clock::now() + std::chrono::seconds(10))) {
            ADD_FAILURE() << "the far side gave no line";
            return r;
        }

        // Ordinary cooked settings before the call, unlike the raw ones we
        // use, so that a line left raw shows.
        termios before{};
        {
            int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            tcgetattr(fd, &before);
            before.c_lflag |= ICANON | ECHO | ISIG;
            before.c_oflag |= OPOST;
            before.c_iflag |= ICRNL;
            before.c_cc[VMIN] = 1;
            tcsetattr(fd, TCSANOW, &before);
            tcgetattr(fd, &before);
            close(fd);
        }

        std::string answers = "250\n1\n5551234\n";
        for (auto& q : c.requested) answers += q + "\n";
        answers += "\n";
        Process zarno;
        const std::string lockEnv = "ZARNO_LOCK_DIR=" + (root_ / "locks").string();
        if (!zarno.start({ZARNO_BIN, slave}, root_ / "caller", answers, {lockEnv})) {
            ADD_FAILURE() << "cannot start zarno";
            return r;
        }
        auto deadline = Clock::now() + std::chrono::seconds(180);
        if (c.signal) {
            EXPECT_TRUE(zarno.awaitLine(c.signalAt, deadline))
                << "no line \"" << c.signalAt << "\"\n" << zarno.text();
            for (auto& e : fs::directory_iterator(root_ / "locks")) r.lockDuring += readAll(e.path());
            kill(zarno.pid(), c.signal);
        }
        r.pid = zarno.pid();
        r.exit = zarno.finish(deadline);
        r.out = zarno.text();

        // The far side says "done" once the caller has let go of the line,
        // and keeps the line until we close its input.
        far.awaitLine("done", Clock::now() + std::chrono::seconds(70), true);
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            r.line.opened = true;
            r.line.lockable = flock(fd, LOCK_EX | LOCK_NB) == 0;
            int excl = 1;
            r.line.exclusive = ioctl(fd, TIOCGEXCL, &excl) != 0 || excl != 0;
            termios after{};
            r.line.sameModes = tcgetattr(fd, &after) == 0 && after.c_iflag == before.c_iflag &&
                               after.c_oflag == before.c_oflag &&
                               after.c_cflag == before.c_cflag &&
                               after.c_lflag == before.c_lflag &&
                               after.c_cc[VMIN] == before.c_cc[VMIN];
            close(fd);
        }
        far.closeInput();
        far.finish(Clock::now() + std::chrono::seconds(30));
        r.farsideLog = readAll(root_ / "farside.log");
        r.greeting = readAll(root_ / "greeting.bin");
        for (auto& e : fs::directory_iterator(root_ / "caller"))
            r.files[e.path().filename().string()] = readAll(e.path());
        for (auto& e : fs::directory_iterator(root_ / "locks"))
            r.locks.push_back(e.path().filename().string());
        return r;
    }

    static void expectLineAsBefore(const CallResult& r) {
        ASSERT_TRUE(r.line.opened) << "the line could not be opened after the call";
        EXPECT_TRUE(r.line.lockable) << "the line was still locked";
        EXPECT_FALSE(r.line.exclusive) << "the line was left in exclusive mode";
        EXPECT_TRUE(r.line.sameModes) << "the line's settings were not given back";
        EXPECT_TRUE(r.locks.empty()) << "a lock file was left: " << r.locks.front();
    }

    // Besides `others` files, at most one: a partial of BIG.ZIP that holds
    // the first bytes of `whole`.
    static void expectOnlyAPartialBeside(CallResult& r, size_t others, const std::string& whole) {
        const auto partials = e2e::partialsOf(r.files, "BIG.ZIP");
        ASSERT_LE(partials.size(), 1u) << r.report();
        EXPECT_EQ(r.files.size(), others + partials.size()) << r.report();
        for (auto& p : partials) {
            const std::string& held = r.files[p];
            EXPECT_LT(held.size(), whole.size());
            EXPECT_TRUE(held == whole.substr(0, held.size())) << p;
        }
    }

    fs::path root_;
    bool mounted_ = false;
    bool skipped_ = false;
};

const std::string kRequest = "00FA0001.REQ";
const std::string kOldBig = "the BIG.ZIP that was here before the call\r\n";

// --------------------------------------------------------------- signals

struct SignalCase {
    int signal;
    const char* name;
    const char* stage;
    const char* after;        // the line of ours after which it comes
    const char* neverLogged;  // what the far side must not have got to
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name << " " << c.stage; }

class Signals : public EndingTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, EndTheCallCleanlyAndLast) {
    const SignalCase& sc = GetParam();
    CallSetup c;
    c.offered = {{"BIG.ZIP", pseudoRandom(8 << 20, 5)}};
    c.present = {{"BIG.ZIP", kOldBig}};
    c.requested = {"BIG.ZIP"};
    c.signal = sc.signal;
    c.signalAt = sc.after;
    CallResult r = call(c);

    ASSERT_FALSE(r.exit.killed) << "zarno did not end\n" << r.report();
    EXPECT_EQ(r.exit.signal, sc.signal) << r.exit.describe() << "\n" << r.report();
    EXPECT_EQ(lineBeforeLast(r.out), std::string("QZR002 Call ended by signal ") + sc.name)
        << r.report();
    EXPECT_EQ(lastLine(r.out), std::string("call failed: interrupted by ") + sc.name +
                                   (std::string(sc.stage) == "Dialling" ? " before the connection"
                                                                        : "") +
                                   " (QZR002)")
        << r.report();
    // The line was ours by its lock file while the call was on.
    char hdb[16];
    std::snprintf(hdb, sizeof hdb, "%10ld\n", static_cast<long>(r.pid));
    EXPECT_EQ(r.lockDuring, hdb);
    expectLineAsBefore(r);
    // The old file as it was, the request, and of the new one at most what
    // arrived of it, hidden, for the next call.
    EXPECT_EQ(r.files["BIG.ZIP"], kOldBig);
    EXPECT_TRUE(r.files.count(kRequest));
    expectOnlyAPartialBeside(r, 2, c.offered["BIG.ZIP"]);
    EXPECT_EQ(r.farsideLog.find(sc.neverLogged), std::string::npos) << r.report();
}

std::vector<SignalCase> signalCases() {
    std::vector<SignalCase> cases;
    const std::pair<int, const char*> signals[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (auto [sig, name] : signals) {
        // Right after the dial command: nothing of the greeting goes out.
        cases.push_back({sig, name, "Dialling", "waiting for connect", "yoohoo 1"});
        // In the pause after the hello: neither ENQ nor ACK follows.
        cases.push_back({sig, name, "Greeting", "sending hello", "enq: sending our hello"});
        // While the file comes in.
        cases.push_back({sig, name, "Transfer", "opening file BIG.ZIP", "sz exit 0"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AtEachStage, Signals, ::testing::ValuesIn(signalCases()),
                         [](const ::testing::TestParamInfo<SignalCase>& i) {
                             return std::string(i.param.name) + "_" + i.param.stage;
                         });

// ------------------------------------------------------------ files

// With lrzsz's sz or the ifcico mailer sending.
class FullDisk : public EndingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FullDisk, CancelsTheTransferAndKeepsNothingOfIt) {
    const std::string peer = GetParam();
    CallSetup c;
    c.offered = {{"BIG.ZIP", pseudoRandom(2 << 20, 9)}, {"LATER.TXT", "later\r\n"}};
    c.present = {{"BIG.ZIP", kOldBig}};
    c.requested = {"BIG.ZIP", "LATER.TXT"};
    c.mountOptions = "size=200k";
    c.farsideOptions = {"--peer", peer, "--trace", (root_ / "line").string()};
    CallResult r = call(c);
    if (skipped_) GTEST_SKIP() << "cannot mount a small filesystem";

    ASSERT_TRUE(r.exit.exited) << r.exit.describe() << "\n" << r.report();
    EXPECT_EQ(r.exit.code, 1) << "a call that failed";
    EXPECT_EQ(lineBeforeLast(r.out), "ZMD011 Could not save BIG.ZIP: No space left on device")
        << r.report();
    EXPECT_EQ(lastLine(r.out), "call failed: a received file could not be saved (ZMD011)")
        << r.report();
    // The sender was told to stop with ZMODEM's abort sequence.
    const std::string abort = "\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";
    EXPECT_NE(readAll(root_ / "line.from-caller").find(abort), std::string::npos) << r.report();
    if (peer == "lrzsz") {
        // sz gave up before it had sent the file.
        EXPECT_NE(r.farsideLog.find("sz exit"), std::string::npos) << r.report();
        EXPECT_EQ(r.farsideLog.find("sz exit 0"), std::string::npos) << r.report();
    }
    // The old file as it was, nothing of the new one or of the file after it
    // (ifcico's status packet, sent first, arrives whole).
    EXPECT_EQ(r.files["BIG.ZIP"], kOldBig);
    EXPECT_TRUE(r.files.count(kRequest));
    EXPECT_FALSE(r.files.count("LATER.TXT"));
    for (auto& [name, bytes] : r.files) {
        EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
        if (peer == "lrzsz") {
            EXPECT_TRUE(name == "BIG.ZIP" || name == kRequest) << name;
        }
    }
    expectLineAsBefore(r);
}

INSTANTIATE_TEST_SUITE_P(Senders, FullDisk, ::testing::Values("lrzsz", "ifcico"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

TEST_F(EndingTest, HangUpMidTransferLeavesTheOldFileAsItWas) {
    CallSetup c;
    c.offered = {{"BIG.ZIP", pseudoRandom(400'000, 3)}};
    c.present = {{"BIG.ZIP", kOldBig}};
    c.requested = {"BIG.ZIP"};
    c.farsideOptions = {"--hangup-after", "60000"};
    CallResult r = call(c);

    ASSERT_TRUE(r.exit.exited) << r.exit.describe() << "\n" << r.report();
    EXPECT_EQ(lineBeforeLast(r.out), "COM001 A comms error has occured") << r.report();
    EXPECT_EQ(lastLine(r.out), "call failed: the serial line failed (COM001)") << r.report();
    EXPECT_EQ(r.files["BIG.ZIP"], kOldBig);
    expectOnlyAPartialBeside(r, 2, c.offered["BIG.ZIP"]);
    // The far side took the line down with it; only our lock is ours to free.
    EXPECT_TRUE(r.locks.empty());
}

// SIGKILL cannot be caught: the hidden file of the file being received stays
// (as the README says). The next call that receives that name leaves none.
TEST_F(EndingTest, KilledMidFileLeavesItsTemporaryFileUntilTheNameComesAgain) {
    const std::string big = pseudoRandom(4 << 20, 11);
    CallSetup c;
    c.offered = {{"BIG.ZIP", big}};
    c.present = {{"BIG.ZIP", kOldBig}};
    c.requested = {"BIG.ZIP"};
    c.signal = SIGKILL;
    c.signalAt = "opening file BIG.ZIP";
    CallResult killed = call(c);
    ASSERT_EQ(killed.exit.signal, SIGKILL) << killed.exit.describe() << "\n" << killed.report();
    EXPECT_EQ(killed.files["BIG.ZIP"], kOldBig);
    int hidden = 0;
    for (auto& [name, bytes] : killed.files) hidden += name.rfind(".BIG.ZIP.zarno-", 0) == 0;
    EXPECT_EQ(hidden, 1) << killed.report();

    CallSetup again;
    again.requested = {"BIG.ZIP"};
    CallResult r = call(again);
    ASSERT_TRUE(r.exit.exited) << r.exit.describe() << "\n" << r.report();
    EXPECT_EQ(lineBeforeLast(r.out), "sending header 8") << r.report();
    EXPECT_EQ(lastLine(r.out), "call complete") << r.report();
    EXPECT_TRUE(r.files["BIG.ZIP"] == big) << r.report();
    for (auto& [name, bytes] : r.files) EXPECT_NE(name[0], '.') << "left: " << name;
}

// ------------------------------------------------------ interrupted files

// The far side's line drops at about half the file; the next call carries
// only the rest, and the file arrives byte for byte.
class Interrupted : public EndingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Interrupted, TheNextCallCarriesOnlyTheRest) {
    const std::string peer = GetParam();
    const std::string big = pseudoRandom(600'000, 21);
    CallSetup first;
    first.offered = {{"BIG.ZIP", big}};
    first.requested = {"BIG.ZIP"};
    first.farsideOptions = {"--peer", peer, "--hangup-after", "320000"};
    CallResult cut = call(first);
    ASSERT_TRUE(cut.exit.exited) << cut.exit.describe() << "\n" << cut.report();
    EXPECT_FALSE(cut.files.count("BIG.ZIP")) << cut.report();
    const auto partials = e2e::partialsOf(cut.files, "BIG.ZIP");
    ASSERT_EQ(partials.size(), 1u) << cut.report();
    const size_t held = cut.files[partials[0]].size();
    EXPECT_GT(held, 100'000u) << cut.report();
    EXPECT_TRUE(cut.files[partials[0]] == big.substr(0, held));

    CallSetup again;
    again.requested = {"BIG.ZIP"};
    again.farsideOptions = {"--peer", peer};
    CallResult r = call(again);
    ASSERT_TRUE(r.exit.exited) << r.exit.describe() << "\n" << r.report();
    EXPECT_EQ(lineBeforeLast(r.out), "sending header 8") << r.report();
    EXPECT_EQ(lastLine(r.out), "call complete") << r.report();
    EXPECT_TRUE(r.files["BIG.ZIP"] == big) << r.report();
    EXPECT_TRUE(e2e::partialsOf(r.files, "BIG.ZIP").empty()) << r.report();
    // sz proves every byte kept; ifcico's ZCRC answer covers one byte fewer
    // than asked, so the file resumes one byte earlier.
    const size_t at = peer == "lrzsz" ? held : held - 1;
    EXPECT_NE(r.out.find("resuming file BIG.ZIP at offset " + std::to_string(at) + "\n"),
              std::string::npos)
        << r.report();
    // What the far side put on the line: the rest of the file and the
    // protocol around it, well under the whole file.
    const long long sent = peer == "lrzsz" ? e2e::numberAfter(r.farsideLog, "sz exit 0 after ")
                                           : e2e::numberAfter(r.farsideLog, "ifcico relayed ");
    EXPECT_GT(sent, static_cast<long long>(big.size() - at)) << r.report();
    EXPECT_LT(sent, static_cast<long long>(big.size() - at + 40'000)) << r.report();
    std::printf("%s: %zu of %zu bytes kept by the first call; the second sent %lld\n",
                peer.c_str(), held, big.size(), sent);
}

INSTANTIATE_TEST_SUITE_P(Senders, Interrupted, ::testing::Values("lrzsz", "ifcico"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

// The request file cannot be created: the operator is told why, and the call
// goes on with no request, to its ordinary end; a script learns from the
// last line and the exit status that nothing was asked for.
TEST_F(EndingTest, ReadOnlyDirectorySaysWhyNoRequestWentOut) {
    CallSetup c;
    c.offered = {{"HAVE.TXT", "have\r\n"}};
    c.requested = {"HAVE.TXT"};
    c.mountOptions = "size=64k";
    c.mountFlags = MS_RDONLY;
    CallResult r = call(c);
    if (skipped_) GTEST_SKIP() << "cannot mount a read-only filesystem";

    ASSERT_TRUE(r.exit.exited) << r.exit.describe() << "\n" << r.report();
    EXPECT_NE(r.out.find("failed to create request file 00FA0001.REQ: Read-only file system\n"),
              std::string::npos)
        << r.report();
    EXPECT_NE(r.farsideLog.find("no request file arrived"), std::string::npos) << r.report();
    EXPECT_EQ(r.exit.code, 1) << r.report();
    EXPECT_EQ(lineBeforeLast(r.out), "QZR006 No request sent: 00FA0001.REQ was not written")
        << r.report();
    EXPECT_EQ(lastLine(r.out),
              "call failed: no request was sent (the request file was not written) (QZR006)")
        << r.report();
    EXPECT_TRUE(r.files.empty());
    expectLineAsBefore(r);
}

}  // namespace
