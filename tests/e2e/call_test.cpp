// Whole calls: the zarno binary on the line of the simulated called system
// (tools/simulator), with the operator's answers on its standard input, in a
// fresh directory. Each call takes 35 to 110 seconds of real time, most of it
// the greeting's fixed pauses; the tests are independent so that they can run
// in parallel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Deterministic contents of every byte value.
std::string pseudoRandom(size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 23);
    }
    return s;
}

std::uint16_t crc16(const unsigned char* p, size_t n) {
    std::uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    return crc;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    std::string l;
    while (std::getline(s, l)) lines.push_back(l);
    return lines;
}

// Each expected line must appear, in this order, among the lines (others may
// come between them). Returns the first that is missing, or "".
std::string missingInOrder(const std::vector<std::string>& lines,
                           const std::vector<std::string>& expected) {
    size_t at = 0;
    for (auto& e : expected) {
        while (at < lines.size() && lines[at] != e) ++at;
        if (at == lines.size()) return e;
        ++at;
    }
    return "";
}

size_t countLines(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    for (auto& l : lines) n += l == what;
    return n;
}

// A child in a session of its own, so that a stuck one is killed with all
// it started.
struct Child {
    pid_t pid = -1;
    int stdinFd = -1;   // our end of its standard input, when piped
    int stdoutFd = -1;  // our end of its standard output, when piped
};

Child spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& stdinFile,
            bool pipeIn, const fs::path& stdoutFile, bool pipeOut) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipeIn && pipe(in) != 0) return {};
    if (pipeOut && pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int i = pipeIn ? in[0] : open(stdinFile.c_str(), O_RDONLY);
        int o = pipeOut ? out[1] : open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0);
        dup2(o, 1);
        if (!pipeOut) dup2(o, 2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    Child c;
    c.pid = pid;
    if (pipeIn) {
        close(in[0]);
        c.stdinFd = in[1];
    }
    if (pipeOut) {
        close(out[1]);
        c.stdoutFd = out[0];
    }
    return c;
}

// Exit status, or -1 when the child was still running at the deadline and
// had to be killed.
int waitFor(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (Clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(20'000);
    }
}

// One line of the child's output, waiting up to the deadline.
bool readLine(int fd, std::string* line, Clock::time_point deadline) {
    line->clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        *line += c;
    }
}

struct Call {
    std::map<std::string, std::string> offered;  // name -> contents, in the far side's directory
    std::vector<std::string> requested;          // the file-name lines typed
    std::vector<std::string> farsideOptions;
    int limitSeconds = 150;  // bound on zarno's run
    int probeAfterSeconds = 0;  // look at the line this long into the call (0: not at all)
};

struct Outcome {
    fs::path dir;
    std::string out;  // zarno's output
    std::vector<std::string> lines;
    int zarnoExit = -1;
    double seconds = 0;
    int farsideExit = -1;
    std::string farsideLog;
    std::string greeting;  // the bytes the far side saw during the greeting
    std::map<std::string, std::string> received;  // what is in zarno's directory afterwards
    bool lineChecked = false;  // the line still existed after the call
    bool reopened = false;     // a second open and lock of the line succeeded
    bool modesRestored = false;
    bool exclusiveAfter = true;  // the line still in exclusive mode after the call
    // Seen by the probe during the call: exclusive mode set and the lock held.
    bool exclusiveDuring = false;
    bool lockedDuring = false;
    std::string report() const {
        return "zarno's output (last lines):\n" + tail(out, 40) + "\nfar side's log:\n" + farsideLog;
    }
    static std::string tail(const std::string& text, size_t n) {
        auto l = splitLines(text);
        std::string s;
        for (size_t i = l.size() > n ? l.size() - n : 0; i < l.size(); ++i) s += l[i] + "\n";
        return s;
    }
};

bool sameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME] && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

class WholeCall : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/zarno-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
    }
    void TearDown() override {
        if (HasFailure() || std::getenv("ZARNO_E2E_KEEP")) {
            std::printf("kept for inspection: %s\n", root_.c_str());
        } else {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    Outcome place(const Call& call) {
        Outcome o;
        o.dir = root_ / "caller";
        fs::path offered = root_ / "farside" / "files";
        fs::create_directories(o.dir);
        fs::create_directories(offered);
        for (auto& [name, bytes] : call.offered) {
            fs::create_directories((offered / name).parent_path());
            writeAll(offered / name, bytes);
        }
        std::string answers = "250\n1\n5551234\n";
        for (auto& r : call.requested) answers += r + "\n";
        answers += "\n";
        writeAll(root_ / "answers", answers);

        std::vector<std::string> simArgv = {FARSIDE_BIN, "--dir", offered.string(), "--log",
                                            (root_ / "farside.log").string(), "--greeting-log",
                                            (root_ / "greeting.bin").string(), "--trace",
                                            (root_ / "line").string(), "--hold", "--timeout",
                                            std::to_string(call.limitSeconds + 30)};
        for (auto& a : call.farsideOptions) simArgv.push_back(a);
        Child sim = spawn(simArgv, root_, {}, true, {}, true);
        if (sim.pid < 0) {
            ADD_FAILURE() << "cannot start the far side";
            return o;
        }
        auto simDeadline = Clock::now() + std::chrono::seconds(call.limitSeconds + 60);
        std::string slave;
        if (!readLine(sim.stdoutFd, &slave, Clock::now() + std::chrono::seconds(10))) {
            ADD_FAILURE() << "the far side printed no line";
            kill(-sim.pid, SIGKILL);
            waitFor(sim.pid, simDeadline);
            return o;
        }

        // The line's modes before the call: a terminal in ordinary cooked
        // mode, quite unlike the raw mode zarno sets, so that a restore shows.
        termios before{};
        {
            int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            EXPECT_GE(fd, 0) << slave;
            tcgetattr(fd, &before);
            before.c_iflag |= ICRNL | IXON;
            before.c_oflag |= OPOST | ONLCR;
            before.c_lflag |= ICANON | ECHO | ISIG;
            before.c_cc[VMIN] = 1;
            before.c_cc[VTIME] = 0;
            cfsetispeed(&before, B2400);
            cfsetospeed(&before, B2400);
            tcsetattr(fd, TCSANOW, &before);
            tcgetattr(fd, &before);
            close(fd);
        }

        auto started = Clock::now();
        Child zarno = spawn({ZARNO_BIN, slave}, o.dir, root_ / "answers", false,
                            root_ / "zarno.out", false);
        if (call.probeAfterSeconds > 0) {
            std::this_thread::sleep_until(started + std::chrono::seconds(call.probeAfterSeconds));
            int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd >= 0) {
                int excl = 0;
                o.exclusiveDuring = ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
                o.lockedDuring = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
                close(fd);
            }
        }
        o.zarnoExit = waitFor(zarno.pid, started + std::chrono::seconds(call.limitSeconds));
        o.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        o.out = readAll(root_ / "zarno.out");
        o.lines = splitLines(o.out);

        // The far side says "done" once it has seen the caller let go of the
        // line (or has hung up itself); the line stays until we close its input.
        std::string done;
        while (readLine(sim.stdoutFd, &done, Clock::now() + std::chrono::seconds(70)) &&
               done.rfind("done", 0) != 0) {
        }
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            o.lineChecked = true;
            o.reopened = flock(fd, LOCK_EX | LOCK_NB) == 0;
            int excl = 1;
            o.exclusiveAfter = ioctl(fd, TIOCGEXCL, &excl) != 0 || excl != 0;
            termios after{};
            o.modesRestored = tcgetattr(fd, &after) == 0 && sameModes(before, after);
            close(fd);
        }
        close(sim.stdinFd);
        o.farsideExit = waitFor(sim.pid, simDeadline);
        close(sim.stdoutFd);
        o.farsideLog = readAll(root_ / "farside.log");
        o.greeting = readAll(root_ / "greeting.bin");
        for (auto& e : fs::directory_iterator(o.dir)) o.received[e.path().filename()] = readAll(e.path());
        std::printf("call took %.1f s\n", o.seconds);
        return o;
    }

    fs::path root_;
};

const std::string kRequestFile = "00FA0001.REQ";

// The operator's side of the dialogue and the dialling, as zarno prints them.
const std::vector<std::string> kDialogueAndDial = {
    "enter destination net", "enter destination node", "enter destination phone number",
    "enter filenames that you want, blank line to end", "sending string ATDT5551234\r",
    "waiting for connect", "received C", "got connect", "sending hello"};

void expectLineReleased(const Outcome& o) {
    ASSERT_TRUE(o.lineChecked) << "the line was gone after the call";
    EXPECT_TRUE(o.reopened) << "a second open of the line could not lock it";
    EXPECT_TRUE(o.modesRestored) << "the line's modes were not restored";
    EXPECT_FALSE(o.exclusiveAfter) << "the line was left in exclusive mode";
}

TEST_F(WholeCall, RequestedFilesArriveByteForByte) {
    Call call;
    call.offered = {
        {"README.TXT", "Far Side BBS\r\nNodelist and tools.\r\n"},
        {"ALLBYTES.BIN", [] {
             std::string s;
             for (int r = 0; r < 6; ++r)
                 for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
             return s;
         }()},
        {"EXACT.BIN", pseudoRandom(4096, 7)},  // a multiple of the block size
        {"NODELIST.ZIP", pseudoRandom(200'000, 11)},
        {"NOTASKED.TXT", "not requested\r\n"},
    };
    call.requested = {"README.TXT", "ALLBYTES.BIN", "EXACT.BIN", "NODELIST.ZIP"};
    Outcome o = place(call);

    EXPECT_EQ(o.zarnoExit, 0) << o.report();
    EXPECT_EQ(o.farsideExit, 0) << o.report();
    std::map<std::string, std::string> expected = {
        {kRequestFile, "README.TXT\r\nALLBYTES.BIN\r\nEXACT.BIN\r\nNODELIST.ZIP\r\n"}};
    for (auto& name : call.requested) expected[name] = call.offered[name];
    EXPECT_EQ(o.received.size(), expected.size()) << o.report();
    for (auto& [name, bytes] : expected) {
        ASSERT_TRUE(o.received.count(name)) << name << " did not arrive\n" << o.report();
        EXPECT_TRUE(o.received[name] == bytes)
            << name << ": " << o.received[name].size() << " bytes, expected " << bytes.size();
    }

    // Dialling, greeting, sending the request, receiving each file in the
    // order asked, and the closing exchange as the very last lines.
    std::vector<std::string> order = kDialogueAndDial;
    for (const char* l : {"sending ZRQINIT", "received headerType 1", "opening file 00FA0001.REQ",
                          "sending ZFILE", "received headerType 9", "in state machine",
                          "in SM_SENDZEOF", "sending ZFIN", "received headerType 8"})
        order.push_back(l);
    for (auto& name : call.requested) {
        order.push_back("in receiveFile");
        order.push_back("opening file " + name);
        order.push_back("closing file");
    }
    EXPECT_EQ(missingInOrder(o.lines, order), "") << o.report();
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_EQ(o.lines[o.lines.size() - 2], "received headerType 8") << o.report();
    EXPECT_EQ(o.lines.back(), "sending header 8") << o.report();
    EXPECT_EQ(countLines(o.lines, "closing file"), call.requested.size());
    expectLineReleased(o);
}

TEST_F(WholeCall, FarSideSeesTheWholeGreetingInOrder) {
    Call call;
    call.offered = {{"FILES.TXT", "FILES\r\n"}};
    call.requested = {"FILES.TXT"};
    call.probeAfterSeconds = 10;  // in the middle of the greeting
    Outcome o = place(call);

    // Exclusive use while the call is on: others cannot open the line (the
    // superuser can, so the mode is read back) and a second lock fails.
    EXPECT_TRUE(o.exclusiveDuring) << "the line was not in exclusive mode during the call";
    EXPECT_TRUE(o.lockedDuring) << "the line was not locked during the call";

    const auto& g = o.greeting;
    ASSERT_EQ(g.size(), 5 + 131 + 2u) << o.report();
    EXPECT_EQ(g.substr(0, 5), std::string(5, '\xF1'));
    EXPECT_EQ(g[5], '\x1F');
    const auto* hello = reinterpret_cast<const unsigned char*>(g.data() + 6);
    std::uint16_t sent = static_cast<std::uint16_t>(hello[128] << 8 | hello[129]);
    EXPECT_EQ(crc16(hello, 128), sent) << "the hello's CRC (high byte first)";
    EXPECT_EQ(hello[0], 'o');
    EXPECT_EQ(hello[1], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello + 10), 12), "Zarno Dialer");
    EXPECT_EQ(hello[90] | hello[91] << 8, 666);   // zone
    EXPECT_EQ(hello[114] | hello[115] << 8, 4);   // ZMODEM only
    EXPECT_EQ(g[136], '\x05');
    EXPECT_EQ(g[137], '\x06');

    EXPECT_NE(o.farsideLog.find("hello crc ok: 666:666/666.0"), std::string::npos) << o.report();
    EXPECT_NE(o.farsideLog.find("greeting complete"), std::string::npos);
    EXPECT_EQ(o.received["FILES.TXT"], "FILES\r\n") << o.report();
    expectLineReleased(o);
}

// What the far side does with each requested name, and what reaches the caller.
struct RequestCase {
    const char* label;
    std::vector<std::string> requested;
    std::vector<std::string> arrive;         // besides the request file
    std::vector<std::string> farsideSays;    // lines of its log
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.label; }

class Requests : public WholeCall, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, OnlyFilesTheFarSideHoldsArrive) {
    const RequestCase& c = GetParam();
    Call call;
    call.offered = {{"HAVE.TXT", "have\r\n"}, {"sub/INNER.TXT", "inner\r\n"}};
    writeAll(root_ / "farside" / "OUTSIDE.TXT", "outside the offered directory\r\n");
    call.requested = c.requested;
    Outcome o = place(call);

    EXPECT_EQ(o.zarnoExit, 0) << o.report();
    EXPECT_EQ(o.farsideExit, 0) << o.report();
    std::vector<std::string> names;
    for (auto& [name, bytes] : o.received)
        if (name != kRequestFile) names.push_back(name);
    std::vector<std::string> want = c.arrive;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << o.report();
    if (o.received.count("HAVE.TXT")) {
        EXPECT_EQ(o.received["HAVE.TXT"], "have\r\n");
    }
    for (auto& s : c.farsideSays) EXPECT_NE(o.farsideLog.find(s), std::string::npos) << s << "\n" << o.report();
    // The receiving side ends with the closing exchange, nothing latched.
    ASSERT_FALSE(o.lines.empty());
    EXPECT_EQ(o.lines.back(), "sending header 8") << o.report();
    expectLineReleased(o);
}

INSTANTIATE_TEST_SUITE_P(
    WholeCall, Requests,
    ::testing::Values(
        RequestCase{"OneMissing", {"NOPE.ZIP", "HAVE.TXT"}, {"HAVE.TXT"},
                    {"missing NOPE.ZIP", "serve HAVE.TXT"}},
        RequestCase{"NothingThere", {"NOPE.ZIP"}, {}, {"missing NOPE.ZIP", "empty batch: ZFIN answered"}},
        RequestCase{"NothingAsked", {}, {}, {"request file 00FA0001.REQ, 0 bytes", "empty batch: ZFIN answered"}},
        RequestCase{"PathsRefused",
                    {"../OUTSIDE.TXT", "sub/INNER.TXT", "HAVE.TXT"},
                    {"HAVE.TXT"},
                    {"refused ../OUTSIDE.TXT", "refused sub/INNER.TXT", "serve HAVE.TXT"}}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.label); });

TEST_F(WholeCall, NoConnectStillGreetsThenTimesOut) {
    Call call;
    call.offered = {{"HAVE.TXT", "have\r\n"}};
    call.requested = {"HAVE.TXT"};
    call.farsideOptions = {"--no-connect"};
    call.limitSeconds = 200;
    Outcome o = place(call);

    EXPECT_EQ(o.zarnoExit, 0) << o.report();
    EXPECT_EQ(countLines(o.lines, "got connect"), 0u);
    EXPECT_EQ(missingInOrder(o.lines, {"waiting for connect", "sending hello", "sending ZRQINIT",
                                       "ZMD009 Timeout", "sending ZFIN"}),
              "")
        << o.report();
    EXPECT_EQ(countLines(o.lines, "sending ZRQINIT"), 10u) << o.report();
    ASSERT_FALSE(o.lines.empty());
    EXPECT_EQ(o.lines.back(), "ZMD009 Timeout") << o.report();
    EXPECT_EQ(o.received.size(), 1u) << "only the request file";
    expectLineReleased(o);
}

TEST_F(WholeCall, HangUpMidTransferEndsWithALatchedError) {
    Call call;
    call.offered = {{"BIG.ZIP", pseudoRandom(400'000, 3)}};
    call.requested = {"BIG.ZIP"};
    call.farsideOptions = {"--hangup-after", "60000"};
    call.limitSeconds = 150;
    Outcome o = place(call);

    ASSERT_EQ(o.zarnoExit, 0) << "zarno did not end by itself\n" << o.report();
    EXPECT_NE(o.farsideLog.find("hanging up after 60000 bytes"), std::string::npos) << o.report();
    // The receiver misses the data, asks for it again, and that write meets
    // the dead line (EIO): the comms error stays latched and ends the call.
    EXPECT_EQ(missingInOrder(o.lines, {"opening file BIG.ZIP", "ZMD009 Timeout",
                                       "rc from DosWrite is 5"}),
              "")
        << o.report();
    ASSERT_FALSE(o.lines.empty());
    EXPECT_EQ(o.lines.back(), "COM001 A comms error has occured") << o.report();
    ASSERT_TRUE(o.received.count("BIG.ZIP")) << o.report();
    const std::string& part = o.received["BIG.ZIP"];
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), 60000u);
    EXPECT_TRUE(part == call.offered["BIG.ZIP"].substr(0, part.size()))
        << "the bytes kept are the start of the file";
}

}  // namespace
