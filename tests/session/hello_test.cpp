// SPDX-License-Identifier: MIT
// The greeting on the scripted platform: the bytes of the hello and how they
// are written, the whole sequence with its pauses, and a port that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "session/session.h"
#include "support/scripted_platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// XMODEM CRC-16, bit by bit, kept apart from the program's table-driven one.
std::uint16_t crcXmodem(const std::uint8_t* p, size_t n) {
    std::uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

// The 128-byte packet, written out field by field.
Bytes expectedPacket() {
    Bytes p;
    auto add = [&p](std::initializer_list<int> bs) {
        for (int b : bs) p.push_back(static_cast<std::uint8_t>(b));
    };
    add({0x6F, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0});  // signal, version, product, major, minor
    std::string name = "Zarno Dialer" + std::string(47, ' ');
    p.insert(p.end(), name.begin(), name.end());
    add({0});
    std::string sysop = "The Zarno" + std::string(10, ' ');
    p.insert(p.end(), sysop.begin(), sysop.end());
    add({0});
    add({0x9A, 0x02, 0x9A, 0x02, 0x9A, 0x02});  // zone, net, node 666
    p.insert(p.end(), 18, 0);                   // point, password, reserved
    add({0x04});                                // ZMODEM capability
    p.insert(p.end(), 13, 0);
    return p;
}

struct HelloTest : ::testing::Test {
    ScriptedScope scope;
    ScriptedPlatform& sp = scope.platform;
    void SetUp() override {
        resetSession();
        comPort.handle = ScriptedPlatform::kHandle;
    }
    void TearDown() override { resetSession(); }

    // The calls as tokens: "w<size>" for a write, "s<ms>" for a pause.
    std::vector<std::string> trace() const {
        std::vector<std::string> out;
        for (auto& c : sp.calls) {
            if (c.service == "DosWrite")
                out.push_back("w" + std::to_string(c.parm.size()));
            else if (c.service == "DosSleep")
                out.push_back("s" + std::to_string(c.milliseconds));
            else
                out.push_back(c.service);
        }
        return out;
    }
    static std::vector<std::string> helloWrites() {
        std::vector<std::string> w(11, "w1");  // lead byte and the ten bytes before the name
        w.push_back("w59");
        w.push_back("w1");
        w.push_back("w19");
        w.push_back("w1");
        w.insert(w.end(), 38 + 2, "w1");  // zone to the end, then the CRC
        return w;
    }
};

TEST_F(HelloTest, PacketLayout) {
    Bytes p = expectedPacket();
    ASSERT_EQ(p.size(), 128u);
    EXPECT_EQ(p[10], 'Z');
    EXPECT_EQ(p[69], 0);
    EXPECT_EQ(p[70], 'T');
    EXPECT_EQ(p[89], 0);
    EXPECT_EQ(p[90], 0x9A);
    EXPECT_EQ(p[114], 0x04);
}

TEST_F(HelloTest, HelloIs131BytesInItsWrites) {
    sendHello();
    Bytes packet = expectedPacket();
    ASSERT_EQ(sp.written.size(), 131u);
    EXPECT_EQ(sp.written[0], 0x1F);
    EXPECT_EQ(Bytes(sp.written.begin() + 1, sp.written.begin() + 129), packet);
    std::uint16_t crc = crcXmodem(packet.data(), packet.size());
    EXPECT_EQ(sp.written[129], crc >> 8);
    EXPECT_EQ(sp.written[130], crc & 0xFF);

    EXPECT_EQ(trace(), helloWrites());
    EXPECT_EQ(scope.console, "sending hello\n");
    EXPECT_EQ(errorPending, 0u);
}

TEST_F(HelloTest, CrcCoversThePacketAsSentAndNotTheLeadByte) {
    sendHello();
    ASSERT_EQ(sp.written.size(), 131u);
    const std::uint8_t* packet = sp.written.data() + 1;
    std::uint16_t crc = crcXmodem(packet, 128);
    EXPECT_EQ((sp.written[129] << 8) | sp.written[130], crc);
    EXPECT_NE(crcXmodem(sp.written.data(), 129), crc);  // the lead byte would change it
    // The CRC of a packet followed by its own CRC, high byte first, is 0.
    EXPECT_EQ(crcXmodem(packet, 130), 0);
    // The program's own CRC agrees.
    EXPECT_EQ(crc16Of(packet, 128), crc);
}

TEST_F(HelloTest, TheHelloNeverChanges) {
    sendHello();
    Bytes first = sp.written;
    std::strcpy(phoneNumber, "5551234");
    destNet = 250;
    destNode = 1;
    sendHello();
    ASSERT_EQ(sp.written.size(), 262u);
    EXPECT_EQ(Bytes(sp.written.begin() + 131, sp.written.end()), first);
}

TEST_F(HelloTest, WholeGreetingWithItsPauses) {
    handshake();

    Bytes expected(5, 0xF1);
    Bytes packet = expectedPacket();
    std::uint16_t crc = crcXmodem(packet.data(), packet.size());
    expected.push_back(0x1F);
    expected.insert(expected.end(), packet.begin(), packet.end());
    expected.push_back(static_cast<std::uint8_t>(crc >> 8));
    expected.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    expected.push_back(0x05);
    expected.push_back(0x06);
    EXPECT_EQ(sp.written, expected);

    // Each pause is taken a second at a time, so that a terminal can show
    // the greeting's clock.
    std::vector<std::string> calls;
    auto pause = [&calls](int seconds) { calls.insert(calls.end(), size_t(seconds), "s1000"); };
    for (int p : {3, 3, 3, 3, 4}) {
        calls.push_back("w1");
        pause(p);
    }
    for (auto& w : helloWrites()) calls.push_back(w);
    pause(4);
    calls.push_back("w1");
    pause(4);
    calls.push_back("w1");
    pause(2);
    EXPECT_EQ(trace(), calls);  // no query, no read: nothing but writes and pauses
    EXPECT_EQ(sp.sleeps, std::vector<ULONG>(26, 1000));
    EXPECT_EQ(sp.totalSleptMs(), 26000u);
    EXPECT_EQ(scope.console, "sending hello\n");
    EXPECT_EQ(errorPending, 0u);
}

TEST_F(HelloTest, AnswersOfTheCalledSystemChangeNothing) {
    // The far side answers every byte; nothing of it is read.
    sp.onWrite = [this](const Bytes& b) {
        if (!b.empty() && b[0] == 0xF1) sp.arrive(Bytes{0x1F, 0x6F, 0x00}, sp.now);
    };
    sp.arrive(Bytes{0x06, 0x05, 0x06}, 100);
    handshake();
    EXPECT_EQ(sp.written.size(), 5u + 131u + 2u);
    EXPECT_EQ(sp.totalSleptMs(), 26000u);
    EXPECT_TRUE(sp.callsOf("DosRead").empty());
    EXPECT_TRUE(sp.callsOf("DosDevIOCtl").empty());
    EXPECT_EQ(sp.waiting(), 5u * 3u + 3u);
}

TEST_F(HelloTest, FailingPortStillTakesEveryPause) {
    sp.failNext("DosWrite", 5, 1000);
    handshake();
    const std::string rc = "rc from DosWrite is 5\n";
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += rc;
    expected += "sending hello\n";
    for (int i = 0; i < 55; ++i) expected += rc;
    expected += rc + rc;
    EXPECT_EQ(scope.console, expected);
    EXPECT_EQ(sp.callsOf("DosWrite").size(), 62u);  // every byte was tried
    EXPECT_EQ(sp.sleeps, std::vector<ULONG>(26, 1000));
    EXPECT_TRUE(isError(kCOM001CommsError));
    showError();
    EXPECT_EQ(scope.console, expected + "COM001 A comms error has occured\n");
}

TEST_F(HelloTest, ShortNameBlockIsLatchedAndTheRestStillGoesOut) {
    int writesSeen = 0;
    sp.onWrite = [&](const Bytes&) {
        if (++writesSeen == 5 + 11) sp.shortWrite(40);  // the next write is the name
    };
    handshake();
    EXPECT_TRUE(isError(kCOM001CommsError));
    EXPECT_EQ(scope.console, "sending hello\nonly wrote 40 bytes instead of 59\n");
    EXPECT_EQ(sp.totalSleptMs(), 26000u);
    EXPECT_EQ(sp.written.size(), 5u + 131u - 19u + 2u);
    EXPECT_EQ(sp.written.back(), 0x06);
}

// A far side that closes the line during the greeting: over IP the
// greeting ends within a tenth of a second of it, said in words, and the
// call with it; a serial line cannot see it go and keeps every pause.
struct GoneCase {
    const char* label;
    const char* portString;  // nullptr: the serial line of the fixture
    std::uint64_t goneAtMs;
    bool greeted;
    std::size_t bytesWritten;
    unsigned long sleptMs;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.label; }

class FarSideGone : public HelloTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(FarSideGone, EndsTheGreetingOverIpOnly) {
    const GoneCase& c = GetParam();
    if (c.portString) {
        comOpen(&comPort, c.portString);
        comConnect(&comPort);
        ASSERT_TRUE(comPort.connected);
        sp.calls.clear();
    }
    sp.farSideGoneAtMs = c.goneAtMs;
    EXPECT_EQ(handshake(), c.greeted);
    EXPECT_EQ(sp.written.size(), c.bytesWritten);
    EXPECT_EQ(sp.totalSleptMs(), c.sleptMs);
    if (c.greeted) {
        EXPECT_EQ(errorPending, 0u);
        EXPECT_EQ(scope.errors, "");
        return;
    }
    EXPECT_TRUE(isError(kCOM001CommsError));
    EXPECT_EQ(scope.errors,
              "zarno: 127.0.0.1:2323: the called system closed the connection during the greeting\n");
    EXPECT_EQ(scope.console.find("sending hello"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FarSideGone,
    ::testing::Values(GoneCase{"SerialLineKeepsItsPauses", nullptr, 0, true, 5 + 131 + 2, 26000},
                      GoneCase{"ConnectionClosedAtOnce", "tcp:127.0.0.1:2323", 0, false, 1, 0},
                      GoneCase{"ConnectionClosedInTheThirdPause", "tcp:127.0.0.1:2323", 7050,
                               false, 3, 7100},
                      GoneCase{"ConnectionStaysOpen", "tcp:127.0.0.1:2323", UINT64_MAX, true,
                               5 + 131 + 2, 26000}),
    [](const ::testing::TestParamInfo<GoneCase>& i) { return std::string(i.param.label); });


// Who we are, as --address and the password set it: the address in its four
// fields, the password in its 8 bytes where it fits, and none where it does
// not (a part of it would give most of the secret away and match nothing).
struct Presented {
    const char* label;
    const char* address;  // nullptr: the default
    std::string password;
    Bytes fields;  // bytes 90 to 105: zone, net, node, point, password
    std::string err;
};

void PrintTo(const Presented& c, std::ostream* os) { *os << c.label; }

class HelloPresents : public HelloTest, public ::testing::WithParamInterface<Presented> {};

TEST_P(HelloPresents, OurAddressAndPassword) {
    const auto& c = GetParam();
    if (c.address) {
        ASSERT_TRUE(addressText(c.address, &ourAddress));
    }
    sessionPassword = c.password;
    std::string err;
    conCaptureErrors(&err);
    sendHello();
    conCaptureErrors(nullptr);
    ASSERT_EQ(sp.written.size(), 131u);
    EXPECT_EQ(Bytes(sp.written.begin() + 1 + 90, sp.written.begin() + 1 + 106), c.fields);
    // Everything else is as ever, the CRC over what was sent.
    Bytes packet(sp.written.begin() + 1, sp.written.begin() + 129);
    Bytes expected = expectedPacket();
    std::copy(c.fields.begin(), c.fields.end(), expected.begin() + 90);
    EXPECT_EQ(packet, expected);
    EXPECT_EQ((sp.written[129] << 8) | sp.written[130], crcXmodem(packet.data(), 128));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(scope.console, "sending hello\n");
}

INSTANTIATE_TEST_SUITE_P(
    Identity, HelloPresents,
    ::testing::Values(
        Presented{"Default", nullptr, "", {0x9A, 2, 0x9A, 2, 0x9A, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        Presented{"AddressWithPointAndDomain", "2:5020/999.7@fidonet", "",
                  {2, 0, 0x9C, 0x13, 0xE7, 3, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        Presented{"TopOfEveryField", "65535:65535/65535.65535", "",
                  {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        Presented{"ShortPassword", nullptr, "abc",
                  {0x9A, 2, 0x9A, 2, 0x9A, 2, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0}, ""},
        Presented{"EightFillTheField", nullptr, "Sesame42",
                  {0x9A, 2, 0x9A, 2, 0x9A, 2, 0, 0, 'S', 'e', 's', 'a', 'm', 'e', '4', '2'}, ""},
        Presented{"NineDoNotFit", nullptr, "Sesame42x",
                  {0x9A, 2, 0x9A, 2, 0x9A, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                  "zarno: the password is longer than the hello's 8 characters: the hello goes "
                  "without it\n"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
