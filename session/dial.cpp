#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "platform/signals.h"
#include "session/session.h"

namespace {
constexpr int kDiscardMax = 500;
constexpr int kIdleReadsMax = 30;
}  // namespace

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

    // The modem's echo of the command, and anything else already waiting.
    for (int i = 0; i < kDiscardMax && comGetByte(&comPort) != -1; ++i) {
    }

    int idle = 0;
    bool sawC = false;
    while (idle < kIdleReadsMax) {
        int b = comGetByte(&comPort);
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
            sleepSeconds(1);
            if (endSignal()) return;
            ++idle;
        }
    }
}
