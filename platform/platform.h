// SPDX-License-Identifier: MIT
// The table of operating-system services. The program installs one
// implementation at start-up: the POSIX one for real lines, a scripted one in
// the tests, or a wrapper around either (a line that damages bytes). The free
// functions below forward to whatever is installed, so the serial and file
// code reads as plain service calls.
#pragma once

#include "platform/os2.h"

class Platform {
public:
    virtual ~Platform() = default;
    virtual APIRET DosOpen(const char* name, HFILE* handle, ULONG* action, ULONG size,
                           ULONG attribute, ULONG openFlags, ULONG openMode, void* eaop) = 0;
    virtual APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm,
                               ULONG parmLen, ULONG* parmLenInOut, void* data, ULONG dataLen,
                               ULONG* dataLenInOut) = 0;
    virtual APIRET DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual) = 0;
    virtual APIRET DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual) = 0;
    virtual APIRET DosClose(HFILE handle) = 0;
    virtual APIRET DosSleep(ULONG milliseconds) = 0;
    // The pause between read attempts: returns as soon as input is waiting on
    // the line, or when the time is up. Not an OS/2 service: a pause of fixed
    // length would leave bytes that arrive early lying until it ends.
    virtual APIRET waitForInput(HFILE handle, ULONG milliseconds) = 0;
    // The received bytes waiting, shown in place without taking them: a
    // reader that takes runs of them with DosRead looks first how long a run
    // is. Never waits. Not an OS/2 service either.
    virtual APIRET peekInput(HFILE handle, const UCHAR** bytes, ULONG* count) = 0;
    // How long, in ms, what has been written may still take to reach the far
    // end at the line's bit rate: 0 where the rate is not known (or nothing is
    // on its way). A caller that waits for an answer waits that much longer.
    // Not an OS/2 service either.
    virtual APIRET outputPendingMs(HFILE handle, ULONG* ms) {
        (void)handle;
        *ms = 0;
        return NO_ERROR;
    }
    // Whether the far end of a connection has closed it and every byte it
    // sent has been read. A serial line never ends so: one that hangs up
    // reads as silent. Not an OS/2 service either.
    virtual APIRET lineEnded(HFILE handle, bool* ended) {
        (void)handle;
        *ended = false;
        return NO_ERROR;
    }
    virtual APIRET DosFindFirst(const char* pattern, HDIR* dir, ULONG attribute, void* result,
                                ULONG resultLen, ULONG* count, ULONG level) = 0;
    virtual APIRET DosFindNext(HDIR dir, void* result, ULONG resultLen, ULONG* count) = 0;
    virtual APIRET DosFindClose(HDIR dir) = 0;
    // The millisecond counter behind DosQuerySysInfo(QSV_MS_COUNT).
    virtual ULONG msCount() = 0;
};

// Installs p in place of the POSIX implementation, the default (nullptr: back
// to it), and returns what it replaces: nullptr for the default, so that the
// result can always be installed again as it is.
Platform* installPlatform(Platform* p);
Platform& currentPlatform();

APIRET DosOpen(const char* name, HFILE* handle, ULONG* action, ULONG size, ULONG attribute,
               ULONG openFlags, ULONG openMode, void* eaop);
APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmLen,
                   ULONG* parmLenInOut, void* data, ULONG dataLen, ULONG* dataLenInOut);
APIRET DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual);
APIRET DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual);
APIRET DosClose(HFILE handle);
APIRET DosSleep(ULONG milliseconds);
APIRET waitForInput(HFILE handle, ULONG milliseconds);
APIRET peekInput(HFILE handle, const UCHAR** bytes, ULONG* count);
APIRET outputPendingMs(HFILE handle, ULONG* ms);
APIRET lineEnded(HFILE handle, bool* ended);
APIRET DosFindFirst(const char* pattern, HDIR* dir, ULONG attribute, void* result,
                    ULONG resultLen, ULONG* count, ULONG level);
APIRET DosFindNext(HDIR dir, void* result, ULONG resultLen, ULONG* count);
APIRET DosFindClose(HDIR dir);
// For messages to a person: the system's words for a return code ("No such
// file or directory"), and the device a port name stands for, as the system
// names it ("COM9": "/dev/ttyS8"), written into out (NUL-terminated).
const char* errorWords(APIRET rc);
// A name that DosOpen takes as a connection over IP in place of a device:
// tcp:HOST[:PORT] (raw, port 60179 unless given) or telnet:HOST[:PORT]
// (telnet, port 23 unless given; HOST may be [an IPv6 address]). Nothing
// else about the line differs for its users. Bad: one of the two forms
// without a host, or with a port that is not 1 to 65535.
enum class NetworkForm { None, Good, Bad };
NetworkForm networkForm(const char* name);
bool isNetworkName(const char* name);
void deviceNameOf(const char* name, char* out, unsigned outSize);
// Fills buffer with the values first..last; QSV_MS_COUNT alone is offered.
APIRET DosQuerySysInfo(ULONG first, ULONG last, void* buffer, ULONG length);
