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
    // Why the far side has ended the line for good, 0 while it has not:
    // ENOTCONN for a connection over IP that it closed (what it sent before
    // stays to be read), kTelnetNegotiationOnly or kTelnetSubnegotiationOnly
    // for a telnet line it ended with commands alone. A serial line never
    // says so: without carrier it is only silent. Never waits. Not an OS/2
    // service either.
    virtual APIRET lineEnd(HFILE handle) {
        (void)handle;
        return NO_ERROR;
    }
    // Over IP: the name's host looked up, before anything is asked, so that a
    // name that does not resolve ends the run early; 0 where nothing needs
    // looking up. The connection is made by DosOpen later. Not an OS/2
    // service either.
    virtual APIRET lookUpNetworkName(const char* name) {
        (void)name;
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
APIRET lookUpNetworkName(const char* name);
APIRET lineEnd(HFILE handle);
APIRET DosFindFirst(const char* pattern, HDIR* dir, ULONG attribute, void* result,
                    ULONG resultLen, ULONG* count, ULONG level);
APIRET DosFindNext(HDIR dir, void* result, ULONG resultLen, ULONG* count);
APIRET DosFindClose(HDIR dir);
// For messages to a person: the system's words for a return code ("No such
// file or directory"), and the device a port name stands for, as the system
// names it ("COM9": "/dev/ttyS8"), written into out (NUL-terminated).
const char* errorWords(APIRET rc);
// A telnet far side that sent only commands for too long (thousands of
// bytes of them in a row, no data) has ended its line: from then on its
// reads and writes fail with one of these, by the kind it was sending.
constexpr APIRET kTelnetNegotiationOnly = 0x20001;
constexpr APIRET kTelnetSubnegotiationOnly = 0x20002;
// A name that DosOpen takes as a connection over IP in place of a device:
// tcp:HOST[:PORT] (raw, port 60179 unless given) or telnet:HOST[:PORT]
// (telnet, port 23 unless given; HOST may be [an IPv6 address]). Nothing
// else about the line differs for its users. Bad: one of the two forms
// without a host, or with a port that is not 1 to 65535.
enum class NetworkForm { None, Good, Bad };
NetworkForm networkForm(const char* name);
bool isNetworkName(const char* name);
// The text after `prefix` when `text` starts with it, matched without regard
// to case ("TCP:h" is "h" after "tcp:"); nullptr when it does not. Every
// prefix of a port string is told apart with this.
const char* afterPrefix(const char* text, const char* prefix);
// A connection's address: the host as given, the port as digits, and both as
// a person reads them ("bbs.example.org:60179", "[::1]:23"); `telnet` is the
// prefix's.
struct NetworkName {
    bool telnet = false;
    char host[80] = {};
    char port[6] = {};
    char shown[96] = {};
};
// HOST, HOST:PORT, [V6]:PORT or [V6] (a host with more than one colon and no
// brackets is an IPv6 address without a port), with defaultPort when none is
// given. False without a host, or with a port that is not 1 to 65535.
bool parseHostPort(const char* text, const char* defaultPort, NetworkName* out);
// The name DosOpen takes for a raw connection to that address
// ("tcp:[::1]:24554"), into out (NUL-terminated).
void rawNetworkName(const NetworkName& where, char* out, unsigned outSize);
void deviceNameOf(const char* name, char* out, unsigned outSize);
// Fills buffer with the values first..last; QSV_MS_COUNT alone is offered.
APIRET DosQuerySysInfo(ULONG first, ULONG last, void* buffer, ULONG length);
