/*
 * Runs a whole call end to end: zarno as a child process, a far side program at the other end, and
 * a pty, relay or TCP address between them. place() lays out files under root_ and starts the far
 * side first, because the first line it prints names the line or address zarno is given. Once
 * zarno has ended, the far side's "done" comes before the line is inspected, and its input is
 * closed after that. What was seen ends up in an Outcome, which the expect functions judge without
 * touching the processes again.
 */
#include "whole_call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "rig/child.h"
#include "rig/pty.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, so a log that was not written reads as an
// empty one.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held. The parent directory has to exist already, which is why place()
// creates directories first.
void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Deterministic contents of every byte value.
std::string pseudoRandom(size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        // The arithmetic wraps modulo 2^32, so the same seed gives the same bytes on any platform.
        seed = seed * 1103515245u + 12345u;
        // Takes bits 23 to 30. The low bits of such a generator repeat after very short periods,
        // bit 0 after two steps.
        c = static_cast<char>(seed >> 23);
    }
    return s;
}

// A final newline adds no empty line, but an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "", "b". A carriage return stays on its line, which the expected dial string relies on.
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
        // Steps past the match so that one line cannot satisfy two expectations: lines {a, b} with
        // expected {a, a} returns "a".
        ++at;
    }
    return "";
}

size_t countLines(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    // The comparison is of the whole line, and its bool result adds 0 or 1.
    for (auto& l : lines) n += l == what;
    return n;
}

std::vector<std::string> partialsOf(const std::map<std::string, std::string>& files,
                                    const std::string& name) {
    std::vector<std::string> found;
    const std::string prefix = "." + name + ".zarno-part-";
    // rfind with position 0 tries the start of the name alone. For "A.ZIP" the prefix is
    // ".A.ZIP.zarno-part-".
    for (auto& [n, bytes] : files)
        if (n.rfind(prefix, 0) == 0) found.push_back(n);
    return found;
}

// Uses the first occurrence of the marker, and -1 means it is absent. atoll skips leading blanks
// and stops at the first non-digit, so "took 42 s" after "took" gives 42; with no digits there the
// result is 0.
long long numberAfter(const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + before.size());
}

namespace {

// One line of the child's output, waiting up to the deadline.
bool readLine(int fd, std::string* line, Clock::time_point deadline) {
    line->clear();
    for (;;) {
        // Recomputed on each pass, so the deadline bounds the whole line and not the gap between
        // two bytes. Less than a millisecond left rounds down to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the check above decides whether
        // time is up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        // One byte at a time, so nothing after the newline is consumed and the next call on this
        // descriptor starts at the following line.
        ssize_t n = read(fd, &c, 1);
        // End of file before a newline is a failure, though the partial text stays in *line for
        // the caller's message.
        if (n <= 0) return false;
        if (c == '\n') return true;
        *line += c;
    }
}

// Compares chosen fields instead of the raw structs, so padding and the other control characters
// cannot cause a difference.
bool sameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME] && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

std::string tail(const std::string& text, size_t n) {
    auto l = splitLines(text);
    std::string s;
    // The test keeps the unsigned subtraction from wrapping: 50 lines with n = 40 start at index
    // 10, 3 lines start at 0.
    for (size_t i = l.size() > n ? l.size() - n : 0; i < l.size(); ++i) s += l[i] + "\n";
    return s;
}

}  // namespace

std::string Outcome::report() const {
    return "zarno's output (last lines):\n" + tail(out, 40) + "\nfar side's log:\n" + farsideLog +
           (relayStats.empty() ? "" : "\nline: " + relayStats);
}

void WholeCall::SetUp() {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/zarno-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
}
void WholeCall::TearDown() {
    // The variable's mere presence keeps the directory, whatever its value.
    if (HasFailure() || std::getenv("ZARNO_E2E_KEEP")) {
        std::printf("kept for inspection: %s\n", root_.c_str());
    } else {
        // With an error_code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

Outcome WholeCall::place(const Call& call) {
    Outcome o;
    o.dir = root_ / "caller";
    fs::path offered = root_ / "farside" / "files";
    fs::create_directories(o.dir);
    fs::create_directories(offered);
    for (auto& [name, bytes] : call.offered) {
        // An offered name may contain subdirectories.
        fs::create_directories((offered / name).parent_path());
        writeAll(offered / name, bytes);
        if (call.offeredDate > 0) {
            // Access and modification time, both to the same whole second. An offeredDate of 0
            // leaves the time of writing.
            const timespec times[2] = {{call.offeredDate, 0}, {call.offeredDate, 0}};
            utimensat(AT_FDCWD, (offered / name).c_str(), times, 0);
        }
    }
    for (auto& [name, bytes] : call.present) writeAll(o.dir / name, bytes);

    // A virtual modem's called system: ifcico behind socat, whose port
    // string gives the number the modem dials.
    const bool overIp = call.over == "tcp" || call.over == "telnet";
    std::string number = "5551234";
    rig::Child called;
    if (call.over == "virtual-modem") {
        rig::ChildSetup calledSetup;
        calledSetup.argv = {FARSIDE_BIN, "--dir", offered.string(), "--log",
                            (root_ / "called.log").string(), "--listen", "tcp", "--peer",
                            "ifcico", "--timeout", std::to_string(call.limitSeconds + 30)};
        calledSetup.cwd = root_;
        calledSetup.pipeOut = true;
        called = rig::spawn(calledSetup);
        std::string address;
        if (called.pid < 0 ||
            !readLine(called.out, &address, Clock::now() + std::chrono::seconds(20)) ||
            address.rfind("tcp:", 0) != 0) {
            ADD_FAILURE() << "the called system did not listen: " << address;
            rig::waitChild(called.pid, Clock::now());
            return o;
        }
        // Drops the "tcp:" prefix: "tcp:host:port" leaves "host:port" as the number to dial.
        number = address.substr(4);
    }
    // The order must follow zarno's questions: net, node, phone number, then file names up to a
    // blank line. Over IP no number is asked for, so a number here would be taken as a file name.
    // A request for A.ZIP on a plain line gives "250\n1\n5551234\nA.ZIP\n\n".
    std::string answers = "250\n1\n" + (overIp ? std::string() : number + "\n");
    for (auto& r : call.requested) answers += r + "\n";
    answers += "\n";
    writeAll(root_ / "answers", answers);

    std::vector<std::string> simArgv = {FARSIDE_BIN, "--dir", offered.string(), "--log",
                                        (root_ / "farside.log").string(), "--greeting-log",
                                        (root_ / "greeting.bin").string(), "--trace",
                                        (root_ / "line").string(), "--hold", "--timeout",
                                        std::to_string(call.limitSeconds + 30)};
    for (auto& a : call.farsideOptions) simArgv.push_back(a);
    // ZARNO_E2E_SZ_MODE (say "-e" or "-w 4096") runs every sz of the suite
    // in that mode.
    if (const char* mode = std::getenv("ZARNO_E2E_SZ_MODE"); mode && call.peer == "lrzsz") {
        std::istringstream words(mode);
        // Words are split at white space and passed one by one: "-w 4096" becomes --sz-option -w
        // --sz-option 4096.
        for (std::string w; words >> w;) {
            simArgv.push_back("--sz-option");
            simArgv.push_back(w);
        }
    }
    simArgv.push_back("--peer");
    simArgv.push_back(call.peer);
    if (overIp) {
        simArgv.push_back("--listen");
        simArgv.push_back(call.over);
    }
    rig::ChildSetup simSetup;
    simSetup.argv = simArgv;
    simSetup.cwd = root_;
    // The output pipe carries the line's name and later "done"; the input pipe stays open to hold
    // the line until the checks are over.
    simSetup.pipeIn = simSetup.pipeOut = true;
    rig::Child sim = rig::spawn(simSetup);
    if (sim.pid < 0) {
        ADD_FAILURE() << "cannot start the far side";
        return o;
    }
    // Counted from before zarno starts, with 60 seconds beyond its limit for the far side to
    // finish and exit.
    auto simDeadline = Clock::now() + std::chrono::seconds(call.limitSeconds + 60);
    std::string slave;
    if (!readLine(sim.out, &slave, Clock::now() + std::chrono::seconds(overIp ? 20 : 10))) {
        ADD_FAILURE() << "the far side printed no line";
        rig::waitChild(sim.pid, Clock::now());
        return o;
    }

    // A damaged line: the relay takes the far side's line as one end and
    // gives zarno the other; it ends when zarno lets go of its end.
    rig::Child relay;
    if (!call.lineFaults.empty()) {
        rig::ChildSetup relaySetup;
        relaySetup.argv = {LINERELAY_BIN, "--a-device", slave, "--follow-hangup", "--stats",
                          (root_ / "relay.stats").string(), "--time-limit",
                          std::to_string(call.limitSeconds + 30)};
        for (auto& a : call.lineFaults) relaySetup.argv.push_back(a);
        relaySetup.argv.push_back((root_ / "zline").string());
        relaySetup.pipeOut = true;
        relay = rig::spawn(relaySetup);
        std::string ready;
        if (relay.pid < 0 || !readLine(relay.out, &ready, Clock::now() + std::chrono::seconds(10)) ||
            ready.find(" B=") == std::string::npos) {
            ADD_FAILURE() << "the line relay did not start";
            rig::waitChild(relay.pid, Clock::now());
            rig::waitChild(sim.pid, Clock::now());
            return o;
        }
        // Skips the three characters of " B=". From here on slave is the relay's end, so the modes
        // set below and zarno itself use that one.
        slave = ready.substr(ready.find(" B=") + 3);
    }

    // The line's modes before the call: a terminal in ordinary cooked
    // mode, quite unlike the raw mode zarno sets, so that a restore shows.
    termios before{};
    if (!overIp) {
        // O_NOCTTY keeps the line from becoming this process's controlling terminal, and
        // O_NONBLOCK keeps the open from waiting for carrier.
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
        // Read back because tcsetattr reports success even if just part of the request took
        // effect. The later comparison needs what the line really holds.
        tcgetattr(fd, &before);
        close(fd);
    }

    auto started = Clock::now();
    rig::ChildSetup zarnoSetup;
    zarnoSetup.argv = {ZARNO_BIN};
    zarnoSetup.argv.insert(zarnoSetup.argv.end(), call.options.begin(), call.options.end());
    zarnoSetup.argv.push_back(slave);
    // Received files land in zarno's working directory, which is read back as o.received at the
    // end.
    zarnoSetup.cwd = o.dir;
    zarnoSetup.stdinFile = (root_ / "answers").string();
    zarnoSetup.closeStdin = call.stdinClosed;
    zarnoSetup.stdoutLog = (root_ / "zarno.out").string();
    zarnoSetup.stderrToStdout = true;
    // Declared outside the branch so that the master stays open after zarno exits and can be
    // drained below.
    rig::Pty errTerminal;
    if (call.stderrOnTerminal) {
        std::string error;
        EXPECT_TRUE(errTerminal.open(&error)) << error;
        zarnoSetup.stderrToStdout = false;
        zarnoSetup.stderrLog = errTerminal.slaveName;
    }
    rig::Child zarno = rig::spawn(zarnoSetup);
    if (call.probeAfterSeconds > 0 && !overIp) {
        std::this_thread::sleep_until(started + std::chrono::seconds(call.probeAfterSeconds));
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // If the line cannot be opened, both probe results keep their initial values.
        if (fd >= 0) {
            int excl = 0;
            o.exclusiveDuring = ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
            // This descriptor comes from its own open, so its lock conflicts with one zarno holds.
            // EWOULDBLOCK tells a held lock from other errors; a lock won here is dropped by the
            // close.
            o.lockedDuring = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            close(fd);
        }
    }
    rig::ChildExit zarnoEnd =
        rig::waitChild(zarno.pid, started + std::chrono::seconds(call.limitSeconds));
    // A normal exit keeps its code, a killed child gives -1, and death by another signal gives 128
    // plus its number, so signal 11 becomes 139.
    o.zarnoExit = zarnoEnd.exited ? zarnoEnd.code : zarnoEnd.killed ? -1 : 128 + zarnoEnd.signal;
    o.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    o.out = readAll(root_ / "zarno.out");
    o.lines = splitLines(o.out);
    if (call.stderrOnTerminal) {
        // Without this the loop would block once the terminal's buffered output has been read.
        rig::setNonBlocking(errTerminal.master);
        char buf[4096];
        for (ssize_t n; (n = read(errTerminal.master, buf, sizeof buf)) > 0;)
            o.terminal.append(buf, static_cast<size_t>(n));
    }

    // The far side says "done" once it has seen the caller let go of the
    // line (or has hung up itself); the line stays until we close its input.
    std::string done;
    // Other lines are skipped. Each line gets a fresh 70 seconds, and end of file or a timeout
    // also ends the loop.
    while (readLine(sim.out, &done, Clock::now() + std::chrono::seconds(70)) &&
           done.rfind("done", 0) != 0) {
    }
    if (relay.pid > 0) {
        relay.closePipes();
        // The statistics are read after this wait, to give the relay time to finish writing them.
        rig::waitChild(relay.pid, Clock::now() + std::chrono::seconds(10));
        o.relayStats = readAll(root_ / "relay.stats");
    }
    // Over IP or behind a relay the line is not checked, and lineChecked keeps its initial value.
    int fd = relay.pid > 0 || overIp ? -1 : open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        o.lineChecked = true;
        o.reopened = flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Starts at 1, and a failed ioctl counts as exclusive, so an unanswered query shows up as
        // a line not released.
        int excl = 1;
        o.exclusiveAfter = ioctl(fd, TIOCGEXCL, &excl) != 0 || excl != 0;
        termios after{};
        o.modesRestored = tcgetattr(fd, &after) == 0 && sameModes(before, after);
        close(fd);
    }
    // Must precede the wait: the far side holds the line until its input closes.
    sim.closePipes();
    rig::ChildExit simEnd = rig::waitChild(sim.pid, simDeadline);
    o.farsideExit = simEnd.exited ? simEnd.code : -1;
    o.farsideLog = readAll(root_ / "farside.log");
    if (called.pid > 0) {
        rig::ChildExit calledEnd = rig::waitChild(called.pid, simDeadline);
        // The called system's failure is reported only when the far side itself succeeded, so an
        // earlier failure code is not overwritten.
        if (o.farsideExit == 0 && (!calledEnd.exited || calledEnd.code != 0))
            o.farsideExit = calledEnd.exited ? calledEnd.code : -1;
        called.closePipes();
        o.farsideLog += "called system's log:\n" + readAll(root_ / "called.log");
    }
    o.greeting = readAll(root_ / "greeting.bin");
    // This takes in whatever lies in the directory, including files from call.present and leftover
    // partial files.
    for (auto& e : fs::directory_iterator(o.dir)) o.received[e.path().filename()] = readAll(e.path());
    std::printf("call took %.1f s\n", o.seconds);
    expectVerdictLast(o);
    return o;
}

// Whatever the call, a script learns its outcome from the last line: the
// verdict that the exit status says, and a failure's code is that of the
// latched line before it.
void expectVerdictLast(const Outcome& o) {
    if (o.zarnoExit < 0 || o.zarnoExit == 2) return;  // killed, or never placed
    ASSERT_FALSE(o.lines.empty()) << o.report();
    const std::string& last = o.lines.back();
    if (o.zarnoExit == 0) {
        EXPECT_EQ(last, "call complete") << o.report();
        return;
    }
    std::smatch m;
    // regex_match has to cover the whole line. "call failed: no answer (ABC123)" captures
    // "ABC123", and the line before must then start with "ABC123 ".
    ASSERT_TRUE(std::regex_match(last, m, std::regex(R"(call failed: .+ \(([A-Z]{3}[0-9]{3})\))")))
        << "the last line: " << last << "\n" << o.report();
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_EQ(o.lines[o.lines.size() - 2].rfind(m[1].str() + " ", 0), 0u) << o.report();
}

// Net and node of the called system as four hex digits each: 00FA is 250 and 0001 is 1, matching
// the answers place() writes.
const std::string kRequestFile = "00FA0001.REQ";

// The operator's side of the dialogue and the dialling, as zarno prints them.
const std::vector<std::string> kDialogueAndDial = {
    "enter destination net", "enter destination node", "enter destination phone number",
    "enter filenames that you want, blank line to end", "sending string ATDT5551234\r",
    "waiting for connect", "received C", "got connect", "sending hello"};

bool isPacket(const std::string& name) {
    // The size test also keeps size() - 4 from wrapping on short names, and a bare ".PKT" does not
    // count.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".PKT") == 0;
}

// Low byte first: FA 00 gives 250. The unsigned casts stop bytes above 7F from being
// sign-extended. The caller must make sure that at + 1 lies within the string.
static unsigned word(const std::string& bytes, size_t at) {
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

// The request report: the packet the mailer said it sent, with as many bytes
// as it said, from 2:250/1 to the caller, 666:666/666, and ended as a packet
// is (the message's NUL and the packet's two NULs).
void expectStatusPacket(const Outcome& o) {
    std::vector<std::string> packets;
    for (auto& [name, bytes] : o.received)
        if (isPacket(name)) packets.push_back(name);
    ASSERT_EQ(packets.size(), 1u) << o.report();
    const std::string& pkt = o.received.at(packets[0]);
    std::smatch m;
    const std::regex sent("as \"" + packets[0] + "\" \\(([0-9]+) bytes\\)");
    ASSERT_TRUE(std::regex_search(o.farsideLog, m, sent)) << o.report();
    EXPECT_EQ(pkt.size(), std::stoul(m[1])) << packets[0];
    // Must come before the reads below, which reach offset 23 and the last three bytes.
    ASSERT_GE(pkt.size(), 61u);
    EXPECT_EQ(word(pkt, 0), 1u) << "from node 1";
    EXPECT_EQ(word(pkt, 20), 250u) << "of net 250";
    EXPECT_EQ(word(pkt, 2), 666u) << "to node 666";
    EXPECT_EQ(word(pkt, 22), 666u) << "of net 666";
    EXPECT_EQ(word(pkt, 18), 2u) << "a type 2 packet";
    EXPECT_EQ(pkt.substr(pkt.size() - 3), std::string(3, '\0'));
    EXPECT_NE(pkt.find("File request"), std::string::npos);
}

std::vector<std::string> namesBesides(const Outcome& o) {
    std::vector<std::string> names;
    for (auto& [name, bytes] : o.received)
        if (name != kRequestFile && !isPacket(name)) names.push_back(name);
    return names;
}

// A good call: both ends content, exactly these files besides the request
// file and the packet, each byte for byte, the status packet, and the session
// ended as the mailer expects (our ZFIN answered, its "OO" read, and only
// then the line dropped).
void expectServed(const Outcome& o, const Call& call, std::vector<std::string> names) {
    EXPECT_EQ(o.zarnoExit, 0) << o.report();
    EXPECT_EQ(o.farsideExit, 0) << o.report();
    // Vectors compare position by position, so the caller may list the names in any order. A name
    // listed twice would fail.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(namesBesides(o), names) << o.report();
    for (auto& name : names) {
        ASSERT_TRUE(o.received.count(name)) << name << " did not arrive\n" << o.report();
        const std::string& got = o.received.at(name);
        // Each name must be a key of call.offered, or at() throws.
        const std::string& sent = call.offered.at(name);
        // EXPECT_TRUE on the comparison prints the two sizes on failure, where EXPECT_EQ would
        // dump both contents.
        EXPECT_TRUE(got == sent) << name << ": " << got.size() << " bytes, expected " << sent.size();
    }
    expectStatusPacket(o);
    ASSERT_GE(o.lines.size(), 2u);
    // Header type 8 is ZFIN in ZMODEM, so nothing else may be printed between it and the verdict.
    EXPECT_EQ(o.lines[o.lines.size() - 2], "sending header 8") << o.report();
    EXPECT_EQ(o.lines.back(), "call complete") << o.report();
}

// Unlike the dialled dialogue, this has no phone number question and no modem exchange.
std::vector<std::string> dialogueAndConnect(const std::string& address) {
    return {"enter destination net", "enter destination node",
            "enter filenames that you want, blank line to end", "connecting to " + address,
            "connected", "sending hello"};
}

void expectLineReleased(const Outcome& o) {
    // Stops here if the line was not reopened, since the fields below are filled in only by that
    // check.
    ASSERT_TRUE(o.lineChecked) << "the line was gone after the call";
    EXPECT_TRUE(o.reopened) << "a second open of the line could not lock it";
    EXPECT_TRUE(o.modesRestored) << "the line's modes were not restored";
    EXPECT_FALSE(o.exclusiveAfter) << "the line was left in exclusive mode";
}


}  // namespace e2e
