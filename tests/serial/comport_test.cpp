// SPDX-License-Identifier: MIT
// The serial port on the scripted platform: the exact service calls and
// packets, the port-string rules, and every failure with its printed line and
// what it leaves latched.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <cstring>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "platform/posix.h"
#include "serial/comport.h"
#include "support/scripted_platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct ComPortTest : ::testing::Test {
    ScriptedScope scope;
    ScriptedPlatform& sp = scope.platform;
    ComPort port{ScriptedPlatform::kHandle, "/dev/ttyS1"};

    std::vector<const ScriptedCall*> ioctls(ULONG function) const {
        std::vector<const ScriptedCall*> out;
        for (auto* c : sp.callsOf("DosDevIOCtl"))
            if (c->function == function) out.push_back(c);
        return out;
    }
    // The services called, in order, with the function of each DosDevIOCtl.
    std::vector<std::string> trace() const {
        std::vector<std::string> out;
        for (auto& c : sp.calls) {
            if (c.service == "DosDevIOCtl") {
                char f[16];
                std::snprintf(f, sizeof f, "0x%02lx", static_cast<unsigned long>(c.function));
                out.push_back(f);
            } else {
                out.push_back(c.service);
            }
        }
        return out;
    }
};

// A configuration call as every one of them is made: category 1, the port's
// handle, the parameter packet given, no data packet.
void expectConfigCall(const ScriptedCall* c, ULONG function, const Bytes& parm) {
    EXPECT_EQ(c->function, function);
    EXPECT_EQ(c->category, IOCTL_ASYNC);
    EXPECT_EQ(c->handle, ScriptedPlatform::kHandle);
    EXPECT_FALSE(c->parmNull);
    EXPECT_EQ(c->parm, parm);
    EXPECT_TRUE(c->dataNull);
    EXPECT_EQ(c->dataLen, 0u);
}

void expectModemControl(const ScriptedCall* c, const Bytes& parm) {
    EXPECT_EQ(c->function, ASYNC_SETMODEMCTRL);
    EXPECT_EQ(c->category, IOCTL_ASYNC);
    EXPECT_EQ(c->handle, ScriptedPlatform::kHandle);
    EXPECT_EQ(c->parm, parm);
    EXPECT_FALSE(c->dataNull);  // the device's error word comes back in it
    EXPECT_EQ(c->dataLen, 2u);
}

// ---- opening: the port-string rules --------------------------------------

struct PortStringCase {
    const char* portString;
    const char* device;
    bool bitRateCall;
    Bytes bitRatePacket;
};

// A port string too long to read at a glance is shown by its start and length.
void PrintTo(const PortStringCase& c, std::ostream* os) {
    const std::string s = c.portString;
    if (s.size() > 24)
        *os << '"' << s.substr(0, 8) << "...\" (" << s.size() << " characters)";
    else
        *os << '"' << s << '"';
}

std::string caseName(const char* s) {
    std::string out;
    for (const char* p = s; *p; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out.size() > 20 ? "Long" + std::to_string(out.size()) : out;
}

class PortStringTest : public ComPortTest, public ::testing::WithParamInterface<PortStringCase> {};

TEST_P(PortStringTest, OpensTheDeviceAndConfiguresIt) {
    const auto& pc = GetParam();
    comOpen(&port, pc.portString);

    ASSERT_EQ(sp.callsOf("DosOpen").size(), 1u);
    EXPECT_EQ(sp.callsOf("DosOpen")[0]->name, pc.device);
    std::vector<std::string> expected = {"DosOpen"};
    if (pc.bitRateCall) expected.push_back("0x43");
    expected.push_back("0x42");
    expected.push_back("0x46");
    EXPECT_EQ(trace(), expected);

    if (pc.bitRateCall) expectConfigCall(ioctls(ASYNC_EXTSETBAUDRATE)[0], 0x43, pc.bitRatePacket);
    expectConfigCall(ioctls(ASYNC_SETLINECTRL)[0], 0x42, {0x08, 0x00, 0x00});
    expectModemControl(ioctls(ASYNC_SETMODEMCTRL)[0], {0x01, 0xFF});
    EXPECT_EQ(port.handle, ScriptedPlatform::kHandle);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(scope.console, "");
}

const std::string k79(79, 'D');

INSTANTIATE_TEST_SUITE_P(
    Rules, PortStringTest,
    ::testing::Values(
        PortStringCase{"COM2", "COM2", false, {}},
        PortStringCase{"2", "COM2", false, {}},
        // Digits alone are that COM number, however many there are.
        PortStringCase{"12", "COM12", false, {}},
        PortStringCase{"10", "COM10", false, {}},
        // Anything else that starts with a digit is a name, never a COM port.
        PortStringCase{"1x", "1x", false, {}},
        PortStringCase{"19-tty", "19-tty", false, {}},
        PortStringCase{"COM2:19200", "COM2", true, {0x00, 0x4B, 0x00, 0x00}},
        PortStringCase{"COM2:", "COM2", false, {}},  // no rate given
        PortStringCase{"COM2:0", "COM2", false, {}},
        PortStringCase{"2:9600", "COM2", true, {0x80, 0x25, 0x00, 0x00}},
        PortStringCase{"10:9600", "COM10", true, {0x80, 0x25, 0x00, 0x00}},
        PortStringCase{"COM2:038400", "COM2", true, {0x00, 0x96, 0x00, 0x00}},
        // Beyond 32 bits: the largest rate, which the device refuses.
        PortStringCase{"COM3:99999999999", "COM3", true, {0xFF, 0xFF, 0xFF, 0x7F}},
        PortStringCase{"com4", "com4", false, {}},  // the name goes to the service unchanged
        PortStringCase{"/dev/ttyUSB0:115200", "/dev/ttyUSB0", true, {0x00, 0xC2, 0x01, 0x00}},
        PortStringCase{k79.c_str(), k79.c_str(), false, {}}),  // the longest that fits
    [](const auto& info) { return std::to_string(info.index) + "_" + caseName(info.param.portString); });

TEST_F(ComPortTest, ServicesAreCalledAsTheDeviceNeedsThem) {
    // Records the arguments that the scripted layer does not keep.
    struct Recorder : ScriptedPlatform {
        ULONG size = 99, attribute = 99, flags = 99, mode = 99;
        bool eaNull = false, actionGiven = false;
        int ioctls = 0, lengthPointersGiven = 0;
        APIRET DosOpen(const char* name, HFILE* handle, ULONG* action, ULONG sz, ULONG attr,
                       ULONG fl, ULONG md, void* ea) override {
            size = sz;
            attribute = attr;
            flags = fl;
            mode = md;
            eaNull = ea == nullptr;
            actionGiven = action != nullptr;
            return ScriptedPlatform::DosOpen(name, handle, action, sz, attr, fl, md, ea);
        }
        APIRET DosDevIOCtl(HFILE h, ULONG cat, ULONG fn, void* parm, ULONG parmLen,
                           ULONG* parmLenInOut, void* data, ULONG dataLen,
                           ULONG* dataLenInOut) override {
            ++ioctls;
            if (parmLenInOut || dataLenInOut) ++lengthPointersGiven;
            return ScriptedPlatform::DosDevIOCtl(h, cat, fn, parm, parmLen, parmLenInOut, data,
                                                 dataLen, dataLenInOut);
        }
    } rec;
    {
        PlatformScope recording(rec);
        comOpen(&port, "COM2:19200");
        rec.arrive("ab");
        unsigned char b[2];
        comRead(&port, b, 1);
        comGetByte(&port);
        comClose(&port);
    }
    EXPECT_EQ(rec.size, 0u);
    EXPECT_EQ(rec.attribute, FILE_NORMAL);
    EXPECT_EQ(rec.flags, 0x0001u);  // open if it exists, never create
    EXPECT_EQ(rec.mode, 0x0012u);   // read and write, all sharing denied
    EXPECT_TRUE(rec.eaNull);
    EXPECT_TRUE(rec.actionGiven);
    EXPECT_EQ(rec.ioctls, 6);  // rate, line, DTR, two counts, DTR
    EXPECT_EQ(rec.lengthPointersGiven, 0);
}

// ---- printed lines against the latch ------------------------------------

// Replaces standard output for one test with a stream that notes, for every
// line printed, whether an error was latched at the moment the line was
// finished. Tells "latch, then print" from "print, then latch".
class LatchedWhenPrinted {
public:
    struct Line {
        std::string text;
        bool latched;
    };
    LatchedWhenPrinted() {
        cookie_io_functions_t io{};
        io.write = &LatchedWhenPrinted::write;
        stream_ = fopencookie(this, "w", io);
        std::setvbuf(stream_, nullptr, _IONBF, 0);
        saved_ = stdout;
        conCapture(nullptr);
        stdout = stream_;
    }
    ~LatchedWhenPrinted() {
        stdout = saved_;
        std::fclose(stream_);
    }
    std::vector<Line> lines;

private:
    static ssize_t write(void* self, const char* buf, size_t size) {
        auto* me = static_cast<LatchedWhenPrinted*>(self);
        for (size_t i = 0; i < size; ++i) {
            me->pending_ += buf[i];
            if (buf[i] == '\n') {
                me->lines.push_back({me->pending_, errorPending != 0});
                me->pending_.clear();
            }
        }
        return static_cast<ssize_t>(size);
    }
    std::FILE* stream_ = nullptr;
    std::FILE* saved_ = nullptr;
    std::string pending_;
};

// The lines that opening the port prints, each with the state of the latch
// when it was finished.
std::vector<LatchedWhenPrinted::Line> linesOfOpen(ComPort* port, const char* portString) {
    LatchedWhenPrinted probe;
    comOpen(port, portString);
    return probe.lines;
}

TEST_F(ComPortTest, FailedOpenLatchesFirstThenPrintsTheCode) {
    sp.failNext("DosOpen", 110);
    const std::vector<LatchedWhenPrinted::Line> lines = linesOfOpen(&port, "COM2");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "rc from DosOpen is 110\n");
    EXPECT_TRUE(lines[0].latched);
    EXPECT_TRUE(isError(kCOM001CommsError));
    EXPECT_TRUE(sp.callsOf("DosDevIOCtl").empty());
}

TEST_F(ComPortTest, TooLongPortStringFailsLikeAnOpenWithoutTryingOne) {
    std::string s(80, 'C');
    const std::vector<LatchedWhenPrinted::Line> lines = linesOfOpen(&port, s.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "rc from DosOpen is 36\n");
    EXPECT_TRUE(lines[0].latched);
    EXPECT_TRUE(isError(kCOM001CommsError));
    EXPECT_TRUE(sp.calls.empty());

    // A colon early on does not make a long string acceptable: it is refused
    // before anything is taken from it.
    resetLatch();
    std::string withRate = "COM2:19200" + std::string(90, ' ');
    scope.console.clear();
    conCapture(&scope.console);
    comOpen(&port, withRate.c_str());
    EXPECT_EQ(scope.console, "rc from DosOpen is 36\n");
    EXPECT_TRUE(sp.calls.empty());
}

// A rate that is not a whole number is refused before the device is opened:
// no rate, or another one than was meant, would be used in its place.
TEST_F(ComPortTest, RateThatIsNotAWholeNumberIsRefusedUnopened) {
    for (const char* rate : {"abc", "115200x", "fast", "38400:9", " 9600", "+57600", "-1", "9 600"}) {
        SCOPED_TRACE(rate);
        resetLatch();
        sp.calls.clear();
        comOpen(&port, (std::string("COM2:") + rate).c_str());
        EXPECT_EQ(std::string(errorText), std::string("COM002 Bit rate ") + rate + " is not a whole number\n");
        EXPECT_TRUE(sp.calls.empty());
        EXPECT_EQ(scope.console, "");
        // The same refusal in words, as every failure of the port is told.
        EXPECT_EQ(scope.errors, std::string("zarno: COM2:") + rate + ": the bit rate \"" + rate +
                                    "\" is not a whole number (digits only, as in COM2:19200)\n");
        scope.errors.clear();
    }
}

// A host and port is not split at its colons into a device and a rate, and
// nothing is opened until the call is placed; one without a host or with a
// port out of range is refused as a port that cannot be opened.
TEST_F(ComPortTest, NetworkPortStringsWaitForTheCallAndBadOnesAreRefused) {
    for (const char* good : {"tcp:127.0.0.1:2323", "TCP:127.0.0.1:2323", "Telnet:127.0.0.1:2323"}) {
        SCOPED_TRACE(good);
        ComPort p{};
        comOpen(&p, good);
        EXPECT_EQ(errorPending, 0u);
        EXPECT_TRUE(comOverIp(&p));
        EXPECT_STREQ(p.device, "127.0.0.1:2323");
        EXPECT_TRUE(sp.calls.empty());
        EXPECT_EQ(sp.lookedUp.back(), good);
    }
    for (const char* bad : {"tcp:", "telnet::23", "tcp:h:0", "tcp:h:65536", "tcp:h:23x"}) {
        SCOPED_TRACE(bad);
        resetLatch();
        scope.console.clear();
        scope.errors.clear();
        ComPort p{};
        comOpen(&p, bad);
        EXPECT_TRUE(isError(kCOM001CommsError));
        EXPECT_EQ(scope.console, "rc from DosOpen is 22\n");
        EXPECT_EQ(scope.errors, std::string("zarno: ") + bad +
                                    ": not a host and port: tcp:HOST[:PORT] or telnet:HOST[:PORT], "
                                    "the port 1 to 65535\n");
        EXPECT_FALSE(comOverIp(&p));
        EXPECT_TRUE(sp.calls.empty());
    }
}

// The host is looked up when the port is opened, before anything is asked:
// a name that does not resolve is a port refused, said as a failed open.
TEST_F(ComPortTest, NetworkNameThatDoesNotResolveIsRefusedAtOnce) {
    sp.failNext("lookUpNetworkName", kResolverError + 2);
    comOpen(&port, "tcp:no-such.example:2323");
    EXPECT_EQ(sp.lookedUp, std::vector<std::string>{"tcp:no-such.example:2323"});
    EXPECT_TRUE(isError(kCOM001CommsError));
    EXPECT_FALSE(comOverIp(&port));
    EXPECT_EQ(scope.console, "rc from DosOpen is 65538\n");
    EXPECT_EQ(scope.errors, std::string("zarno: no-such.example:2323: ") +
                                errorWords(kResolverError + 2) + "\n");
    EXPECT_TRUE(sp.calls.empty());
}

TEST_F(ComPortTest, ConfigurationFailurePrintsThenLatches) {
    sp.failNext("DosDevIOCtl:0x42", 87);
    const std::vector<LatchedWhenPrinted::Line> lines = linesOfOpen(&port, "COM2");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "rc from DosDevIoCtl is 87\n");
    EXPECT_FALSE(lines[0].latched);
    EXPECT_TRUE(isError(kCOM001CommsError));
}

// ---- configuration failures ---------------------------------------------

struct OpenFailureCase {
    const char* label;
    const char* portString;
    std::vector<std::pair<std::string, APIRET>> failures;
    std::vector<std::string> trace;
    std::string printed;
    std::string words;  // the same failures on standard error
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.label; }

class OpenFailureTest : public ComPortTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, PrintsEachCodeAndLatchesOnce) {
    const auto& fc = GetParam();
    for (auto& [key, rc] : fc.failures) sp.failNext(key, rc);
    comOpen(&port, fc.portString);
    EXPECT_EQ(trace(), fc.trace);
    EXPECT_EQ(scope.console, fc.printed);
    EXPECT_EQ(scope.errors, fc.words);
    EXPECT_TRUE(isError(kCOM001CommsError));
    showError();
    EXPECT_EQ(scope.console, fc.printed + "COM001 A comms error has occured\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenFailureTest,
    ::testing::Values(
        OpenFailureCase{"OpenFails", "COM2", {{"DosOpen", 2}}, {"DosOpen"},
                        "rc from DosOpen is 2\n",
                        "zarno: /dev/ttyS1: No such file or directory\n"},
        OpenFailureCase{"OpenOfAPathFails", "/dev/ttyUSB0:9600", {{"DosOpen", 13}}, {"DosOpen"},
                        "rc from DosOpen is 13\n", "zarno: /dev/ttyUSB0: Permission denied\n"},
        // The line control is still set after a failed bit rate; DTR is not raised.
        OpenFailureCase{"BitRateFails", "COM2:19200", {{"DosDevIOCtl:0x43", 87}},
                        {"DosOpen", "0x43", "0x42"}, "rc from DosDevIoCtl is 87\n",
                        "zarno: /dev/ttyS1: setting the bit rate: " + std::string(strerror(87)) +
                            "\n"},
        OpenFailureCase{"LineControlFails", "COM2", {{"DosDevIOCtl:0x42", 22}},
                        {"DosOpen", "0x42"}, "rc from DosDevIoCtl is 22\n",
                        "zarno: /dev/ttyS1: setting 8 data bits, no parity, 1 stop bit: Invalid "
                        "argument\n"},
        OpenFailureCase{"BothFail", "COM2:19200",
                        {{"DosDevIOCtl:0x43", 87}, {"DosDevIOCtl:0x42", 22}},
                        {"DosOpen", "0x43", "0x42"},
                        "rc from DosDevIoCtl is 87\nrc from DosDevIoCtl is 22\n",
                        "zarno: /dev/ttyS1: setting the bit rate: " + std::string(strerror(87)) +
                            "\nzarno: /dev/ttyS1: setting 8 data bits, no parity, 1 stop bit: "
                            "Invalid argument\n"},
        OpenFailureCase{"RaiseDtrFails", "COM2", {{"DosDevIOCtl:0x46", 31}},
                        {"DosOpen", "0x42", "0x46"}, "rc from DosDevIoCtl is 31\n",
                        "zarno: /dev/ttyS1: setting DTR: Too many links\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ComPortTest, ConfigurationCallsBuildTheirPackets) {
    comSetLineControl(&port, 2, 7, 2);  // a stop-bit count other than 1 is its own code
    comSetLineControl(&port, 0, 8, 1);
    comSetBitRate(&port, 300);
    comRaiseDtr(&port);
    comDropDtr(&port);
    auto io = sp.callsOf("DosDevIOCtl");
    ASSERT_EQ(io.size(), 5u);
    expectConfigCall(io[0], 0x42, {0x07, 0x02, 0x02});
    expectConfigCall(io[1], 0x42, {0x08, 0x00, 0x00});
    expectConfigCall(io[2], 0x43, {0x2C, 0x01, 0x00, 0x00});
    expectModemControl(io[3], {0x01, 0xFF});
    expectModemControl(io[4], {0x00, 0xFE});
    EXPECT_EQ(errorPending, 0u);
}

// ---- closing ---------------------------------------------------------------

TEST_F(ComPortTest, CloseDropsDtrThenCloses) {
    comClose(&port);
    EXPECT_EQ(trace(), (std::vector<std::string>{"0x46", "DosClose"}));
    expectModemControl(ioctls(ASYNC_SETMODEMCTRL)[0], {0x00, 0xFE});
    EXPECT_EQ(sp.callsOf("DosClose")[0]->handle, ScriptedPlatform::kHandle);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(scope.console, "");
}

TEST_F(ComPortTest, CloseStillClosesWhenDroppingDtrFails) {
    sp.failNext("DosDevIOCtl:0x46", 19);
    comClose(&port);
    EXPECT_EQ(trace(), (std::vector<std::string>{"0x46", "DosClose"}));
    EXPECT_EQ(scope.console, "rc from DosDevIoCtl is 19\n");
    EXPECT_TRUE(isError(kCOM001CommsError));
}

// The line gone (EIO) when DTR drops: after a call that ended well there
// is nothing left to hang up, which is said and is no failure; after one
// that failed it is one more failure of the line, printed as ever.
TEST_F(ComPortTest, LineGoneAtTheHangUpIsNoFailureAfterACallThatEndedWell) {
    sp.failNext("DosDevIOCtl:0x46", EIO);
    comClose(&port);
    EXPECT_EQ(trace(), (std::vector<std::string>{"0x46", "DosClose"}));
    EXPECT_EQ(scope.console, "");
    EXPECT_EQ(scope.errors, "zarno: /dev/ttyS1: the far side had gone when DTR was dropped, after "
                            "the call had ended (Input/output error)\n");
    EXPECT_EQ(errorPending, 0u);
}

TEST_F(ComPortTest, LineGoneAtTheHangUpAfterAFailureIsPrinted) {
    reportError(kZMD009Timeout);
    sp.failNext("DosDevIOCtl:0x46", EIO);
    comClose(&port);
    EXPECT_EQ(trace(), (std::vector<std::string>{"0x46", "DosClose"}));
    EXPECT_EQ(scope.console, "rc from DosDevIoCtl is 5\n");
    EXPECT_EQ(scope.errors, "zarno: /dev/ttyS1: setting DTR: Input/output error\n");
    EXPECT_TRUE(isError(kZMD009Timeout));
}

TEST_F(ComPortTest, FailedCloseIsPrintedAndLatched) {
    sp.failNext("DosClose", 6);
    comClose(&port);
    EXPECT_EQ(scope.console, "rc from DosClose is 6\n");
    EXPECT_EQ(scope.errors, "zarno: /dev/ttyS1: closing: No such device or address\n");
    EXPECT_TRUE(isError(kCOM001CommsError));
}

TEST_F(ComPortTest, CloseWithBothFailingPrintsTwoLinesLatchesOne) {
    sp.failNext("DosDevIOCtl:0x46", 19);
    sp.failNext("DosClose", 6);
    comClose(&port);
    EXPECT_EQ(scope.console, "rc from DosDevIoCtl is 19\nrc from DosClose is 6\n");
    showError();
    showError();
    EXPECT_EQ(scope.console, "rc from DosDevIoCtl is 19\nrc from DosClose is 6\n"
                             "COM001 A comms error has occured\n");
}

// ---- writing ---------------------------------------------------------------

TEST_F(ComPortTest, PutByteSendsTheLowEightBitsAndReturnsTheArgument) {
    EXPECT_EQ(comPutByte(&port, 0xF1), 0xF1);
    EXPECT_EQ(comPutByte(&port, 0x1F1), 0x1F1);
    EXPECT_EQ(comPutByte(&port, 0), 0);
    EXPECT_EQ(sp.writes, (std::vector<Bytes>{{0xF1}, {0xF1}, {0x00}}));
    EXPECT_EQ(sp.callsOf("DosWrite")[0]->handle, ScriptedPlatform::kHandle);
    EXPECT_EQ(errorPending, 0u);
}

TEST_F(ComPortTest, PutByteFailure) {
    sp.failNext("DosWrite", 5);
    EXPECT_EQ(comPutByte(&port, 0x41), -1);
    EXPECT_EQ(scope.console, "rc from DosWrite is 5\n");
    EXPECT_EQ(scope.errors, "zarno: /dev/ttyS1: writing: Input/output error\n");
    EXPECT_TRUE(isError(kCOM001CommsError));
}

TEST_F(ComPortTest, WriteSendsTheBlockInOneCall) {
    const char text[] = "ATDT5551234\r";
    EXPECT_EQ(comWrite(&port, text, 12), 12u);
    ASSERT_EQ(sp.writes.size(), 1u);
    EXPECT_EQ(sp.writes[0], Bytes(text, text + 12));
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(scope.console, "");
}

TEST_F(ComPortTest, WriteFailureReturnsZero) {
    sp.failNext("DosWrite", 5);
    EXPECT_EQ(comWrite(&port, "0123456789", 10), 0u);
    EXPECT_EQ(scope.console, "rc from DosWrite is 5\n");
    EXPECT_TRUE(isError(kCOM001CommsError));
}

TEST_F(ComPortTest, ShortWriteReportsBothCountsAndReturnsWhatWentOut) {
    sp.shortWrite(7);
    EXPECT_EQ(comWrite(&port, "0123456789", 10), 7u);
    EXPECT_EQ(scope.console, "only wrote 7 bytes instead of 10\n");
    EXPECT_EQ(scope.errors, "zarno: /dev/ttyS1: writing: the line took 7 of 10 bytes, then nothing\n");
    EXPECT_TRUE(isError(kCOM001CommsError));
    EXPECT_EQ(sp.written, Bytes({'0', '1', '2', '3', '4', '5', '6'}));
}

TEST_F(ComPortTest, WriteFailuresWhileAnotherErrorIsLatchedOnlyPrint) {
    reportError(kZMD009Timeout);
    sp.shortWrite(3);
    comWrite(&port, "abcdef", 6);
    sp.failNext("DosWrite", 5);
    comPutByte(&port, 'x');
    EXPECT_EQ(scope.console, "only wrote 3 bytes instead of 6\nrc from DosWrite is 5\n");
    EXPECT_TRUE(isError(kZMD009Timeout));
}

// ---- reading ---------------------------------------------------------------

TEST_F(ComPortTest, ReadTakesAtMostTheLengthAndAtMostWhatWaits) {
    sp.arrive("abcde");
    unsigned char buf[200] = {};
    EXPECT_EQ(comRead(&port, buf, 1), 1u);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(comRead(&port, buf, 200), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "bcde");
    auto reads = sp.callsOf("DosRead");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]->dataLen, 1u);
    EXPECT_EQ(reads[1]->dataLen, 4u);  // never asks for more than waits

    // The count query: no parameter packet, a 2-byte data packet.
    auto q = ioctls(ASYNC_GETINQUECOUNT);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0]->category, IOCTL_ASYNC);
    EXPECT_TRUE(q[0]->parmNull);
    EXPECT_FALSE(q[0]->dataNull);
    EXPECT_EQ(q[0]->dataLen, 2u);
    EXPECT_EQ(scope.console, "");
}

TEST_F(ComPortTest, NothingWaitingMeansNoReadCall) {
    unsigned char buf[8];
    EXPECT_EQ(comRead(&port, buf, 8), 0u);
    EXPECT_EQ(comGetByte(&port), -1);
    EXPECT_TRUE(sp.callsOf("DosRead").empty());
    EXPECT_EQ(ioctls(ASYNC_GETINQUECOUNT).size(), 2u);
    EXPECT_TRUE(sp.sleeps.empty());
    // A byte that has not arrived yet is not waited for.
    sp.arrive("z", 5);
    EXPECT_EQ(comGetByte(&port), -1);
    EXPECT_TRUE(sp.callsOf("DosRead").empty());
}

TEST_F(ComPortTest, GetByteReturnsEveryValueAsZeroTo255) {
    sp.arrive(Bytes{0x00, 0x7F, 0x80, 0xFF, 0x43});
    EXPECT_EQ(comGetByte(&port), 0x00);
    EXPECT_EQ(comGetByte(&port), 0x7F);
    EXPECT_EQ(comGetByte(&port), 0x80);
    EXPECT_EQ(comGetByte(&port), 0xFF);
    EXPECT_EQ(comGetByte(&port), 0x43);
    EXPECT_EQ(comGetByte(&port), -1);
    for (auto* r : sp.callsOf("DosRead")) EXPECT_EQ(r->dataLen, 1u);
}

TEST_F(ComPortTest, GetByteWithMoreThan255Waiting) {
    // The waiting count is 16 bits; its high byte must not be lost.
    sp.arrive(Bytes(300, 0x55));
    unsigned char buf[300];
    EXPECT_EQ(comRead(&port, buf, sizeof buf), 300u);
    sp.arrive(Bytes(256, 0x66));
    EXPECT_EQ(comGetByte(&port), 0x66);
}

struct ReadFailureCase {
    const char* label;
    const char* key;
    APIRET rc;
    const char* printed;
    bool readCalled;
    const char* words;
};

void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.label; }

class ReadFailureTest : public ComPortTest, public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(ReadFailureTest, LooksLikeAnEmptyLineAndLatchesNothing) {
    const auto& rc = GetParam();
    sp.arrive("ab");
    unsigned char buf[4];
    sp.failNext(rc.key, rc.rc);
    EXPECT_EQ(comRead(&port, buf, 4), 0u);
    sp.failNext(rc.key, rc.rc);
    EXPECT_EQ(comGetByte(&port), -1);
    EXPECT_EQ(scope.console, std::string(rc.printed) + rc.printed);
    EXPECT_EQ(scope.errors, std::string(rc.words) + rc.words);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(sp.callsOf("DosRead").size(), rc.readCalled ? 2u : 0u);
    // The bytes are still there for the next read.
    EXPECT_EQ(comGetByte(&port), 'a');
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadFailureTest,
    ::testing::Values(
        // The count query has its own spelling, unlike the configuration calls.
        ReadFailureCase{"CountQuery", "DosDevIOCtl:0x68", 22, "rc from DosDevIOCtl is 22\n", false,
                        "zarno: /dev/ttyS1: asking for the bytes waiting: Invalid argument\n"},
        ReadFailureCase{"Read", "DosRead", 5, "rc from DosRead is 5\n", true,
                        "zarno: /dev/ttyS1: reading: Input/output error\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ComPortTest, ReadFailureLeavesAnEarlierErrorAlone) {
    reportError(kZMD009Timeout);
    sp.failNext("DosDevIOCtl:0x68", 22);
    EXPECT_EQ(comGetByte(&port), -1);
    EXPECT_TRUE(isError(kZMD009Timeout));
}

}  // namespace
