// SPDX-License-Identifier: MIT
// The POSIX services on a real pseudo-terminal: exclusive open, raw mode and
// its undoing, reads that never wait, complete writes, modem control on a
// line without modem lines, a line whose far side hung up; and the directory
// search on a real directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "endpoint/endpoint.h"
#include "platform/dialout_lock.h"
#include "platform/posix.h"
#include "serial/comport.h"
#include "support/platform_scope.h"
#include "support/run_program.h"
#include "support/temp_cwd.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

APIRET openLine(const std::string& path, HFILE* h) {
    ULONG action = 0;
    return posixPlatform().DosOpen(path.c_str(), h, &action, 0, FILE_NORMAL,
                                   OPEN_ACTION_OPEN_IF_EXISTS,
                                   OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_READWRITE, nullptr);
}

APIRET waitingCount(HFILE h, unsigned* count) {
    unsigned char d[2] = {0xEE, 0xEE};
    APIRET rc = posixPlatform().DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0,
                                            nullptr, d, 2, nullptr);
    *count = d[0] | d[1] << 8;
    return rc;
}

APIRET control(HFILE h, ULONG function, Bytes parm, unsigned char* data = nullptr,
               ULONG dataLen = 0) {
    return posixPlatform().DosDevIOCtl(h, IOCTL_ASYNC, function, parm.data(),
                                       static_cast<ULONG>(parm.size()), nullptr, data, dataLen,
                                       nullptr);
}

// The dial-out lock of a line, in the lock directory in use.
std::string lockFileOf(const std::string& path) {
    const char* dir = std::getenv("ZARNO_LOCK_DIR");
    std::string name = path.substr(path.rfind('/') + 1);
    return std::string(dir && *dir ? dir : "/var/lock") + "/LCK.." + name;
}

struct PtyTest : ::testing::Test {
    int master = -1, slave = -1;
    std::string path;
    HFILE handle = 0;
    bool isOpen = false;

    void SetUp() override {
        alarm(60);  // a read or write that blocks must not hang the run
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0) << std::strerror(errno);
        path = name;
    }
    void TearDown() override {
        if (isOpen) posixPlatform().DosClose(handle);
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        alarm(0);
    }
    void open() {
        ASSERT_EQ(openLine(path, &handle), NO_ERROR);
        isOpen = true;
    }
    void closeLine() {
        EXPECT_EQ(posixPlatform().DosClose(handle), NO_ERROR);
        isOpen = false;
    }
    // The line has nothing for us: the count is 0, and a read returns at once
    // with nothing.
    void expectNothingToRead() {
        unsigned count = 99;
        EXPECT_EQ(waitingCount(handle, &count), NO_ERROR);
        EXPECT_EQ(count, 0u);
        unsigned char buf[16];
        ULONG actual = 99;
        EXPECT_EQ(posixPlatform().DosRead(handle, buf, sizeof buf, &actual), NO_ERROR);
        EXPECT_EQ(actual, 0u);
    }
    // Everything the layer delivers until n bytes came or 5 seconds passed.
    Bytes readFromLine(size_t n) {
        Bytes got;
        auto until = Clock::now() + std::chrono::seconds(5);
        while (got.size() < n && Clock::now() < until) {
            unsigned count = 0;
            EXPECT_EQ(waitingCount(handle, &count), NO_ERROR);
            if (count == 0) {
                usleep(1000);
                continue;
            }
            std::vector<std::uint8_t> buf(count);
            ULONG actual = 0;
            EXPECT_EQ(posixPlatform().DosRead(handle, buf.data(), count, &actual), NO_ERROR);
            EXPECT_EQ(actual, count);  // what was counted can be read at once
            got.insert(got.end(), buf.begin(), buf.begin() + actual);
        }
        return got;
    }
    Bytes readFromMaster(size_t n, int timeoutMs = 5000) {
        Bytes got;
        auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < n && Clock::now() < until) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            unsigned char buf[8192];
            ssize_t r = read(master, buf, sizeof buf);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    static Bytes everyValue(size_t times) {
        Bytes b;
        for (size_t t = 0; t < times; ++t)
            for (int v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
        return b;
    }
};

TEST_F(PtyTest, OpenSetsRawModeAndCloseGivesTheSettingsBack) {
    // Settings a user might have left on the line, far from raw.
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    cfsetispeed(&before, B2400);
    cfsetospeed(&before, B2400);
    before.c_lflag |= ICANON | ECHO | ISIG;
    // Software flow control both ways, and any byte restarting output: each
    // would hold back or eat bytes of the transfer.
    before.c_iflag |= ICRNL | IXON | IXOFF | IXANY;
    before.c_oflag |= OPOST | ONLCR;
    before.c_cc[VMIN] = 4;
    before.c_cc[VTIME] = 7;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    open();
    termios during{};
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(during.c_iflag &
                  (ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | ISTRIP | BRKINT | PARMRK),
              0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(during.c_cflag & PARENB, 0u);
    EXPECT_EQ(during.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(during.c_cc[VMIN], 0);
    EXPECT_EQ(during.c_cc[VTIME], 0);

    closeLine();
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B2400));
}

TEST_F(PtyTest, OpenIsExclusiveUntilClosed) {
    open();

    // Another process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(10);
        HFILE h = 0;
        APIRET rc = openLine(path, &h);
        _exit(rc == NO_ERROR ? 0 : static_cast<int>(rc & 0x7F));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EBUSY);

    // This process, a second time.
    HFILE second = 0;
    EXPECT_EQ(openLine(path, &second), static_cast<APIRET>(EBUSY));

    // The program itself, started on the held line.
    std::string zarno = builtZarnoPath();
    if (::access(zarno.c_str(), X_OK) == 0) {
        ProgramRun r = runProgram(zarno, {path}, "250\n1\n5551234\n\n");
        ASSERT_FALSE(r.timedOut);
        // Refused at its dial-out lock, which names us.
        EXPECT_EQ(r.out, "using port string of " + path + "\nline " + path +
                             " is locked by process " + std::to_string(getpid()) + " (" +
                             lockFileOf(path) + ")\nrc from DosOpen is " + std::to_string(EBUSY) +
                             "\nCOM001 A comms error has occured\n");
        EXPECT_EQ(r.exitCode, 2) << "a locked port is refused, as a usage error is";
    } else {
        ADD_FAILURE() << "no built program at " << zarno;
    }

    // Released by the close: the line opens again, and is not left reserved.
    closeLine();
    int exclusive = -1;
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    open();
}

TEST_F(PtyTest, LineLeftOpenAfterAFailedConfigurationGetsItsSettingsBackAtExit) {
    std::string zarno = builtZarnoPath();
    ASSERT_EQ(::access(zarno.c_str(), X_OK), 0) << "no built program at " << zarno;
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);

    // A bit rate with no constant: the line is opened, its configuration
    // fails, and the program ends without closing it.
    std::string portString = path + ":12345";
    ProgramRun r = runProgram(zarno, {portString}, "250\n1\n5551234\n\n");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "using port string of " + portString + "\nrc from DosDevIoCtl is " +
                         std::to_string(EINVAL) + "\nCOM001 A comms error has occured\n");
    EXPECT_EQ(r.exitCode, 2) << "a port that cannot be set up is refused";

    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    int exclusive = -1;
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_TRUE(readFromMaster(1, 100).empty());  // nothing was sent
}

TEST_F(PtyTest, ReadsNeverWait) {
    open();
    expectNothingToRead();
}

TEST_F(PtyTest, CountShowsWhatTheFarSideSentAndEveryByteComesThroughRaw) {
    open();
    ASSERT_EQ(write(master, "hello", 5), 5);
    Bytes got = readFromLine(5);
    EXPECT_EQ(got, Bytes({'h', 'e', 'l', 'l', 'o'}));
    unsigned count = 99;
    EXPECT_EQ(waitingCount(handle, &count), NO_ERROR);
    EXPECT_EQ(count, 0u);

    // Every byte value, XON, XOFF, CR, ^C and NUL included, arrives untouched.
    Bytes all = everyValue(8);
    ASSERT_EQ(write(master, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    EXPECT_EQ(readFromLine(all.size()), all);
}

TEST_F(PtyTest, ReadTakesNoMoreThanAsked) {
    open();
    ASSERT_EQ(write(master, "abcdef", 6), 6);
    unsigned count = 0;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (count < 6 && Clock::now() < until) {
        waitingCount(handle, &count);
        if (count < 6) usleep(1000);
    }
    ASSERT_EQ(count, 6u);
    unsigned char b[6] = {};
    ULONG actual = 0;
    EXPECT_EQ(posixPlatform().DosRead(handle, b, 1, &actual), NO_ERROR);
    EXPECT_EQ(actual, 1u);
    EXPECT_EQ(b[0], 'a');
    EXPECT_EQ(waitingCount(handle, &count), NO_ERROR);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(posixPlatform().DosRead(handle, b, 6, &actual), NO_ERROR);
    EXPECT_EQ(actual, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "bcdef");
}

TEST_F(PtyTest, PurgeDropsEverythingThatHasArrived) {
    open();
    Bytes noise = everyValue(12);  // 3072 bytes: not a multiple of the purge's chunk
    ASSERT_EQ(write(master, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
    // Wait until the line holds all of it.
    int queued = 0;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until && ioctl(slave, FIONREAD, &queued) == 0 &&
           queued < static_cast<int>(noise.size()))
        usleep(1000);
    ASSERT_EQ(queued, static_cast<int>(noise.size()));

    unsigned count = 99;
    {
        PlatformScope posix(posixPlatform());
        ComPort port{handle};
        ZMEndpoint endpoint{};
        attachPort(&endpoint, &port);
        linkPurge(&endpoint);
        EXPECT_EQ(waitingCount(handle, &count), NO_ERROR);
    }
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(ioctl(slave, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);

    // What comes after the purge is read as usual.
    ASSERT_EQ(write(master, "Z", 1), 1);
    EXPECT_EQ(readFromLine(1), Bytes{'Z'});
}

TEST_F(PtyTest, LargeWritesAreComplete) {
    open();
    // Far more than the line holds: the write has to wait for the reader.
    Bytes block = everyValue(4096);  // 1 MiB
    Bytes received;
    std::thread reader([&] { received = readFromMaster(block.size(), 30000); });
    ULONG actual = 0;
    APIRET rc = posixPlatform().DosWrite(handle, block.data(), static_cast<ULONG>(block.size()),
                                         &actual);
    reader.join();
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_EQ(actual, block.size());
    EXPECT_TRUE(received == block) << "received " << received.size() << " bytes";
}

TEST_F(PtyTest, ModemControlOnALineWithoutModemLinesCountsAsDone) {
    open();
    unsigned char error[2] = {0xAA, 0xAA};
    EXPECT_EQ(control(handle, ASYNC_SETMODEMCTRL, {0x01, 0xFF}, error, 2), NO_ERROR);
    EXPECT_EQ(error[0], 0);
    EXPECT_EQ(error[1], 0);
    EXPECT_EQ(control(handle, ASYNC_SETMODEMCTRL, {0x00, 0xFE}, error, 2), NO_ERROR);
}

TEST_F(PtyTest, BitRateAndLineControl) {
    open();
    // 19200, least significant byte first.
    EXPECT_EQ(control(handle, ASYNC_EXTSETBAUDRATE, {0x00, 0x4B, 0x00, 0x00}), NO_ERROR);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B19200));
    // A rate with no constant.
    EXPECT_EQ(control(handle, ASYNC_EXTSETBAUDRATE, {0x39, 0x30, 0x00, 0x00}),
              static_cast<APIRET>(EINVAL));

    // A pseudo-terminal keeps the stop bits but always runs 8 bits without
    // parity, whatever it is told; only the stop bits can be seen here.
    EXPECT_EQ(control(handle, ASYNC_SETLINECTRL, {7, 2, 2}), NO_ERROR);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);

    EXPECT_EQ(control(handle, ASYNC_SETLINECTRL, {8, 0, 0}), NO_ERROR);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CSTOPB), 0u);

    EXPECT_EQ(control(handle, ASYNC_SETLINECTRL, {9, 0, 0}), static_cast<APIRET>(EINVAL));
    EXPECT_EQ(posixPlatform().DosDevIOCtl(handle, 2, ASYNC_SETLINECTRL, nullptr, 0, nullptr,
                                          nullptr, 0, nullptr),
              static_cast<APIRET>(EINVAL));
    EXPECT_EQ(control(handle, 0x99, {}), static_cast<APIRET>(EINVAL));
}

TEST_F(PtyTest, ServicesOnAHandleThatIsNotOpen) {
    HFILE bogus = 987654;
    unsigned count = 0;
    unsigned char b = 0;
    ULONG actual = 0;
    EXPECT_EQ(waitingCount(bogus, &count), static_cast<APIRET>(EBADF));
    EXPECT_EQ(posixPlatform().DosRead(bogus, &b, 1, &actual), static_cast<APIRET>(EBADF));
    EXPECT_EQ(posixPlatform().DosWrite(bogus, &b, 1, &actual), static_cast<APIRET>(EBADF));
    EXPECT_EQ(posixPlatform().DosClose(bogus), static_cast<APIRET>(EBADF));
}

// Small writes are gathered, but whatever the program does next on the line
// that waits (a wait for input, a pause, a change of setting, the close) hands
// them over first, in the order written. Asking what has arrived does not:
// a sender looks between every two blocks and keeps gathering.
TEST_F(PtyTest, WrittenBytesReachTheLineBeforeTheNextStep) {
    struct Step {
        const char* name;
        std::function<void(HFILE)> next;
    };
    const Step steps[] = {
        {"wait for input", [](HFILE h) { posixPlatform().waitForInput(h, 1); }},
        {"pause", [](HFILE) { posixPlatform().DosSleep(1); }},
        {"DTR", [](HFILE h) { unsigned char e[2]; control(h, ASYNC_SETMODEMCTRL, {0x01, 0xFF}, e, 2); }},
    };
    open();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ULONG actual = 0;
        for (char c : std::string("abc")) {
            ASSERT_EQ(posixPlatform().DosWrite(handle, &c, 1, &actual), NO_ERROR);
            EXPECT_EQ(actual, 1u);
        }
        step.next(handle);
        EXPECT_EQ(readFromMaster(3, 200), (Bytes{'a', 'b', 'c'}));
    }
    ULONG actual = 0;
    ASSERT_EQ(posixPlatform().DosWrite(handle, "xyz", 3, &actual), NO_ERROR);
    closeLine();
    EXPECT_EQ(readFromMaster(3, 1000), (Bytes{'x', 'y', 'z'}));
}

TEST_F(PtyTest, CountQueryKeepsGatheredOutput) {
    open();
    ULONG actual = 0;
    ASSERT_EQ(posixPlatform().DosWrite(handle, "abc", 3, &actual), NO_ERROR);
    unsigned count = 99;
    EXPECT_EQ(waitingCount(handle, &count), NO_ERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(readFromMaster(3, 100).empty());
    EXPECT_EQ(posixPlatform().waitForInput(handle, 0), NO_ERROR);
    EXPECT_EQ(readFromMaster(3, 1000), (Bytes{'a', 'b', 'c'}));
}

// The wait between read attempts ends when a byte arrives, not when its time
// is up; with nothing arriving it lasts its length.
TEST_F(PtyTest, WaitForInputEndsWhenAByteArrives) {
    open();
    using namespace std::chrono;
    auto started = steady_clock::now();
    EXPECT_EQ(posixPlatform().waitForInput(handle, 30), NO_ERROR);
    EXPECT_GE(steady_clock::now() - started, milliseconds(30));

    std::thread peer([&] {
        std::this_thread::sleep_for(milliseconds(20));
        ASSERT_EQ(write(master, "Q", 1), 1);
    });
    started = steady_clock::now();
    EXPECT_EQ(posixPlatform().waitForInput(handle, 20000), NO_ERROR);
    auto waited = steady_clock::now() - started;
    peer.join();
    EXPECT_LT(waited, seconds(10));  // far below the 20 s asked, however loaded the machine
    unsigned count = 0;
    EXPECT_EQ(waitingCount(handle, &count), NO_ERROR);
    EXPECT_EQ(count, 1u);

    // A byte already held ends it at once.
    started = steady_clock::now();
    EXPECT_EQ(posixPlatform().waitForInput(handle, 20000), NO_ERROR);
    EXPECT_LT(steady_clock::now() - started, seconds(10));
}

TEST_F(PtyTest, HungUpLineReadsAsSilenceAndFailsWrites) {
    open();
    close(master);
    master = -1;

    expectNothingToRead();
    unsigned count = 99;
    ULONG actual = 99;
    // Written bytes are queued; handing them over (at the next wait) fails,
    // and the next write reports it, as a transmit queue does. The wait
    // lasts its length on a line that has hung up.
    EXPECT_EQ(posixPlatform().DosWrite(handle, "0123456789", 10, &actual), NO_ERROR);
    EXPECT_EQ(waitingCount(handle, &count), NO_ERROR);
    EXPECT_EQ(count, 0u);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(posixPlatform().waitForInput(handle, 50), NO_ERROR);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(45));
    EXPECT_EQ(posixPlatform().DosWrite(handle, "0123456789", 10, &actual),
              static_cast<APIRET>(EIO));
    EXPECT_EQ(actual, 0u);

    // Through the serial port as the program uses it: the failure is printed
    // and latched on the first write after the queued bytes met the line.
    std::string out;
    {
        PlatformScope posix(posixPlatform());
        conCapture(&out);
        resetLatch();
        ComPort port{handle};
        EXPECT_EQ(comWrite(&port, "ATDT\r", 5), 5u);
        EXPECT_EQ(comGetByte(&port), -1);
        comWaitInput(&port, 1);
        EXPECT_EQ(comWrite(&port, "ATDT\r", 5), 0u);
        EXPECT_EQ(out, "rc from DosWrite is 5\n");
        EXPECT_EQ(errorPending, 1u);
        resetLatch();
        conCapture(nullptr);
    }

    closeLine();
}

// The line hangs up while written bytes are still gathered: there is no later
// write to report the failure, so the close does, and the serial port prints
// and latches it as any failed close.
TEST_F(PtyTest, HangUpWithOutputStillGatheredFailsTheClose) {
    open();
    ULONG actual = 0;
    ASSERT_EQ(posixPlatform().DosWrite(handle, "ZFIN", 4, &actual), NO_ERROR);
    close(master);
    master = -1;

    std::string out;
    Platform* before = installPlatform(nullptr);
    conCapture(&out);
    resetLatch();
    ComPort port{handle};
    comClose(&port);
    isOpen = false;
    // (Dropping DTR on the hung-up pseudo-terminal fails first, as before.)
    const std::string row = "rc from DosClose is 5\n";
    ASSERT_GE(out.size(), row.size());
    EXPECT_EQ(out.substr(out.size() - row.size()), row) << out;
    EXPECT_STREQ(errorText, "COM001 A comms error has occured\n");
    resetLatch();
    conCapture(nullptr);
    installPlatform(before == &posixPlatform() ? nullptr : before);
}

TEST_F(PtyTest, OpenFailures) {
    TempCwd dir;
    ASSERT_TRUE(dir.ok());
    { std::ofstream("plain.txt") << "x"; }
    HFILE h = 0;
    EXPECT_EQ(openLine(dir.path() + "/missing", &h), static_cast<APIRET>(ENOENT));
    EXPECT_EQ(openLine(dir.path() + "/plain.txt", &h), static_cast<APIRET>(ENOTTY));
    EXPECT_EQ(openLine("COM200-no-such-device", &h), static_cast<APIRET>(ENOENT));
}

// ---- dial-out locks ----------------------------------------------------------

// The lock directory of one test: a fresh one named by ZARNO_LOCK_DIR.
struct LockTest : PtyTest {
    TempCwd locks;
    std::string lockFile;
    std::string console;
    void SetUp() override {
        PtyTest::SetUp();
        ASSERT_TRUE(locks.ok());
        setenv("ZARNO_LOCK_DIR", locks.path().c_str(), 1);
        lockFile = lockFileOf(path);
        conCapture(&console);
    }
    void TearDown() override {
        conCapture(nullptr);
        PtyTest::TearDown();
        unsetenv("ZARNO_LOCK_DIR");
    }
    static std::string hdb(long pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10ld\n", pid);
        return text;
    }
    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Another program (cu, minicom) holds the line by its lock file alone: the
// line is not even opened, and the lock stays the other program's.
TEST_F(LockTest, LiveLockRefusesTheOpenBeforeTheLineIsTouched) {
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    { std::ofstream(lockFile, std::ios::binary) << hdb(other); }
    HFILE h = 0;
    EXPECT_EQ(openLine(path, &h), static_cast<APIRET>(EBUSY));
    EXPECT_EQ(console, "line " + path + " is locked by process " + std::to_string(other) + " (" +
                           lockFile + ")\n");
    EXPECT_EQ(contents(lockFile), hdb(other));
    int exclusive = -1;
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);

    // The program says so too, and writes nothing to the line.
    std::string zarno = builtZarnoPath();
    if (::access(zarno.c_str(), X_OK) == 0) {
        ProgramRun r = runProgram(zarno, {path}, "250\n1\n5551234\n\n");
        EXPECT_EQ(r.out, "using port string of " + path + "\n" + console + "rc from DosOpen is " +
                             std::to_string(EBUSY) + "\nCOM001 A comms error has occured\n");
        EXPECT_TRUE(readFromMaster(1, 200).empty());
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// A lock whose process is gone is taken over: it names us while we hold the
// line, and goes with the close. A lock with our own process id that we did
// not take is left from an earlier process with that id, and is stale too.
TEST_F(LockTest, StaleLockIsTakenOverAndRemovedAtTheClose) {
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    for (long stale : {static_cast<long>(gone), static_cast<long>(getpid())}) {
        SCOPED_TRACE(stale);
        { std::ofstream(lockFile, std::ios::binary) << hdb(stale); }
        open();
        EXPECT_EQ(contents(lockFile), hdb(getpid()));
        closeLine();
        EXPECT_FALSE(std::ifstream(lockFile).good()) << "the lock was left";
    }
    EXPECT_EQ(console, "");
}

// A lock of a live process that belongs to another user: asking whether it
// lives gives EPERM, not ESRCH, and the lock is that process's, never stale.
// The answer comes through the system-call table; the process id is one
// that is gone, so that the real call would have said ESRCH.
TEST_F(LockTest, LockOfAnotherUsersLiveProcessIsNeverTakenForStale) {
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) _exit(0);
    waitpid(other, nullptr, 0);
    { std::ofstream(lockFile, std::ios::binary) << hdb(other); }
    PosixSyscalls& calls = posixSyscalls();
    calls.kill = [](pid_t, int) {
        errno = EPERM;
        return -1;
    };
    HFILE h = 0;
    const APIRET rc = openLine(path, &h);
    calls = realSyscalls();
    if (rc == NO_ERROR) posixPlatform().DosClose(h);
    EXPECT_EQ(rc, static_cast<APIRET>(EBUSY));
    EXPECT_EQ(console, "line " + path + " is locked by process " + std::to_string(other) + " (" +
                           lockFile + ")\n");
    EXPECT_EQ(contents(lockFile), hdb(other));
}

// Another user's view of the lock directory: a directory shared by every
// user (sticky or not), and a child that takes the line's lock as the user
// nobody after the parent, still the superuser, has prepared the directory
// for it. What the child saw comes back as text: the code, the lock file it
// took, and its console.
struct SharedLockDirTest : LockTest {
    static constexpr uid_t kNobody = 65534;
    std::string shared;

    void SetUp() override {
        LockTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another user";
        ASSERT_EQ(::chmod(locks.path().c_str(), 0711), 0);
        shared = locks.path() + "/shared";
        ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
        setenv("ZARNO_LOCK_DIR", shared.c_str(), 1);
        lockFile = lockFileOf(path);
    }

    void share(mode_t mode) { ASSERT_EQ(::chmod(shared.c_str(), mode), 0); }

    // Runs the child's lock attempt after prepare(its pid) and returns what it
    // saw; the child keeps what it took until `release` is called.
    std::string takeAsNobody(const std::function<void(pid_t)>& prepare) {
        int go[2], report[2];
        if (::pipe(go) != 0 || ::pipe(report) != 0) return "no pipes";
        child_ = fork();
        if (child_ == 0) {
            char c;
            ::close(go[1]);
            ::close(report[0]);
            if (::read(go[0], &c, 1) != 1 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                _exit(1);
            std::string seen;
            conCapture(&seen);
            std::string taken;
            APIRET rc = takeDialoutLock(path, &taken);
            conCapture(nullptr);
            std::string text = std::to_string(rc) + "|" + taken + "|" + seen;
            if (::write(report[1], text.data(), text.size()) < 0) _exit(1);
            ::close(report[1]);
            ::read(go[0], &c, 1);  // held until the parent has looked
            _exit(0);
        }
        ::close(go[0]);
        ::close(report[1]);
        prepare(child_);
        release_ = go[1];
        if (::write(release_, "g", 1) != 1) return "child not started";
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, n);
        ::close(report[0]);
        return text;
    }

    void TearDown() override {
        if (child_ > 0) {
            ::close(release_);
            ::waitpid(child_, nullptr, 0);
        }
        LockTest::TearDown();
    }

    pid_t child_ = -1;
    int release_ = -1;
};

// A lock we cannot read may be a live one: it is left alone and the line
// refused, even where the directory would let us remove it.
TEST_F(SharedLockDirTest, UnreadableLockOfAnotherUserCountsAsHeld) {
    share(0777);
    std::string seen = takeAsNobody([&](pid_t) {
        { std::ofstream(lockFile, std::ios::binary) << hdb(getpid()); }
        ::chmod(lockFile.c_str(), 0600);
    });
    EXPECT_EQ(seen, std::to_string(EBUSY) + "||line " + path + " is locked (" + lockFile + ")\n");
    EXPECT_EQ(contents(lockFile), hdb(getpid()));
}

// The lock's temporary name cannot be taken from us beforehand: a file
// planted under the name the process id would give, which a sticky
// directory keeps us from removing, changes nothing. The lock is whole and
// readable by every user.
TEST_F(SharedLockDirTest, PlantedTemporaryNameDoesNotKeepTheLockFromUs) {
    share(01777);
    pid_t child = 0;
    std::string seen = takeAsNobody([&](pid_t pid) {
        child = pid;
        std::ofstream(shared + "/LTMP." + std::to_string(pid), std::ios::binary) << "planted\n";
    });
    EXPECT_EQ(seen, std::to_string(NO_ERROR) + "|" + lockFile + "|");
    EXPECT_EQ(contents(lockFile), hdb(child));
    struct stat st{};
    ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, kNobody);
    // Nothing of ours is left beside it; the planted file is not ours to touch.
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(shared)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LCK.." + lockFile.substr(lockFile.rfind("..") + 2),
                                               "LTMP." + std::to_string(child)}));
}

TEST_F(LockTest, WithoutAWritableLockDirectoryTheLineIsStillExclusive) {
    const std::string missing = locks.path() + "/missing";
    setenv("ZARNO_LOCK_DIR", missing.c_str(), 1);
    open();
    EXPECT_EQ(console, "no lock directory can be written: line " + path +
                           " used without a lock file\n");
    // A second opener is still kept out by the exclusive open and its flock.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HFILE h = 0;
        _exit(static_cast<int>(openLine(path, &h) & 0x7F));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), EBUSY);
    closeLine();
}

// ---- directory search ------------------------------------------------------

struct FindTest : ::testing::Test {
    TempCwd dir;
    Platform& p = posixPlatform();
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        { std::ofstream("a.REQ", std::ios::binary) << "abc"; }
        { std::ofstream("b.REQ", std::ios::binary); }
        { std::ofstream("c.txt", std::ios::binary) << "c"; }
        ASSERT_EQ(mkdir("d.REQ", 0755), 0);
        ASSERT_EQ(symlink("nowhere", "e.REQ"), 0);
        { std::ofstream("d.REQ/inner.REQ", std::ios::binary) << "inner"; }
    }
    // Every name one search delivers, then the code that ended it.
    std::vector<std::pair<std::string, ULONG>> findAll(const std::string& pattern,
                                                       APIRET* endRc, HDIR* dirOut = nullptr) {
        std::vector<std::pair<std::string, ULONG>> found;
        FILEFINDBUF3 buf{};
        HDIR d = HDIR_CREATE;
        ULONG count = 99;
        APIRET rc = p.DosFindFirst(pattern.c_str(), &d, 0, &buf, sizeof buf, &count,
                                   FIL_STANDARD);
        while (rc == NO_ERROR) {
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(buf.cchName, std::strlen(buf.achName));
            found.emplace_back(buf.achName, buf.cbFile);
            rc = p.DosFindNext(d, &buf, sizeof buf, &count);
        }
        if (rc == ERROR_NO_MORE_FILES) {
            EXPECT_EQ(count, 0u);
            // The end stays the end.
            EXPECT_EQ(p.DosFindNext(d, &buf, sizeof buf, &count), ERROR_NO_MORE_FILES);
            if (dirOut)
                *dirOut = d;
            else
                EXPECT_EQ(p.DosFindClose(d), NO_ERROR);
        }
        *endRc = rc;
        std::sort(found.begin(), found.end());
        return found;
    }
};

using Found = std::vector<std::pair<std::string, ULONG>>;

TEST_F(FindTest, DeliversRegularFilesOnly) {
    APIRET rc = 0;
    EXPECT_EQ(findAll(dir.path() + "/*.REQ", &rc), (Found{{"a.REQ", 3}, {"b.REQ", 0}}));
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
}

TEST_F(FindTest, PatternWithoutDirectoryIsTheCurrentOne) {
    APIRET rc = 0;
    EXPECT_EQ(findAll("a.REQ", &rc), (Found{{"a.REQ", 3}}));
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
    EXPECT_EQ(findAll("*", &rc), (Found{{"a.REQ", 3}, {"b.REQ", 0}, {"c.txt", 1}}));
    EXPECT_EQ(findAll("d.REQ/*", &rc), (Found{{"inner.REQ", 5}}));
}

TEST_F(FindTest, NoMatchEndsWithCode18AndTheSearchCanBeClosed) {
    APIRET rc = 0;
    HDIR d = 0;
    EXPECT_TRUE(findAll(dir.path() + "/*.zip", &rc, &d).empty());
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
    EXPECT_EQ(p.DosFindClose(d), NO_ERROR);
    EXPECT_EQ(p.DosFindClose(d), static_cast<APIRET>(EBADF));  // closed once only
    EXPECT_TRUE(findAll("d.REQ", &rc).empty());                // a directory is no match
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
}

TEST_F(FindTest, MissingDirectoryIsTheSystemsCode) {
    APIRET rc = 0;
    EXPECT_TRUE(findAll(dir.path() + "/nothere/*.REQ", &rc).empty());
    EXPECT_EQ(rc, static_cast<APIRET>(ENOENT));
}

}  // namespace

// ---- failures a real device rarely shows, through the system-call table ----

// Replaces entries of the table for one test and puts the real calls back.
struct SyscallTest : PtyTest {
    PosixSyscalls& calls = posixSyscalls();
    void TearDown() override {
        calls = realSyscalls();
        PtyTest::TearDown();
    }
};

TEST_F(SyscallTest, SettingsRefusedAfterTheLockLeaveTheLineFree) {
    calls.tcsetattr = [](int, int, const termios*) {
        errno = EIO;
        return -1;
    };
    HFILE h = 0;
    EXPECT_EQ(openLine(path, &h), static_cast<APIRET>(EIO));
    int exclusive = 1;
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);  // no exclusive mode left on the device
    calls = realSyscalls();
    open();  // nor the lock: the line opens again
    expectNothingToRead();
}

// Our last words before the close reach the far end even while it is still
// sending, with interrupt characters among its bytes, and the line's earlier
// settings process input (ISIG, ECHO): they go back only once the far side
// is quiet, with nothing of its bytes left to flush what it has not read of
// ours, nor to be echoed to it.
TEST_F(PtyTest, LastWordsSurviveTheFarSidesInterruptCharactersAtTheClose) {
    termios cooked{};
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    cooked.c_lflag |= ISIG | ICANON | ECHO | ECHOCTL;
    cooked.c_lflag &= ~NOFLSH;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &cooked), 0);
    open();
    ASSERT_EQ(fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK), 0);
    // Our last words go only once the far side is sending: it says so.
    std::promise<void> sending;
    std::thread farSide([this, &sending] {
        bool told = false;
        auto until = Clock::now() + std::chrono::milliseconds(150);
        while (Clock::now() < until) {
            const ssize_t n = ::write(master, "x\x03y\x1c", 4);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0 && !told) {
                sending.set_value();
                told = true;
            }
            usleep(500);
        }
        if (!told) sending.set_value();
    });
    sending.get_future().wait();
    ULONG actual = 0;
    ASSERT_EQ(posixPlatform().DosWrite(handle, "LAST", 4, &actual), NO_ERROR);
    closeLine();
    farSide.join();
    Bytes got = readFromMaster(64, 300);
    EXPECT_EQ(std::string(got.begin(), got.end()), "LAST");
}

std::vector<unsigned long> breakRequests;  // the break ioctls the layer made
int breakRefusal = 0;                      // errno for them; 0: the line takes them

// A break goes to the device as asked, after what was written before it;
// a device without breaks says so with its code.
TEST_F(SyscallTest, BreakOnAndOffReachTheDevice) {
    open();
    breakRequests.clear();
    breakRefusal = 0;
    calls.ioctl = [](int fd, unsigned long request, void* argument) {
        if (request != TIOCSBRK && request != TIOCCBRK) return ::ioctl(fd, request, argument);
        breakRequests.push_back(request);
        if (breakRefusal == 0) return ::ioctl(fd, request, argument);
        errno = breakRefusal;
        return -1;
    };
    ULONG actual = 0;
    ASSERT_EQ(posixPlatform().DosWrite(handle, "AT", 2, &actual), NO_ERROR);
    unsigned char error[2] = {0xEE, 0xEE};
    EXPECT_EQ(control(handle, ASYNC_SETBREAKON, {}, error, sizeof error), NO_ERROR);
    EXPECT_EQ(control(handle, ASYNC_SETBREAKOFF, {}, error, sizeof error), NO_ERROR);
    EXPECT_EQ(error[0] | error[1], 0);
    EXPECT_EQ(breakRequests, (std::vector<unsigned long>{TIOCSBRK, TIOCCBRK}));
    EXPECT_EQ(readFromMaster(2), (Bytes{'A', 'T'}));

    breakRefusal = ENOTTY;
    EXPECT_EQ(control(handle, ASYNC_SETBREAKON, {}), static_cast<APIRET>(ENOTTY));
}

int deviceReads = 0;  // read calls the layer made

// A sender asks for the waiting count between every two blocks: on a silent
// line, asking again at once costs no system call, yet what arrives is
// counted as soon as the sender waits for it, or a moment later anyway.
TEST_F(SyscallTest, CountQueriesRightAfterAnEmptyOneDoNotAskTheDevice) {
    open();
    deviceReads = 0;
    calls.read = [](int fd, void* b, size_t n) {
        ++deviceReads;
        return ::read(fd, b, n);
    };
    unsigned count = 99;
    ASSERT_EQ(waitingCount(handle, &count), NO_ERROR);
    EXPECT_EQ(count, 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(waitingCount(handle, &count), NO_ERROR);
    EXPECT_LE(deviceReads, 3) << "a system call for each query of a silent line";

    ASSERT_EQ(::write(master, "ZR", 2), 2);
    ASSERT_EQ(posixPlatform().waitForInput(handle, 2000), NO_ERROR);
    ASSERT_EQ(waitingCount(handle, &count), NO_ERROR);
    EXPECT_EQ(count, 2u) << "what came is counted after the wait";

    // Without a wait: a moment later.
    EXPECT_EQ(readFromLine(2), (Bytes{'Z', 'R'}));
    ASSERT_EQ(waitingCount(handle, &count), NO_ERROR);
    ASSERT_EQ(::write(master, "Q", 1), 1);
    EXPECT_EQ(readFromLine(1), Bytes{'Q'});
}

// ---- the settings held while the line is ours ------------------------------

// What the far end of a pseudo-terminal does to the settings it shares with
// us: sz on the master sets these once it has read our ZRINIT.
void changeFromTheFarEnd(int master) {
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);
    t.c_iflag |= IXON | BRKINT;
    t.c_cc[VMIN] = 1;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    ASSERT_EQ(tcsetattr(master, TCSANOW, &t), 0);
}

int settingsLooks = 0;  // tcgetattr calls made by the layer

struct HeldSettingsTest : SyscallTest {
    void SetUp() override {
        SyscallTest::SetUp();
        settingsLooks = 0;
        calls.tcgetattr = [](int fd, termios* t) {
            ++settingsLooks;
            return ::tcgetattr(fd, t);
        };
    }
    termios now() const {
        termios t{};
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return t;
    }
    void expectOurs(const termios& t) const {
        EXPECT_EQ(t.c_iflag & (IXON | BRKINT), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_NE(t.c_cflag & CSTOPB, 0u) << "a setting of our own was lost";
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600)) << "the speed is left as found";
    }
};

// The far end changes the settings after our open; the next wait for input
// after we write puts ours back, our own later choices (two stop bits)
// included, and what we wrote still goes.
TEST_F(HeldSettingsTest, FarEndChangesAreUndoneAtTheWaitAfterAWrite) {
    open();
    EXPECT_EQ(control(handle, ASYNC_SETLINECTRL, {8, 0, 2}), NO_ERROR);
    ASSERT_EQ(posixPlatform().waitForInput(handle, 1), NO_ERROR);
    changeFromTheFarEnd(master);
    ASSERT_NE(now().c_iflag & IXON, 0u);  // shared: we see it too

    ULONG actual = 0;
    ASSERT_EQ(posixPlatform().DosWrite(handle, "Z", 1, &actual), NO_ERROR);
    ASSERT_EQ(posixPlatform().waitForInput(handle, 1), NO_ERROR);
    expectOurs(now());
    EXPECT_EQ(readFromMaster(1), Bytes{'Z'});
}

// Waits with no write between them look at the settings once a second, not
// at every wait: a receiver waits for every chunk of a file.
TEST_F(HeldSettingsTest, WithoutWritesTheSettingsAreLookedAtOnceASecond) {
    open();
    EXPECT_EQ(control(handle, ASYNC_SETLINECTRL, {8, 0, 2}), NO_ERROR);
    ASSERT_EQ(posixPlatform().waitForInput(handle, 1), NO_ERROR);
    auto looked = Clock::now();
    changeFromTheFarEnd(master);
    settingsLooks = 0;
    // Waits for half a second at most, well inside the second.
    int waits = 0;
    for (; waits < 200 && Clock::now() - looked < std::chrono::milliseconds(500); ++waits) {
        ASSERT_EQ(::write(master, "x", 1), 1);
        ASSERT_EQ(posixPlatform().waitForInput(handle, 100), NO_ERROR);
        unsigned char b = 0;
        ULONG actual = 0;
        ASSERT_EQ(posixPlatform().DosRead(handle, &b, 1, &actual), NO_ERROR);
    }
    const int seenLooks = settingsLooks;
    const auto took = Clock::now() - looked;
    if (took >= std::chrono::milliseconds(900))
        GTEST_SKIP() << "the waits took "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                     << " ms, too near the second to tell whether they looked early";
    EXPECT_GT(waits, 0);
    EXPECT_EQ(seenLooks, 0) << "after " << waits << " waits";
    EXPECT_NE(now().c_iflag & IXON, 0u);
    std::this_thread::sleep_until(looked + std::chrono::milliseconds(1100));
    ASSERT_EQ(posixPlatform().waitForInput(handle, 1), NO_ERROR);
    EXPECT_EQ(settingsLooks, 1);
    expectOurs(now());
}

namespace {
long stallWaitedMs = 0;  // the time the write's waits asked for, in all
}

TEST_F(SyscallTest, LineThatTakesNothingForAMinuteFailsTheWrite) {
    open();
    calls.write = [](int, const void*, size_t) -> ssize_t {
        errno = EAGAIN;
        return -1;
    };
    // The minute passes at once: every poll reports its time over.
    stallWaitedMs = 0;
    calls.poll = [](pollfd*, nfds_t, int timeoutMs) {
        stallWaitedMs += timeoutMs;
        return 0;
    };
    Bytes block(40000, 'x');  // more than is gathered: written at once, waiting
    ULONG actual = 99;
    EXPECT_EQ(posixPlatform().DosWrite(handle, block.data(), static_cast<ULONG>(block.size()),
                                       &actual),
              static_cast<APIRET>(ETIMEDOUT));
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(stallWaitedMs, 60'000);
}

namespace {
int partialWrites = 0;
}

// A line that takes part of the gathered bytes and then is full: the rest
// waits for the next hand-over and follows in order.
TEST_F(SyscallTest, PartlyTakenOutputFollowsInOrder) {
    open();
    partialWrites = 0;
    calls.write = [](int fd, const void* p, size_t n) -> ssize_t {
        if (++partialWrites == 2) {
            errno = EAGAIN;
            return -1;
        }
        return realSyscalls().write(fd, p, partialWrites == 1 && n > 3 ? 3 : n);
    };
    ULONG actual = 0;
    ASSERT_EQ(posixPlatform().DosWrite(handle, "abcdefgh", 8, &actual), NO_ERROR);
    EXPECT_EQ(posixPlatform().waitForInput(handle, 0), NO_ERROR);
    EXPECT_EQ(readFromMaster(3, 1000), (Bytes{'a', 'b', 'c'}));
    EXPECT_TRUE(readFromMaster(1, 50).empty());
    ASSERT_EQ(posixPlatform().DosWrite(handle, "ij", 2, &actual), NO_ERROR);
    EXPECT_EQ(posixPlatform().DosSleep(1), NO_ERROR);
    EXPECT_EQ(readFromMaster(7, 1000), (Bytes{'d', 'e', 'f', 'g', 'h', 'i', 'j'}));
}

namespace {
int fullLineWrites = 0;
bool lineFull = true;
}

// A full line refuses at once. While it stays full the gathered bytes are
// offered again each time as much again has gathered, not at every piece;
// once it takes again, everything follows in order.
TEST_F(SyscallTest, AFullLineIsOfferedMoreOnlyAsTheGatheredBytesDouble) {
    open();
    fullLineWrites = 0;
    lineFull = true;
    calls.write = [](int fd, const void* p, size_t n) -> ssize_t {
        ++fullLineWrites;
        if (lineFull) {
            errno = EAGAIN;
            return -1;
        }
        return realSyscalls().write(fd, p, n);
    };
    // 12 KiB a byte at a time, as escaped bytes come: less than the buffer
    // holds, so no write waits for room.
    Bytes sent;
    for (int i = 0; i < 12 * 1024; ++i) {
        const auto b = static_cast<unsigned char>('a' + i % 26);
        sent.push_back(b);
        ULONG actual = 0;
        ASSERT_EQ(posixPlatform().DosWrite(handle, &b, 1, &actual), NO_ERROR);
    }
    // Offered at 1, 2, 4 and 8 KiB; at a piece each, it would have been 12.
    EXPECT_EQ(fullLineWrites, 4);
    lineFull = false;
    Bytes got;
    for (int round = 0; round < 100 && got.size() < sent.size(); ++round) {
        EXPECT_EQ(posixPlatform().DosSleep(1), NO_ERROR);  // lets go what the line takes
        Bytes more = readFromMaster(sent.size() - got.size(), 20);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, sent);
}
