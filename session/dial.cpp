#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "platform/signals.h"
#include "session/session.h"

namespace {
constexpr int kDiscardMax = 500;
constexpr unsigned kIdleReadsMax = 30;

// The modem's result lines that end a dial attempt. Waiting on after one of
// them would greet a modem in command mode and end the call in a timeout
// that hides the reason.
constexpr const char* kDialFailures[] = {"BUSY", "NO CARRIER", "NO DIALTONE", "NO ANSWER",
                                         "ERROR"};

// The modem's report of the connection, at the start of its line. A modem
// that answers at once (a virtual modem, a serial server) sends it before the
// pause after the command is over.
// An array, so that it is one object: add() returns it and callers tell it
// by its address. Two uses of one string literal need not share an address
// (the sanitizer build gave them two), and a CONNECT was then taken for a
// failure.
constexpr char kConnected[] = "CONNECT";

// The text of the modem's current line, as far as a result could be.
class ModemLine {
public:
    // Takes the next byte; returns the result the line now spells (a failure
    // or kConnected), or nullptr.
    const char* add(int b) {
        if (b == '\r' || b == '\n') {
            length_ = 0;
            return nullptr;
        }
        if (length_ < kLongest) text_[length_] = static_cast<char>(b);
        if (++length_ > kLongest) return nullptr;
        if (spells(kConnected)) return kConnected;
        for (const char* result : kDialFailures)
            if (spells(result)) return result;
        return nullptr;
    }

private:
    bool spells(const char* result) const {
        return std::strlen(result) == length_ && std::memcmp(result, text_, length_) == 0;
    }

    static constexpr unsigned kLongest = 11;  // NO DIALTONE
    char text_[kLongest] = {};
    unsigned length_ = 0;
};

void dialFailed(const char* result) { reportLast(kQZR003DialFailed, result); }

}  // namespace

void connectRemote() {
    conPrintf("connecting to %s\n", comPort.device);
    comConnect(&comPort);
    if (comPort.connected) conPrintf("connected\n");
}

void dialRemote() {
    // The command buffer takes 46 digits; a longer number would be dialled cut
    // short, that is, a wrong number. It is not dialled at all.
    if (std::strlen(phoneNumber) > kDialNumberMax) {
        conPrintf("telephone number too long to dial\n");
        return;
    }
    sleepSeconds(1);
    if (endSignal()) return;
    char command[52];
    static_assert(kDialNumberMax == 46, "the precision below bounds the number to the buffer");
    std::snprintf(command, sizeof command, "ATDT%.46s\r", phoneNumber);
    conPrintf("sending string %s\n", command);
    comWrite(&comPort, command, static_cast<ULONG>(std::strlen(command)));
    conPrintf("waiting for connect\n");
    sleepSeconds(1);
    if (endSignal()) return;

    // The modem's echo of the command, and anything else already waiting;
    // a result in it still counts: a failure (ERROR comes at once) ends the
    // attempt, and so does a CONNECT from a modem that answered at once. The
    // rest of its line stays unread, as after a CONNECT in the watch below.
    ModemLine modemLine;
    for (int i = 0; i < kDiscardMax; ++i) {
        int b = comGetByte(&comPort);
        if (b == -1) break;
        const char* result = b > 0 ? modemLine.add(b) : nullptr;
        if (result == kConnected) {
            conPrintf("got connect\n");
            return;
        }
        if (result) {
            dialFailed(result);
            return;
        }
    }

    unsigned idle = 0;
    bool sawC = false;
    while (idle < kIdleReadsMax) {
        int b = comGetByte(&comPort);
        const char* result = b > 0 ? modemLine.add(b) : nullptr;
        // A CONNECT begun among the discarded bytes ends here: C and O were
        // not both seen in the watch.
        if (result == kConnected) {
            conPrintf("%c\n", b);
            conPrintf("got connect\n");
            return;
        }
        if (result) {
            // Its last letter ends the modem's line on the console.
            conPrintf("%c\n", b);
            dialFailed(result);
            return;
        }
        if (b == 'C') {
            conPrintf("received C\n");
            sawC = true;
        } else if (b == 'O' && sawC) {
            conPrintf("got connect\n");
            return;
        } else if (b > 0) {
            conPrintf("%c", b);
            sawC = false;
        } else {
            sawC = false;
            if (!pauseShown("waiting for CONNECT", 1, &idle, kIdleReadsMax)) return;
        }
    }
}
