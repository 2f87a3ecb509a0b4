#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "platform/platform.h"

namespace {
// A timed read tries this often, pausing between tries: about two seconds.
constexpr int kReadPauses = 200;
constexpr ULONG kReadPauseMs = 10;
constexpr ULONG kPurgeChunk = 200;
}  // namespace

void attachPort(ZMEndpoint* endpoint, ComPort* port) { endpoint->port = port; }

void linkReadTimed(ZMSession*, ZMEndpoint* endpoint, void* buffer, ULONG length, ULONG* count) {
    ULONG n = comRead(endpoint->port, buffer, length);
    for (int pauses = 0; n == 0 && pauses < kReadPauses; ++pauses) {
        DosSleep(kReadPauseMs);
        n = comRead(endpoint->port, buffer, length);
    }
    if (n == 0) reportError(kZMD009Timeout);
    *count = n;
}

void linkReadNow(ZMSession*, ZMEndpoint* endpoint, void* buffer, ULONG length, ULONG* count) {
    ULONG n = comRead(endpoint->port, buffer, length);
    *count = n;
    if (n == 0) reportError(kZMD009Timeout);
}

void linkPurge(ZMSession*, ZMEndpoint* endpoint) {
    unsigned char scratch[kPurgeChunk];
    while (comRead(endpoint->port, scratch, kPurgeChunk) == kPurgeChunk) {
    }
}

ULONG linkWrite(ZMSession*, ZMEndpoint* endpoint, const void* bytes, ULONG length) {
    return comWrite(endpoint->port, bytes, length);
}
