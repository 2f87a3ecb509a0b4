/*
 * Routes the free service functions to one Platform object, looked up again on every call: the
 * installed one, or the POSIX one if none is. The forwarders pass arguments and result through
 * unchanged; DosQuerySysInfo alone checks its arguments and builds its answer, from msCount().
 */
#include "platform/platform.h"
#include "platform/posix.h"

namespace {
// What a test or a wrapper has installed; nothing: the POSIX layer.
Platform* installed = nullptr;
}

// Only the pointer is stored, so p must stay alive while installed. Handles aren't tied to the
// object that opened them: after a swap, a read on an old handle goes to the new one.
Platform* installPlatform(Platform* p) {
    Platform* before = installed;
    installed = p;
    return before;
}

Platform& currentPlatform() { return installed ? *installed : posixPlatform(); }

// Calling through the object picks the member function of the same name, so this doesn't call
// itself.
APIRET DosOpen(const char* name, HFILE* handle, ULONG* action, ULONG size, ULONG attribute,
               ULONG openFlags, ULONG openMode, void* eaop) {
    return currentPlatform().DosOpen(name, handle, action, size, attribute, openFlags, openMode,
                                     eaop);
}
APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmLen,
                   ULONG* parmLenInOut, void* data, ULONG dataLen, ULONG* dataLenInOut) {
    return currentPlatform().DosDevIOCtl(handle, category, function, parm, parmLen, parmLenInOut,
                                         data, dataLen, dataLenInOut);
}
APIRET DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual) {
    return currentPlatform().DosRead(handle, buffer, length, actual);
}
APIRET DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual) {
    return currentPlatform().DosWrite(handle, buffer, length, actual);
}
APIRET DosClose(HFILE handle) { return currentPlatform().DosClose(handle); }
APIRET DosSleep(ULONG milliseconds) { return currentPlatform().DosSleep(milliseconds); }
APIRET waitForInput(HFILE handle, ULONG milliseconds) {
    return currentPlatform().waitForInput(handle, milliseconds);
}
APIRET peekInput(HFILE handle, const UCHAR** bytes, ULONG* count) {
    return currentPlatform().peekInput(handle, bytes, count);
}

// Where an implementation doesn't override this, as with MemoryLine, the base class sets *ms to 0.
APIRET outputPendingMs(HFILE handle, ULONG* ms) {
    return currentPlatform().outputPendingMs(handle, ms);
}
APIRET lineEnded(HFILE handle, bool* ended) { return currentPlatform().lineEnded(handle, ended); }
APIRET DosFindFirst(const char* pattern, HDIR* dir, ULONG attribute, void* result,
                    ULONG resultLen, ULONG* count, ULONG level) {
    return currentPlatform().DosFindFirst(pattern, dir, attribute, result, resultLen, count,
                                          level);
}
APIRET DosFindNext(HDIR dir, void* result, ULONG resultLen, ULONG* count) {
    return currentPlatform().DosFindNext(dir, result, resultLen, count);
}
APIRET DosFindClose(HDIR dir) { return currentPlatform().DosFindClose(dir); }
APIRET DosQuerySysInfo(ULONG first, ULONG last, void* buffer, ULONG length) {
    // Only the range 14 to 14 is accepted: 14 to 15 is refused however large the buffer, and a
    // refusal leaves the buffer untouched.
    if (first != QSV_MS_COUNT || last != QSV_MS_COUNT || !buffer || length < sizeof(ULONG))
        return ERROR_INVALID_PARAMETER;
    *static_cast<ULONG*>(buffer) = currentPlatform().msCount();
    return NO_ERROR;
}
