// Frame reader: headers and data subpackets from the link, one byte at a time.
// Results are left in the session; failures in the error latch.
#pragma once

#include "zmodem/session.h"

// The most bytes getHeader reads while looking for a header before it gives
// up with "ZMD009 Timeout\n".
constexpr long kHeaderSearchLimit = 256L * 1024;

void readByte(ZMSession* session);
void readZdle(ZMSession* session);
void readHexByte(ZMSession* session);
void getHeader(ZMSession* session);
void pollHeader(ZMSession* session);
void getHexHeader(ZMSession* session);
void getBin16Header(ZMSession* session);
void getBin32Header(ZMSession* session);
void getData(ZMSession* session);
