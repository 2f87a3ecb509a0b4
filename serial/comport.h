// SPDX-License-Identifier: MIT
// The serial port: open and configure a device from the port string, raise
// and drop DTR, write, and read only what is already waiting.
#pragma once

#include <cstdint>

#include "platform/os2.h"
#include "platform/port_string.h"

struct ComPort {
    HFILE handle;
    // The device as the system names it, for the failures told in words;
    // over IP, the host and port ("bbs.example.org:60179").
    char device[kPortStringMax + 16] = {};
    // A connection over IP in place of a device: made by comConnect when the
    // call is placed, not by comOpen; `name` is what DosOpen is given then.
    bool network = false;
    bool connected = false;
    char name[kPortStringMax + 1] = {};
    // The telnet far side ended the line with commands alone, and it was said.
    bool telnetEndSaid = false;
};

void comOpen(ComPort* port, const char* portString);
// Over IP: comOpen only checks the port string; this makes the connection,
// with failures latched as a failed open is. True once connected.
bool comOverIp(const ComPort* port);
void comConnect(ComPort* port);
// Over IP, for the port string's address or a caller's own (`name` is what
// DosOpen takes, tcp:HOST:PORT or telnet:HOST:PORT): the host is looked up
// now, so that a name that does not resolve is a port refused before
// anything is asked; comConnect connects later.
void comOpenNetwork(ComPort* port, const char* name);
void comSetBitRate(ComPort* port, std::int32_t bitRate);
void comSetLineControl(ComPort* port, int parity, int dataBits, int stopBits);
void comRaiseDtr(ComPort* port);
void comDropDtr(ComPort* port);
// Holds the line in break for this long. A line that cannot send a break
// stays quiet as long instead, and nothing is said: the far side gets the
// pause at least. A line that cannot let go of the break is a failure of
// the port (printed, and COM001 latched).
void comSendBreak(ComPort* port, ULONG milliseconds);
int comPutByte(ComPort* port, int byte);
ULONG comWrite(ComPort* port, const void* bytes, ULONG count);
int comGetByte(ComPort* port);
ULONG comRead(ComPort* port, void* buffer, ULONG length);
// The received bytes waiting, in place and not taken: their count, and in
// *bytes where they lie until the next operation on the port. Never waits,
// never latches, prints nothing: a failure shows as nothing waiting, and the
// read that follows reports it.
ULONG comPeek(ComPort* port, const unsigned char** bytes);
// Waits until received bytes are waiting or the time is up, whichever comes
// first. Never latches: to a caller that polls, a failed wait is a short one.
void comWaitInput(ComPort* port, ULONG milliseconds);
// Over IP: true once the far side has ended the connection: closed it, or,
// over telnet, sent commands alone for too long (said and latched as COM003
// here). A serial line never says so. Never waits.
bool comFarSideGone(ComPort* port);
// Over IP: the far end has closed the connection, and everything it sent
// has been read. Never latches: a failed query is no end.
bool comEnded(ComPort* port);
// How long what has been written may still take to reach the far end, in
// ms, where the line's bit rate is known; else 0. Never latches.
ULONG comOutputPendingMs(ComPort* port);
// A connection that was never made has nothing to close.
void comClose(ComPort* port);
