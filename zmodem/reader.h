// Frame reader: headers and data subpackets from the link, one byte at a time.
// Results are left in the session; failures in the error latch.
#pragma once

#include "zmodem/zmsession.h"

// The most bytes getHeader reads while looking for a header before it gives
// up with "ZMD009 Timeout\n".
constexpr long kHeaderSearchLimit = 256L * 1024;

// The reader's failures, in the groups that the sender's and the receiver's
// retry loops recover from: each loop names the groups it takes, so that
// what one loop retries and another does not is visible where it is decided.
bool readTimedOut();      // nothing came in time (or nothing was waiting)
bool checksumFailed();    // a header or a subpacket failed its CRC
bool headerDamaged();     // a CRC failed, or a hex header held a bad digit
bool subpacketDamaged();  // a CRC failed, or a subpacket overran the buffer

void readByte(ZMSession* session);
void readZdle(ZMSession* session);
void readHexByte(ZMSession* session);
void getHeader(ZMSession* session);
void pollHeader(ZMSession* session);
void getHexHeader(ZMSession* session);
void getBin16Header(ZMSession* session);
void getBin32Header(ZMSession* session);
void getData(ZMSession* session);
