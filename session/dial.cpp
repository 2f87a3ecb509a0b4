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

// The modem's answer to the init string: OK, or ERROR, which ends the call.
constexpr char kOk[] = "OK";
constexpr char kError[] = "ERROR";
constexpr const char* kInitResults[] = {kOk, kError};
// How long the modem has to say OK: this many silent seconds, and this many
// bytes of anything else (its echo, a banner).
constexpr unsigned kInitWaitSeconds = 5;
constexpr int kInitBytesMax = 500;

// The text of the modem's current line, as far as a result could be.
class ModemLine {
public:
    // Takes the next byte; returns the result the line now spells (a failure
    // or kConnected), or nullptr.
    const char* add(int b) {
        if (!take(b)) return nullptr;
        if (spells(kConnected)) return kConnected;
        for (const char* result : kDialFailures)
            if (spells(result)) return result;
        return nullptr;
    }
    // The same for the answer to the init string: kOk, kError or nullptr.
    const char* addInit(int b) {
        if (!take(b)) return nullptr;
        for (const char* result : kInitResults)
            if (spells(result)) return result;
        return nullptr;
    }

private:
    bool take(int b) {
        if (b == '\r' || b == '\n') {
            length_ = 0;
            return false;
        }
        if (length_ < kLongest) text_[length_] = static_cast<char>(b);
        return ++length_ <= kLongest;
    }
    bool spells(const char* result) const {
        return std::strlen(result) == length_ && std::memcmp(result, text_, length_) == 0;
    }

    static constexpr unsigned kLongest = 11;  // NO DIALTONE
    char text_[kLongest] = {};
    unsigned length_ = 0;
};

void dialFailed(const char* result) { reportLast(kQZR003DialFailed, result); }

// The connection is made: the console says so as it always has, and the
// modem's whole report ("CONNECT 33600/ARQ") goes to standard error. The
// rest of its line is looked at where it waits, never taken: the transfer
// purges it as before. `taken` is the part of CONNECT already read.
void connected(const char* taken) {
    conPrintf("got connect\n");
    modemConnected = true;
    char report[64];
    std::size_t n = std::snprintf(report, sizeof report, "%s", taken);
    const unsigned char* rest = nullptr;
    const ULONG waiting = comPeek(&comPort, &rest);
    for (ULONG i = 0; i < waiting && n + 1 < sizeof report; ++i) {
        const unsigned char c = rest[i];
        if (c == '\r' || c == '\n') break;
        report[n++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    report[n] = '\0';
    conErrorf("modem: %s", report);
}

// Sends the init string and waits for the modem's OK. ERROR ends the call;
// a modem that says nothing within the bound (quiet result codes) is dialled
// all the same. False when the call ends here.
bool initModem() {
    char command[kInitStringMax + 2];
    std::snprintf(command, sizeof command, "%.*s\r", static_cast<int>(kInitStringMax), initString);
    conPrintf("sending string %s\n", command);
    // A write that fails is latched by comWrite; as with the dial command,
    // the wait goes on, and what is latched ends the call later.
    comWrite(&comPort, command, static_cast<ULONG>(std::strlen(command)));
    ModemLine modemLine;
    unsigned idle = 0;
    for (int bytes = 0; idle < kInitWaitSeconds && bytes < kInitBytesMax;) {
        const int b = comGetByte(&comPort);
        if (b <= 0) {
            if (!pauseShown("waiting for OK", 1, &idle, kInitWaitSeconds)) return false;
            continue;
        }
        ++bytes;
        const char* result = modemLine.addInit(b);
        if (result == kOk) return true;
        if (result == kError) {
            conErrorf("the modem answered ERROR to the init string %s", initString);
            reportLast(kQZR005InitFailed, kError, initString);
            return false;
        }
    }
    conErrorf("no OK from the modem to the init string %s; dialling all the same", initString);
    return true;
}

}  // namespace

void connectRemote() {
    conPrintf("connecting to %s\n", comPort.device);
    comConnect(&comPort);
    if (!comPort.connected) return;
    conPrintf("connected\n");
    modemConnected = true;
}

void dialRemote() {
    modemConnected = false;
    // The command buffer takes 46 digits; a longer number would be dialled cut
    // short, that is, a wrong number. It is not dialled at all.
    if (std::strlen(phoneNumber) > kDialNumberMax) {
        conPrintf("telephone number too long to dial\n");
        return;
    }
    if (initString && !initModem()) return;
    sleepSeconds(1);
    if (endSignal()) return;
    // The prefix, the number, CR and NUL.
    char command[kDialPrefixMax + kDialNumberMax + 2];
    static_assert(kDialNumberMax == 46, "the precision below bounds the number to the buffer");
    std::snprintf(command, sizeof command, "%.16s%.46s\r", dialPrefix, phoneNumber);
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
            connected(kConnected);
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
            connected(kConnected);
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
            connected("CO");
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
