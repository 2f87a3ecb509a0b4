// SPDX-License-Identifier: MIT
// The serial port: open and configure a device from the port string, raise
// and drop DTR, write, and read only what is already waiting.
#pragma once

#include <cstdint>

#include "platform/os2.h"
#include "platform/port_string.h"

struct ComPort {
    HFILE handle;
    // The device as the system names it, for the failures told in words.
    char device[kPortStringMax + 16] = {};
};

void comOpen(ComPort* port, const char* portString);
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
void comClose(ComPort* port);
