// SPDX-License-Identifier: MIT
// The engine against lrzsz on real pseudo-terminals: our sender into rz, sz
// into our receiver, every file compared byte for byte. Our side runs either
// in this process (exact view of the latch and the progress lines) or as the
// zmdrive program, the way a user runs it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "endpoint/endpoint.h"
#include "pty_harness.h"
#include "serial/comport.h"
#include "wire_scan.h"
#include "zmodem/receiver.h"
#include "zmodem/sender.h"
#include "zmodem/zmsession.h"

#ifndef ZMDRIVE_PATH
#error "ZMDRIVE_PATH must name the zmdrive binary"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using peers::ChildExit;
using peers::ChildSetup;
using peers::TempDir;

const char* const kRz = "/usr/bin/rz";
const char* const kSz = "/usr/bin/sz";

// ---------------------------------------------------------------- payloads

std::string sized(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// Every byte value, ascending, descending and in steps, several times over.
std::string allBytes() {
    std::string s;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    for (int b = 255; b >= 0; --b) s.push_back(static_cast<char>(b));
    for (int step : {3, 5, 127})
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>((b * step) & 0xFF));
    return s;
}

// Only bytes that a ZMODEM line treats specially: the escaped ones, CR with
// and without the high bit, '@' with and without it (the CR after '@' is
// escaped by careful senders), ZPAD and the frame-end letters. Every pair,
// then long runs of each, so that escapes meet each other and subpacket ends.
std::string escapeBytes() {
    const unsigned char set[] = {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x98,
                                 0x0D, 0x8D, 0x40, 0xC0, 0x2A, 0x68, 0x69, 0x7F, 0xFF};
    std::string s;
    for (unsigned char a : set)
        for (unsigned char b : set) {
            s.push_back(static_cast<char>(a));
            s.push_back(static_cast<char>(b));
        }
    for (int rep = 0; rep < 40; ++rep) s += "@\r@\r\r@\xC0\x8D\xC0\r@\x8D";
    for (unsigned char a : set) s.append(300, static_cast<char>(a));
    // A run of ZDLE across a whole block boundary.
    s.append(2100, '\x18');
    return s;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(rng() & 0xFF);
    return s;
}

struct Payload {
    const char* name;  // test name part and file name stem
    std::string (*make)();
    int limitSeconds;
};

const Payload kPayloads[] = {
    {"size0", [] { return sized(0); }, 60},
    {"size1", [] { return sized(1); }, 60},
    {"size30", [] { return sized(30); }, 60},
    {"size1023", [] { return sized(1023); }, 60},
    {"size1024", [] { return sized(1024); }, 60},
    {"size1025", [] { return sized(1025); }, 60},
    {"size1500", [] { return sized(1500); }, 60},
    {"size3000", [] { return sized(3000); }, 60},
    {"allbytes", allBytes, 60},
    {"escapes", escapeBytes, 60},
    {"random5m", [] { return randomBytes(5 * 1024 * 1024 + 517, 20240611); }, 150},
};

const Payload& payload(const std::string& name) {
    for (const Payload& p : kPayloads)
        if (name == p.name) return p;
    std::abort();
}

struct File {
    std::string name;
    std::string bytes;
};

// ---------------------------------------------------------------- our side

enum class Ours { InProcess, Driver };

const char* oursName(Ours o) { return o == Ours::InProcess ? "InProcess" : "Zmdrive"; }

struct OurRun {
    bool latched = false;
    std::string latchedText;
    std::string output;  // progress lines (in-process) or the driver's stdout
    ChildExit driverExit;
    std::string terminal;  // what the driver wrote to a terminal on standard error
};

// Runs one side of the engine on the line in this process, as the driver
// does, with the progress lines captured. The current directory must be the
// one to send from or receive into.
OurRun runEngine(const std::string& line, bool send, const std::string& pattern) {
    static ComPort port;
    static ZMEndpoint endpoint;
    static ZMSession session;
    port = ComPort{};
    endpoint = ZMEndpoint{};
    session = ZMSession{};
    resetLatch();
    OurRun run;
    conCapture(&run.output);
    comOpen(&port, line.c_str());
    bool opened = !errorPending;
    if (opened) {
        attachPort(&endpoint, &port);
        initDefaults(&session);
        attach(&session, &endpoint);
        if (send) {
            buildSendList(&endpoint, pattern.c_str());
            sendSession(&session);
        } else {
            receiveSession(&session);
        }
    }
    run.latched = errorPending != 0;
    run.latchedText = run.latched ? errorText : "";
    if (opened) comClose(&port);
    conCapture(nullptr);
    fileRelease(&endpoint);
    std::free(session.bufStart);
    resetLatch();
    return run;
}

// ---------------------------------------------------------------- one transfer

struct Transfer {
    bool weSend = true;               // our sender into rz, else sz into our receiver
    Ours ours = Ours::InProcess;
    std::vector<File> files;
    std::vector<std::string> peerOptions;  // extra options for rz or sz
    int limitSeconds = 60;
    long damageToPeer = -1;  // offset of a byte to damage on its way, or -1
    long damageToUs = -1;
    bool stderrOnTerminal = false;  // the driver's standard error is a terminal
};

struct TransferResult {
    OurRun ours;
    ChildExit peer;
    peers::WireSummary peerToUs;  // what the far side put on the line
    peers::WireSummary usToPeer;  // what we put on it
};

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {kRz, kSz})
            ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: install Debian's lrzsz";
        ASSERT_FALSE(tmp_.path().empty()) << "no temporary directory";
    }

    // Runs the transfer, then checks everything a user would: both sides
    // ended well, and the receiving directory holds exactly the files sent,
    // byte for byte.
    TransferResult runAndCheck(const Transfer& t) {
        TransferResult r;
        std::string src = tmp_.sub("out");
        std::string dst = tmp_.sub("in");
        for (const File& f : t.files) EXPECT_TRUE(peers::writeFile(src + "/" + f.name, f.bytes));
        // Each file sz sends has a date of its own, long past: the copy we
        // receive must carry it.
        constexpr time_t kDated = 1'500'000'000;
        if (!t.weSend) {
            for (size_t i = 0; i < t.files.size(); ++i) {
                const timespec times[2] = {{kDated, 0}, {kDated + time_t(i) * 61, 0}};
                EXPECT_EQ(utimensat(AT_FDCWD, (src + "/" + t.files[i].name).c_str(), times, 0), 0);
            }
        }

        peers::Line line;
        std::string err;
        if (!line.open(&err)) {
            ADD_FAILURE() << err;
            return r;
        }
        if (t.damageToPeer >= 0) line.relay->damageBtoA(static_cast<std::uint64_t>(t.damageToPeer));
        if (t.damageToUs >= 0) line.relay->damageAtoB(static_cast<std::uint64_t>(t.damageToUs));
        auto deadline = Clock::now() + std::chrono::seconds(t.limitSeconds);
        std::string peerLog = tmp_.path() + "/peer.log";
        std::string driverLog = tmp_.path() + "/zmdrive.log";

        ChildSetup peer;
        peer.argv = {t.weSend ? kRz : kSz};
        peer.argv.insert(peer.argv.end(), t.peerOptions.begin(), t.peerOptions.end());
        // ZARNO_PEER_VERBOSE=1 makes the peer's log tell what it saw.
        if (const char* v = std::getenv("ZARNO_PEER_VERBOSE"); v && *v == '1')
            peer.argv.push_back("-vvv");
        if (!t.weSend)
            for (const File& f : t.files) peer.argv.push_back(f.name);
        peer.cwd = t.weSend ? dst : src;
        peer.ttyFd = line.farEnd.slave;
        peer.controllingTty = true;
        peer.stderrLog = peerLog;
        pid_t peerPid = peers::spawn(peer, &err);
        if (peerPid < 0) {
            ADD_FAILURE() << err;
            return r;
        }

        // Our sender sends every file of its directory, in directory order.
        std::string pattern = "*";
        if (t.ours == Ours::Driver) {
            ChildSetup drv;
            drv.argv = {ZMDRIVE_PATH, line.ourEnd.slaveName, t.weSend ? "send" : "receive"};
            if (t.weSend) drv.argv.push_back(pattern);
            drv.cwd = t.weSend ? src : dst;
            drv.stdoutLog = driverLog;
            drv.stderrLog = driverLog + ".err";
            peers::Pty errTerminal;
            if (t.stderrOnTerminal) {
                if (!errTerminal.open(&err)) ADD_FAILURE() << err;
                drv.stderrLog = errTerminal.slaveName;
            }
            pid_t drvPid = peers::spawn(drv, &err);
            if (drvPid < 0) {
                ADD_FAILURE() << err;
            } else {
                r.ours.driverExit = peers::waitChild(drvPid, deadline);
                r.ours.output = peers::readFileOr(driverLog, "");
                if (!t.stderrOnTerminal) {
                    r.ours.output += peers::readFileOr(driverLog + ".err", "");
                } else {
                    fcntl(errTerminal.master, F_SETFL, O_NONBLOCK);
                    char buf[4096];
                    for (ssize_t n; (n = read(errTerminal.master, buf, sizeof buf)) > 0;)
                        r.ours.terminal.append(buf, static_cast<size_t>(n));
                }
            }
        } else {
            char here[4096];
            EXPECT_NE(getcwd(here, sizeof here), nullptr);
            EXPECT_EQ(chdir((t.weSend ? src : dst).c_str()), 0);
            peers::Watchdog dog(peerPid, deadline);
            r.ours = runEngine(line.ourEnd.slaveName, t.weSend, pattern);
            dog.cancel();
            EXPECT_EQ(chdir(here), 0);
            EXPECT_FALSE(dog.fired()) << "the peer was killed at the time limit";
        }
        r.peer = peers::waitChild(peerPid, deadline);
        // Let the last bytes through before the relay stops (the peer's "OO").
        usleep(20000);
        std::string toUs = line.relay->traceAtoB();
        std::string fromUs = line.relay->traceBtoA();
        if (t.damageToPeer >= 0 || t.damageToUs >= 0) {
            EXPECT_TRUE(line.relay->damaged()) << "the line was to be hit, but was not";
        }
        line.close();
        r.peerToUs = peers::scanWire(toUs);
        r.usToPeer = peers::scanWire(fromUs);

        bool ok = !::testing::Test::HasFailure();
        // Both ends.
        if (t.ours == Ours::InProcess) {
            EXPECT_FALSE(r.ours.latched) << "error left latched: " << r.ours.latchedText;
        } else {
            EXPECT_TRUE(r.ours.driverExit.exited && r.ours.driverExit.code == 0)
                << "zmdrive: " << r.ours.driverExit.describe();
        }
        EXPECT_TRUE(r.peer.exited && r.peer.code == 0)
            << (t.weSend ? "rz: " : "sz: ") << r.peer.describe();

        // The files.
        std::vector<std::string> want;
        for (const File& f : t.files) want.push_back(f.name);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(peers::listDir(dst), want) << "files in the receiving directory";
        for (const File& f : t.files) {
            std::string got;
            if (!peers::readFile(dst + "/" + f.name, &got)) continue;  // reported above
            EXPECT_TRUE(got == f.bytes)
                << f.name << ": " << peers::describeDifference(f.bytes, got);
        }
        if (!t.weSend) {
            for (size_t i = 0; i < t.files.size(); ++i) {
                struct stat st{};
                if (::stat((dst + "/" + t.files[i].name).c_str(), &st) != 0) continue;
                EXPECT_EQ(st.st_mtime, kDated + time_t(i) * 61) << t.files[i].name << ": its date";
            }
        }
        if (!t.weSend && t.ours == Ours::InProcess) {
            size_t closes = 0;
            for (size_t p = 0; (p = r.ours.output.find("closing file\n", p)) != std::string::npos; ++p)
                ++closes;
            // A sender may offer a file again: sz does when an answer of ours
            // to its ZSINIT came twice (our ZRINIT met its ZRQINIT on the
            // line, likely on a loaded machine). An empty file offered again
            // is made again; one offered again while its data comes is not.
            // At least one close per file, then, and no more than the offers
            // the line's trace shows.
            const size_t offers = r.peerToUs.fileOffers;
            EXPECT_GE(closes, t.files.size()) << "a \"closing file\" for each file received";
            EXPECT_LE(closes, std::max(t.files.size(), offers))
                << "a \"closing file\" more than the file was offered";
        }

        const char* show = std::getenv("ZARNO_PEER_SHOW");
        if ((ok && ::testing::Test::HasFailure()) || (show && *show == '1')) {
            std::ostringstream report;
            report << "our side, last lines:\n"
                          << peers::lastLines(r.ours.output, show ? 200 : 25) << "\npeer's log:\n"
                          << peers::lastLines(peers::readFileOr(peerLog, ""), 60)
                          << "\nline, far side to us (" << toUs.size() << " bytes), tail:\n"
                          << peers::hexTail(toUs, 256) << "\nline, us to far side ("
                          << fromUs.size() << " bytes), tail:\n"
                          << peers::hexTail(fromUs, 256);
            if (::testing::Test::HasFailure()) ADD_FAILURE() << report.str();
            else std::printf("%s\n", report.str().c_str());
        }
        return r;
    }

    TempDir tmp_;
};

// ---------------------------------------------------------------- progress

// ---------------------------------------------------------------- refused names

// sz offers a name with an escape sequence between two good files: the
// driver refuses it with ZSKIP and a line that shows it escaped, makes no
// file of it, and sz goes on with the next file.
TEST_F(PeerTest, ANameWithControlBytesIsSkippedAndTheBatchGoesOn) {
    const std::string src = tmp_.sub("out"), dst = tmp_.sub("in");
    const std::string bad = "BAD\x1b[2J.TXT";
    const File files[] = {{"GOOD1.TXT", sized(3000)}, {bad, sized(500)}, {"GOOD2.TXT", allBytes()}};
    for (const File& f : files) ASSERT_TRUE(peers::writeFile(src + "/" + f.name, f.bytes));
    peers::Line line;
    std::string err;
    ASSERT_TRUE(line.open(&err)) << err;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<std::string> szArgs = {kSz};
    for (const File& f : files) szArgs.push_back(f.name);
    const ChildSetup sz = peers::farEndChild(line, szArgs, src, tmp_.path() + "/sz.log");
    pid_t szPid = peers::spawn(sz, &err);
    ASSERT_GT(szPid, 0) << err;
    ChildSetup drv;
    drv.argv = {ZMDRIVE_PATH, line.ourEnd.slaveName, "receive"};
    drv.cwd = dst;
    drv.stdoutLog = tmp_.path() + "/zmdrive.log";
    pid_t drvPid = peers::spawn(drv, &err);
    ASSERT_GT(drvPid, 0) << err;
    const ChildExit ours = peers::waitChild(drvPid, deadline);
    const ChildExit theirs = peers::waitChild(szPid, deadline);
    line.close();

    const std::string log = peers::readFileOr(drv.stdoutLog, "");
    EXPECT_TRUE(ours.exited && ours.code == 0) << ours.describe();
    EXPECT_TRUE(theirs.exited && theirs.code == 0) << "sz: " << theirs.describe();
    EXPECT_NE(log.find("file name holds control characters, skipping BAD\\x1b[2J.TXT\n"
                       "sending header 5\n"),
              std::string::npos)
        << peers::lastLines(log, 40);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(peers::listDir(dst), (std::vector<std::string>{"GOOD1.TXT", "GOOD2.TXT"}));
    std::string got;
    EXPECT_TRUE(peers::readFile(dst + "/GOOD1.TXT", &got) && got == files[0].bytes);
    EXPECT_TRUE(peers::readFile(dst + "/GOOD2.TXT", &got) && got == files[2].bytes);
}

// A person at a terminal sees each file's progress on standard error; with
// standard error sent anywhere else there is none, and standard output is
// the same either way.
TEST_F(PeerTest, ProgressOnlyWhereStandardErrorIsATerminal) {
    Transfer t;
    t.weSend = false;
    t.ours = Ours::Driver;
    t.files = {{"SMALL.TXT", std::string(3000, 'x')}, {"NODEDIFF.BIN", std::string(70000, '\x18')}};
    t.stderrOnTerminal = true;
    const TransferResult onTerminal = runAndCheck(t);
    EXPECT_NE(onTerminal.ours.terminal.find("\rSMALL.TXT  3000/3000  100%  "), std::string::npos)
        << onTerminal.ours.terminal;
    EXPECT_NE(onTerminal.ours.terminal.find("\rNODEDIFF.BIN  70000/70000  100%  "),
              std::string::npos)
        << onTerminal.ours.terminal;
    EXPECT_EQ(onTerminal.ours.terminal.back(), '\n') << "the last file's line is ended";

    t.stderrOnTerminal = false;
    const TransferResult logged = runAndCheck(t);
    EXPECT_EQ(logged.ours.output.find("100%"), std::string::npos) << "nothing drawn in a log";
    // Whether sz's ZRQINIT meets our first ZRINIT depends on timing; from
    // the first offer on, both runs print the same lines.
    const auto fromOffer = [](const std::string& out) {
        return out.substr(std::min(out.find("received headerType 4\n"), out.size()));
    };
    EXPECT_FALSE(fromOffer(logged.ours.output).empty());
    EXPECT_EQ(fromOffer(logged.ours.output), fromOffer(onTerminal.ours.output))
        << "standard output is the same";
}

// ---------------------------------------------------------------- the size table

struct TableCase {
    const char* payload;
    bool weSend;
    Ours ours;
};

std::vector<TableCase> tableCases() {
    std::vector<TableCase> v;
    for (const Payload& p : kPayloads)
        for (bool weSend : {true, false})
            for (Ours o : {Ours::InProcess, Ours::Driver}) v.push_back({p.name, weSend, o});
    return v;
}

void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.payload << (c.weSend ? " into rz, " : " from sz, ") << oursName(c.ours);
}

class SizeTable : public PeerTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(SizeTable, FileArrivesWhole) {
    const TableCase& c = GetParam();
    const Payload& p = payload(c.payload);
    Transfer t;
    t.weSend = c.weSend;
    t.ours = c.ours;
    t.files = {{std::string(p.name) + ".bin", p.make()}};
    t.limitSeconds = p.limitSeconds;
    runAndCheck(t);
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, SizeTable, ::testing::ValuesIn(tableCases()),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                             return std::string(info.param.weSend ? "IntoRz_" : "FromSz_") +
                                    oursName(info.param.ours) + "_" + info.param.payload;
                         });

// ---------------------------------------------------------------- batches

std::vector<File> batchFiles() {
    return {{"alpha.bin", sized(0)},
            {"bravo.bin", sized(1025)},
            {"charlie.bin", escapeBytes()},
            {"delta.bin", allBytes()},
            {"echo.bin", randomBytes(300 * 1024 + 3, 7)}};
}

void PrintTo(Ours o, std::ostream* os) { *os << oursName(o); }

class Batch : public PeerTest, public ::testing::WithParamInterface<Ours> {};

TEST_P(Batch, SzSendsSeveralFiles) {
    Transfer t;
    t.weSend = false;
    t.ours = GetParam();
    t.files = batchFiles();
    runAndCheck(t);
}

TEST_P(Batch, RzTakesSeveralFiles) {
    Transfer t;
    t.weSend = true;
    t.ours = GetParam();
    t.files = batchFiles();
    runAndCheck(t);
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, Batch, ::testing::Values(Ours::InProcess, Ours::Driver),
                         [](const ::testing::TestParamInfo<Ours>& info) {
                             return std::string(oursName(info.param));
                         });

// ---------------------------------------------------------------- a hit on the line

// One damaged byte in a data subpacket. The receiver asks for the data again
// with ZRPOS; on a fast line that request reaches our sender after the whole
// file and its ZEOF went out, so the sender must send everything from there
// to the end again, not just one block, or the file arrives cut short.
struct DamageCase {
    const char* name;
    bool weSend;
    Ours ours;
    size_t size;
    long offset;  // in the stream from the sending side
    std::vector<std::string> peerOptions = {};
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.size << " bytes, byte " << c.offset << " damaged";
}

class LineHit : public PeerTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(LineHit, DataAskedForAgainArrivesWhole) {
    const DamageCase& c = GetParam();
    Transfer t;
    t.weSend = c.weSend;
    t.ours = c.ours;
    t.files = {{"hit.bin", sized(c.size)}};
    (c.weSend ? t.damageToPeer : t.damageToUs) = c.offset;
    t.peerOptions = c.peerOptions;
    TransferResult r = runAndCheck(t);
    if (c.ours == Ours::InProcess) {
        // Our side saw the request for the data again, or made it.
        const std::string& out = r.ours.output;
        if (c.weSend) {
            EXPECT_NE(out.find("in SM_ACTIONRPOS\n"), std::string::npos);
        } else {
            EXPECT_NE(out.find("sending header 9\n"), out.rfind("sending header 9\n"))
                << "a second ZRPOS";
            // sz ends the first subpacket after a reposition with ZCRCW and
            // waits for ZACK; answered, the one hit costs nothing more.
            EXPECT_GT(r.peerToUs.waitEnds, 0u);
            EXPECT_NE(out.find("sending header 3\n"), std::string::npos) << "a ZACK";
            EXPECT_EQ(out.find("ZMD009"), std::string::npos) << "no timeout after the hit";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lrzsz, LineHit,
    ::testing::Values(
        // First block of a file of several: rz asks from 0 once everything is out.
        DamageCase{"IntoRz_InProcess_FirstBlock", true, Ours::InProcess, 5000, 600},
        DamageCase{"IntoRz_Zmdrive_FirstBlock", true, Ours::Driver, 5000, 600},
        DamageCase{"IntoRz_InProcess_ThirdBlock", true, Ours::InProcess, 5000, 2700},
        DamageCase{"FromSz_InProcess_Early", false, Ours::InProcess, 20000, 3000},
        DamageCase{"FromSz_Zmdrive_Early", false, Ours::Driver, 20000, 3000},
        // Windowed and fully escaped senders after a hit.
        DamageCase{"FromSz_Window4k_Early", false, Ours::InProcess, 20000, 3000, {"-w", "4096"}},
        DamageCase{"FromSz_Window4k_Late", false, Ours::InProcess, 20000, 14000, {"-w", "4096"}},
        DamageCase{"FromSz_EscapeAll_Early", false, Ours::InProcess, 20000, 3000, {"-e"}},
        DamageCase{"IntoRz_EscapeAll_FirstBlock", true, Ours::InProcess, 5000, 600, {"-e"}}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- sz's options

// The modes of sz that change what our receiver meets: CRC-16 frames, longer
// subpackets, every control character escaped (announced by ZSINIT),
// windows acknowledged mid-frame (ZCRCQ), short frames, and fewer escapes.
// The line is read back to prove the peer did what was asked.
struct SzVariant {
    const char* name;
    std::vector<std::string> options;
    bool crc16;
    size_t longestAtMost;     // the longest subpacket allowed on the line
    bool exactlyThatLong;     // and a file long enough has one that long
    bool escapesAll;          // ZSINIT first, and no control byte bare in the data
    bool queries;             // a file longer than the window sees ZCRCQ
};

struct VariantCase {
    const SzVariant* variant;
    const char* payload;
};

const SzVariant kVariants[] = {
    {"Default", {}, false, 1024, false, false, false},
    {"Crc16", {"-o"}, true, 1024, false, false, false},
    {"Try8k", {"-8"}, false, 8192, false, false, false},
    {"Blocks8k", {"--start-8k"}, false, 8192, true, false, false},
    {"Crc16Blocks8k", {"-o", "--start-8k"}, true, 8192, true, false, false},
    {"Try4k", {"-4"}, false, 4096, false, false, false},
    {"EscapeAll", {"-e"}, false, 1024, false, true, false},
    {"Window4k", {"-w", "4096"}, false, 1024, false, false, true},
    {"Window1kFrames512", {"-w", "1024", "-l", "512"}, false, 1024, false, false, true},
    {"Turbo", {"-T"}, false, 1024, false, false, false},
};

std::vector<VariantCase> variantCases() {
    std::vector<VariantCase> v;
    for (const SzVariant& s : kVariants)
        for (const char* p : {"size0", "size1", "size1024", "size3000", "allbytes", "escapes", "random5m"})
            v.push_back({&s, p});
    return v;
}

void PrintTo(const VariantCase& c, std::ostream* os) {
    *os << "sz";
    for (const std::string& o : c.variant->options) *os << ' ' << o;
    *os << ", " << c.payload;
}

class SzOptions : public PeerTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(SzOptions, ReceiverFollows) {
    const VariantCase& c = GetParam();
    const SzVariant& v = *c.variant;
    const Payload& p = payload(c.payload);
    Transfer t;
    t.weSend = false;
    t.ours = Ours::InProcess;
    t.files = {{std::string(p.name) + ".bin", p.make()}};
    t.peerOptions = v.options;
    t.limitSeconds = p.limitSeconds;
    TransferResult r = runAndCheck(t);

    const peers::WireSummary& w = r.peerToUs;
    if (v.crc16) {
        EXPECT_GT(w.crc16Headers, 0u);
        EXPECT_EQ(w.crc32Headers, 0u);
    } else {
        EXPECT_EQ(w.crc16Headers, 0u);
        EXPECT_GT(w.crc32Headers, 0u);
    }
    // The bytes of the subpackets seen on the line cover the file (more when
    // something was sent again).
    const size_t size = t.files[0].bytes.size();
    const bool traced = size < peers::Relay::kTraceLimit / 2;
    if (traced) {
        EXPECT_GE(w.subpacketBytes, size);
    }
    EXPECT_LE(w.longestSubpacket, v.longestAtMost);
    if (v.exactlyThatLong && size > v.longestAtMost) {
        EXPECT_EQ(w.longestSubpacket, v.longestAtMost);
    }
    EXPECT_EQ(w.senderInits > 0, v.escapesAll) << "ZSINIT";
    if (v.escapesAll) {
        EXPECT_EQ(w.bareControls, 0u);
    }
    if (v.queries && traced && size > 4096) {
        EXPECT_GT(w.queryEnds, 0u) << "ZCRCQ within a frame";
    }
    // A mode the receiver follows costs no timeout.
    EXPECT_EQ(r.ours.output.find("ZMD009"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, SzOptions, ::testing::ValuesIn(variantCases()),
                         [](const ::testing::TestParamInfo<VariantCase>& info) {
                             return std::string(info.param.variant->name) + "_" +
                                    info.param.payload;
                         });

// ---------------------------------------------------------------- rz's options

// rz -e asks in its ZRINIT for every control character escaped and throws
// away those that come bare: our sender must escape them all.
struct RzCase {
    const char* name;
    std::vector<std::string> options;
    bool escapesAll;
    const char* payload;
};

void PrintTo(const RzCase& c, std::ostream* os) { *os << c.name << ", " << c.payload; }

std::vector<RzCase> rzCases() {
    std::vector<RzCase> v;
    for (const char* p : {"size30", "allbytes", "escapes", "random5m"}) {
        v.push_back({"Default", {}, false, p});
        v.push_back({"EscapeAll", {"-e"}, true, p});
    }
    return v;
}

class RzOptions : public PeerTest, public ::testing::WithParamInterface<RzCase> {};

TEST_P(RzOptions, SenderFollows) {
    const RzCase& c = GetParam();
    const Payload& p = payload(c.payload);
    Transfer t;
    t.weSend = true;
    t.ours = Ours::InProcess;
    // A request file's lines end in CR LF, which rz -e must get escaped.
    t.files = {{std::string(p.name) + ".bin", p.make() + "FILES\r\nNODELIST\r\n"}};
    t.peerOptions = c.options;
    t.limitSeconds = p.limitSeconds;
    TransferResult r = runAndCheck(t);
    if (c.escapesAll) {
        EXPECT_EQ(r.usToPeer.bareControls, 0u);
    } else if (t.files[0].bytes.size() < peers::Relay::kTraceLimit / 2) {
        EXPECT_GT(r.usToPeer.bareControls, 0u) << "only what must be escaped is";
    }
    EXPECT_EQ(r.ours.output.find("ZMD009"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, RzOptions, ::testing::ValuesIn(rzCases()),
                         [](const ::testing::TestParamInfo<RzCase>& info) {
                             return std::string(info.param.name) + "_" + info.param.payload;
                         });

// ---------------------------------------------------------------- our sender on a damaged line

// Our sender into rz on a line that damages bytes (tools/linerelay, flipping
// one bit of 1 byte in N each way, with the pseudo-terminals' deep buffers
// between us), or into rz that makes a CRC error of its own every N bytes:
// rz asks for data again and again, and every file must arrive whole, with
// both ends ending well.
struct NoisyCase {
    const char* name;
    std::vector<std::string> relayOptions;
    std::vector<std::string> rzOptions;
};

void PrintTo(const NoisyCase& c, std::ostream* os) { *os << c.name; }

class SenderOnNoisyLine : public PeerTest, public ::testing::WithParamInterface<NoisyCase> {};

TEST_P(SenderOnNoisyLine, EveryFileArrivesWhole) {
    const NoisyCase& c = GetParam();
    const std::string src = tmp_.sub("out"), dst = tmp_.sub("in");
    std::vector<File> files;
    for (int i = 0; i < 4; ++i)
        files.push_back({"f" + std::to_string(i) + ".dat", randomBytes(1536 * 1024 + 77 * i, 100 + i)});
    for (const File& f : files) ASSERT_TRUE(peers::writeFile(src + "/" + f.name, f.bytes));

    const std::string linkA = tmp_.path() + "/line-a", linkB = tmp_.path() + "/line-b";
    ChildSetup relay;
    relay.argv = {LINERELAY_PATH, "--time-limit", "200"};
    relay.argv.insert(relay.argv.end(), c.relayOptions.begin(), c.relayOptions.end());
    relay.argv.insert(relay.argv.end(), {linkA, linkB});
    relay.stdoutLog = tmp_.path() + "/relay.log";
    relay.stderrToStdout = true;
    std::string err;
    const pid_t relayPid = peers::spawn(relay, &err);
    ASSERT_GT(relayPid, 0) << err;
    const auto ready = Clock::now() + std::chrono::seconds(10);
    struct stat st{};
    while ((lstat(linkA.c_str(), &st) != 0 || lstat(linkB.c_str(), &st) != 0) && Clock::now() < ready)
        usleep(10000);

    const auto deadline = Clock::now() + std::chrono::seconds(150);
    ChildSetup rz;
    rz.argv = {kRz, "-y"};
    rz.argv.insert(rz.argv.end(), c.rzOptions.begin(), c.rzOptions.end());
    rz.cwd = dst;
    rz.ttyPath = linkA;
    rz.stderrLog = tmp_.path() + "/rz.log";
    const pid_t rzPid = peers::spawn(rz, &err);
    ASSERT_GT(rzPid, 0) << err;
    ChildSetup drv;
    drv.argv = {ZMDRIVE_PATH, linkB, "send", "*.dat"};
    drv.cwd = src;
    drv.stdoutLog = tmp_.path() + "/zmdrive.log";
    const pid_t drvPid = peers::spawn(drv, &err);
    ASSERT_GT(drvPid, 0) << err;
    const ChildExit ours = peers::waitChild(drvPid, deadline);
    const ChildExit theirs = peers::waitChild(rzPid, Clock::now() + std::chrono::seconds(15));
    kill(relayPid, SIGTERM);
    peers::waitChild(relayPid, Clock::now() + std::chrono::seconds(10));

    const std::string log = peers::readFileOr(drv.stdoutLog, "");
    const std::string report = "\nzmdrive, last lines:\n" + peers::lastLines(log, 30) + "\nrz:\n" +
                               peers::lastLines(peers::readFileOr(rz.stderrLog, ""), 10);
    EXPECT_TRUE(ours.exited && ours.code == 0) << "zmdrive: " << ours.describe() << report;
    EXPECT_TRUE(theirs.exited && theirs.code == 0) << "rz: " << theirs.describe() << report;
    for (const File& f : files) {
        std::string got;
        EXPECT_TRUE(peers::readFile(dst + "/" + f.name, &got) && got == f.bytes)
            << f.name << ": " << peers::describeDifference(f.bytes, got) << report;
    }
    // The line did make rz ask again.
    EXPECT_NE(log.find("in SM_ACTIONRPOS\n"), std::string::npos) << report;
}

std::vector<NoisyCase> noisyCases() {
    std::vector<NoisyCase> v;
    for (const char* seed : {"1", "2", "3", "4"})
        v.push_back({"Flip20000" "_Seed", {"--seed", seed, "--flip", "20000"}, {}});
    for (const char* seed : {"5", "6", "7"})
        v.push_back({"Flip5000" "_Seed", {"--seed", seed, "--flip", "5000"}, {}});
    v.push_back({"RzErrors7000", {}, {"--errors", "7000"}});
    v.push_back({"RzErrors3000", {}, {"--errors", "3000"}});
    return v;
}

std::string noisyName(const ::testing::TestParamInfo<NoisyCase>& info) {
    std::string name = info.param.name;
    const auto& r = info.param.relayOptions;
    if (!r.empty()) name += r[1];
    return name;
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, SenderOnNoisyLine, ::testing::ValuesIn(noisyCases()), noisyName);

}  // namespace
