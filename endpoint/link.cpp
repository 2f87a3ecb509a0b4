#include "diag/latch.h"
#include "diag/messages.h"
#include "diag/progress.h"
#include "endpoint/endpoint.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace {
// A timed read tries this often, pausing between tries: about two seconds.
// A pause ends early when bytes arrive, so the next try takes them at once.
constexpr int kReadPauses = 200;
// A brief read waits about half a second: for bytes that, if they come at
// all, follow at once.
constexpr int kBriefReadPauses = 50;
constexpr ULONG kReadPauseMs = 10;
constexpr ULONG kPurgeChunk = 200;

// How long the line has been silent, for the wait shown on a terminal: from
// the first read that found nothing after the last byte.
bool silent = false;
ULONG silentSinceMs = 0;
constexpr int kPausesBetweenLooks = 50;  // about half a second

ULONG nowMs() {
    ULONG ms = 0;
    DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
    return ms;
}

void showSilence() {
    if (!silent) {
        silent = true;
        silentSinceMs = nowMs();
        return;
    }
    const ULONG seconds = (nowMs() - silentSinceMs) / 1000;
    if (seconds >= 1) progressWait("waiting for the called system", seconds, 0);
}
}  // namespace

// A line newly attached has been silent for no time yet.
void attachPort(ZMEndpoint* endpoint, ComPort* port) {
    endpoint->port = port;
    silent = false;
}

// A signal that ends the program ends a read as if nothing came, with the
// signal latched: a line that keeps sending would otherwise never let the
// engine see it.
namespace {
void readWithin(ZMEndpoint* endpoint, void* buffer, ULONG length, ULONG* count, int pausesAllowed,
                bool allowForOutput = false) {
    *count = 0;
    if (noteEndSignal()) return;
    ULONG n = comRead(endpoint->port, buffer, length);
    if (n == 0 && allowForOutput)
        pausesAllowed += static_cast<int>(comOutputPendingMs(endpoint->port) / kReadPauseMs);
    for (int pauses = 0; n == 0 && pauses < pausesAllowed; ++pauses) {
        if (pauses % kPausesBetweenLooks == 0) showSilence();
        comWaitInput(endpoint->port, kReadPauseMs);
        if (noteEndSignal()) return;
        n = comRead(endpoint->port, buffer, length);
    }
    if (n == 0) reportError(kZMD009Timeout);
    if (n > 0) silent = false;
    *count = n;
}
}  // namespace

// The wait starts once what we have written can have reached the far side:
// on a slow line a frame may still be on its way when we start to wait for
// its answer.
void linkReadTimed(ZMEndpoint* endpoint, void* buffer, ULONG length, ULONG* count) {
    readWithin(endpoint, buffer, length, count, kReadPauses, true);
}

void linkReadBrief(ZMEndpoint* endpoint, void* buffer, ULONG length, ULONG* count) {
    readWithin(endpoint, buffer, length, count, kBriefReadPauses);
}

void linkReadNow(ZMEndpoint* endpoint, void* buffer, ULONG length, ULONG* count) {
    *count = 0;
    if (noteEndSignal()) return;
    ULONG n = comRead(endpoint->port, buffer, length);
    *count = n;
    if (n == 0) reportError(kZMD009Timeout);
    if (n > 0) silent = false;
}

ULONG linkPeek(ZMEndpoint* endpoint, const unsigned char** bytes) {
    const ULONG n = comPeek(endpoint->port, bytes);
    if (n > 0) silent = false;
    return n;
}

ULONG linkAwaitInput(ZMEndpoint* endpoint, ULONG milliseconds) {
    const unsigned char* waiting = nullptr;
    ULONG n = comPeek(endpoint->port, &waiting);
    for (ULONG waited = 0; n == 0 && waited < milliseconds; waited += kReadPauseMs) {
        comWaitInput(endpoint->port, kReadPauseMs);
        if (endSignal()) break;
        n = comPeek(endpoint->port, &waiting);
    }
    if (n > 0) silent = false;
    return n;
}

void linkPurge(ZMEndpoint* endpoint) {
    unsigned char scratch[kPurgeChunk];
    while (comRead(endpoint->port, scratch, kPurgeChunk) == kPurgeChunk) {
    }
}

void linkPause(ZMEndpoint*, ULONG milliseconds) { DosSleep(milliseconds); }

void linkBreak(ZMEndpoint* endpoint, ULONG milliseconds) {
    comSendBreak(endpoint->port, milliseconds);
}

// The clock is no service of the port: it comes from the platform itself.
ULONG linkMsCount(ZMEndpoint*) { return nowMs(); }

ULONG linkWrite(ZMEndpoint* endpoint, const void* bytes, ULONG length) {
    return comWrite(endpoint->port, bytes, length);
}
