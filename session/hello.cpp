#include <array>
#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "diag/progress.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "session/session.h"

namespace {

constexpr int YOOHOO = 0xF1;
constexpr int HELLO_LEAD = 0x1F;
constexpr int ENQ = 0x05;
constexpr int ACK = 0x06;

// The hello packet presents this system: our address (666:666/666 unless
// given), the session password where it fits, ZMODEM transfers only. Every
// 16-bit field goes least significant byte first.
constexpr unsigned kHelloSize = 128;
constexpr unsigned kNameOffset = 10, kNameLen = 59;    // then a NUL
constexpr unsigned kSysopOffset = 70, kSysopLen = 19;  // then a NUL
constexpr unsigned kZoneOffset = 90;
constexpr unsigned kPasswordOffset = 98, kPasswordLen = 8;  // no NUL needed
constexpr unsigned kCapabilitiesOffset = 114;
constexpr unsigned kZmodemCapability = 0x0004;

std::array<unsigned char, kHelloSize> helloPacket() {
    std::array<unsigned char, kHelloSize> p{};
    auto put16 = [&p](unsigned offset, unsigned value) {
        p[offset] = value & 0xFF;
        p[offset + 1] = (value >> 8) & 0xFF;
    };
    put16(0, 0x006F);  // signal: the letter o
    put16(2, 1);       // hello version
    std::memset(&p[kNameOffset], ' ', kNameLen);
    std::memcpy(&p[kNameOffset], "Zarno Dialer", 12);
    std::memset(&p[kSysopOffset], ' ', kSysopLen);
    std::memcpy(&p[kSysopOffset], "The Zarno", 9);
    put16(kZoneOffset, ourAddress.zone);
    put16(kZoneOffset + 2, ourAddress.net);
    put16(kZoneOffset + 4, ourAddress.node);
    put16(kZoneOffset + 6, ourAddress.point);
    // A longer password is not cut to fit: a part of it would tell the
    // called system (and anyone on the line) most of the secret, and match
    // nothing there. The hello then goes without one.
    if (sessionPassword.size() <= kPasswordLen)
        std::memcpy(&p[kPasswordOffset], sessionPassword.data(), sessionPassword.size());
    put16(kCapabilitiesOffset, kZmodemCapability);
    return p;
}

}  // namespace

void sendHello() {
    auto packet = helloPacket();
    const std::uint16_t crc = crc16Of(packet.data(), kHelloSize);
    if (sessionPassword.size() > kPasswordLen)
        conErrorf("the password is longer than the hello's %u characters: the hello goes without it",
                  kPasswordLen);

    conPrintf("sending hello\n");
    comPutByte(&comPort, HELLO_LEAD);
    for (unsigned i = 0; i < kNameOffset; ++i) comPutByte(&comPort, packet[i]);
    comWrite(&comPort, &packet[kNameOffset], kNameLen);
    comPutByte(&comPort, packet[kNameOffset + kNameLen]);
    comWrite(&comPort, &packet[kSysopOffset], kSysopLen);
    comPutByte(&comPort, packet[kSysopOffset + kSysopLen]);
    for (unsigned i = kZoneOffset; i < kHelloSize; ++i) comPutByte(&comPort, packet[i]);
    comPutByte(&comPort, crc >> 8);
    comPutByte(&comPort, crc & 0xFF);
    // The password's bytes do not outlive the packet.
    volatile unsigned char* wipe = packet.data();
    for (unsigned i = 0; i < kHelloSize; ++i) wipe[i] = 0;
}

namespace {

constexpr char kGreetingPhase[] = "greeting the called system";
constexpr unsigned kSlicesPerSecond = 10;

// Over IP the far side can be seen to go: a connection that it closes ends
// the greeting within a tenth of a second, said in words, where a serial
// line keeps every pause. False when the greeting is to end here.
bool greetingPause(unsigned seconds, unsigned* elapsed, unsigned total) {
    if (!comOverIp(&comPort)) return pauseShown(kGreetingPhase, seconds, elapsed, total);
    for (unsigned i = 0; i < seconds; ++i, ++*elapsed) {
        progressWait(kGreetingPhase, *elapsed, total);
        for (unsigned slice = 0; slice < kSlicesPerSecond; ++slice) {
            if (comFarSideGone(&comPort)) {
                // Ended by telnet commands alone, it has been said already.
                if (!comPort.telnetEndSaid) {
                    conErrorf("%s: the called system closed the connection during the greeting",
                              comPort.device);
                    reportError(kCOM001CommsError);
                }
                return false;
            }
            DosSleep(1000 / kSlicesPerSecond);
            if (endSignal()) return false;
        }
    }
    return true;
}

}  // namespace

bool handshake() {
    static constexpr unsigned kYoohooPauses[5] = {3, 3, 3, 3, 4};
    static constexpr unsigned kHelloPause = 4, kEnqPause = 4, kAckPause = 2;
    // The greeting's whole length, as the clock on the screen counts it.
    static constexpr unsigned kTotal = [] {
        unsigned total = kHelloPause + kEnqPause + kAckPause;
        for (unsigned p : kYoohooPauses) total += p;
        return total;
    }();
    // A signal that ends the program ends the greeting at the pause it cut
    // short: nothing more goes out.
    unsigned elapsed = 0;
    auto pause = [&elapsed](unsigned seconds) {
        return greetingPause(seconds, &elapsed, kTotal);
    };
    for (unsigned p : kYoohooPauses) {
        comPutByte(&comPort, YOOHOO);
        if (!pause(p)) return false;
    }
    sendHello();
    if (!pause(kHelloPause)) return false;
    comPutByte(&comPort, ENQ);
    if (!pause(kEnqPause)) return false;
    comPutByte(&comPort, ACK);
    return pause(kAckPause);
}
