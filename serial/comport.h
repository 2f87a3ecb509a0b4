// The serial port: open and configure a device from the port string, raise
// and drop DTR, write, and read only what is already waiting.
#pragma once

#include <cstdint>

#include "platform/os2.h"

// The port string's working copy holds at most this many characters.
constexpr unsigned kPortStringMax = 79;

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
// How long what has been written may still take to reach the far end, in
// ms, where the line's bit rate is known; else 0. Never latches.
ULONG comOutputPendingMs(ComPort* port);
void comClose(ComPort* port);
