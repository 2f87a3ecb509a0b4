/*
 * Speaks the far end's side of a call over the shared line: first as a modem that echoes and
 * answers commands, then as the answering system in a handshake driven by the caller's bytes. Both
 * loops take one byte at a time and give up when the line returns a negative value. The handshake
 * sends a fixed 128-byte hello followed by its CRC-16, and checks the caller's hello in the same
 * layout.
 */
#include <cctype>
#include <cstring>
#include <vector>

#include "rig/crc16.h"
#include "simulator/farside.h"

namespace farside {

// Plays the modem in command mode until a dial command has been answered.
// Returns true once CONNECT has been sent.
bool playModem() {
    std::string command;
    for (;;) {
        int b = line.get(deadline);
        if (b < 0) {
            logf(line.heard() ? "caller hung up in command mode" : "no caller");
            return false;
        }
        line.put(b);  // echo, as a modem with E1 does
        // CR alone ends a command, so the LF of a CR LF pair is dropped. Beyond 200 characters the
        // rest is still echoed but no longer stored.
        if (b != '\r') {
            if (b != '\n' && command.size() < 200) command += static_cast<char>(b);
            continue;
        }
        std::string upper;
        for (char c : command) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string seen = command;
        command.clear();
        // A line without the AT prefix, an empty one included, gets its echo and no result code.
        if (upper.rfind("AT", 0) != 0) continue;
        if (upper.find('D', 2) == std::string::npos) {
            logf("command %s: OK", seen.c_str());
            line.write("\r\nOK\r\n");
            continue;
        }
        // The upper-case copy has the same length, so the position of D found there also fits the
        // text as typed: "atdt 555" has D at 2, which leaves "t 555", then "555" once the T and
        // the space are stripped.
        logf("dial %s", seen.c_str());
        // A number with a colon is a host and port, as a virtual modem dials.
        std::string number = seen.substr(upper.find('D', 2) + 1);
        if (!number.empty() && (number[0] == 'T' || number[0] == 't' || number[0] == 'P' || number[0] == 'p'))
            number.erase(0, 1);
        while (!number.empty() && number[0] == ' ') number.erase(0, 1);
        while (!number.empty() && number.back() == ' ') number.pop_back();
        if (number.find(':') != std::string::npos) {
            // CONNECT goes out only after the connection is open; a failed dial stays in command
            // mode, so the caller can dial again.
            if (!dialNetwork(number)) {
                line.write("\r\nNO CARRIER\r\n");
                logf("no carrier");
                continue;
            }
            line.write("\r\nCONNECT 9600\r\n");
            logf("connect");
            return true;
        }
        sleepMs(opt.ringMs);
        if (opt.noConnect) {
            logf("no answer: the modem stays silent");
            return false;
        }
        line.write("\r\nCONNECT 9600\r\n");
        logf("connect");
        return true;
    }
}

// ---------------------------------------------------------------- greeting

constexpr int YOOHOO = 0xF1, ENQ = 0x05, ACK = 0x06, HELLO_LEAD = 0x1F;
constexpr unsigned kHelloSize = 128;
constexpr unsigned kZmodemCapability = 0x0004;
constexpr unsigned kWazooFileRequests = 0x8000;

// The block starts zeroed, so names copied without their terminator still end in a zero. Numbers
// go low byte first: 250 at offset 92 becomes FA 00.
std::vector<unsigned char> ourHello() {
    std::vector<unsigned char> p(kHelloSize, 0);
    auto put16 = [&p](unsigned at, unsigned v) {
        p[at] = v & 0xFF;
        p[at + 1] = (v >> 8) & 0xFF;
    };
    put16(0, 'o');
    put16(2, 1);
    std::memcpy(&p[10], "Far Side BBS", 12);
    std::memcpy(&p[70], "Sim Sysop", 9);
    put16(90, 2);    // zone
    put16(92, 250);  // net
    put16(94, 1);    // node
    put16(114, kZmodemCapability | kWazooFileRequests);
    return p;
}

unsigned get16(const unsigned char* p) { return p[0] | p[1] << 8; }

// The answering half: YOOHOO gets ENQ; the caller's hello gets ACK and our
// own YOOHOO; the caller's ENQ gets our hello; the caller's ACK ends it.
bool playGreeting() {
    std::string seen;
    int yoohoos = 0;
    bool helloOk = false, enqSeen = false, ackSeen = false;
    auto until = within(90'000);
    // The order of the signals is not enforced: an ACK ends the loop whenever it comes, and the
    // flags decide afterwards whether the greeting was complete.
    while (!ackSeen) {
        int b = line.get(until);
        if (b < 0) {
            logf(line.hungUp() ? "caller hung up during the greeting" : "greeting timed out");
            break;
        }
        seen += static_cast<char>(b);
        if (b == YOOHOO) {
            ++yoohoos;
            logf("yoohoo %d", yoohoos);
            line.put(ENQ);
        } else if (b == HELLO_LEAD) {
            // The two extra bytes hold the CRC. The block is read in one go, so a 05, 06 or F1
            // inside it is not taken for a signal.
            unsigned char hello[kHelloSize + 2];
            size_t got = 0;
            auto helloUntil = within(10'000);
            while (got < sizeof hello) {
                int c = line.get(helloUntil);
                if (c < 0) break;
                hello[got++] = static_cast<unsigned char>(c);
                seen += static_cast<char>(c);
            }
            if (got < sizeof hello) {
                logf("hello cut short after %zu bytes", got);
                break;
            }
            unsigned ours = rig::crc16(hello, kHelloSize);
            // The CRC travels high byte first, unlike the numbers in the hello: 12 34 is 0x1234.
            unsigned theirs = hello[kHelloSize] << 8 | hello[kHelloSize + 1];
            if (ours != theirs) {
                logf("hello crc bad: ours %04x, theirs %04x", ours, theirs);
                // The loop goes on after a bad CRC, so the caller can send its hello again within
                // the overall limit.
                line.put('?');
                continue;
            }
            helloOk = true;
            // A name that fills all 60 bytes has no terminator; the bound keeps the read inside
            // its field.
            std::string name(reinterpret_cast<char*>(hello + 10), strnlen(reinterpret_cast<char*>(hello + 10), 60));
            while (!name.empty() && name.back() == ' ') name.pop_back();
            logf("hello crc ok: %u:%u/%u.%u \"%s\" capabilities %04x", get16(hello + 90),
                 get16(hello + 92), get16(hello + 94), get16(hello + 96), name.c_str(),
                 get16(hello + 114));
            line.put(ACK);
            line.put(YOOHOO);
        } else if (b == ENQ) {
            enqSeen = true;
            logf("enq: sending our hello");
            auto p = ourHello();
            std::uint16_t crc = rig::crc16(p.data(), p.size());
            line.put(HELLO_LEAD);
            line.write(p.data(), p.size());
            line.put(crc >> 8);
            line.put(crc & 0xFF);
        } else if (b == ACK) {
            ackSeen = true;
            logf("ack");
        } else {
            logf("greeting: unexpected byte %02x", b);
        }
    }
    // Written for a failed greeting too, and holds only what the caller sent, not our replies.
    if (!opt.greetingLog.empty()) {
        if (std::FILE* f = std::fopen(opt.greetingLog.c_str(), "wb")) {
            std::fwrite(seen.data(), 1, seen.size(), f);
            std::fclose(f);
        }
    }
    bool ok = yoohoos > 0 && helloOk && enqSeen && ackSeen;
    logf("greeting %s (%zu bytes seen)", ok ? "complete" : "incomplete", seen.size());
    return ok;
}

}  // namespace farside
