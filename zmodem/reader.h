// SPDX-License-Identifier: MIT
// Frame reader: headers and data subpackets from the link, one byte at a time.
// Results are left in the session; failures in the error latch.
#pragma once

#include "zmodem/zmsession.h"

// How long getHeader looks for a header among bytes that keep coming before
// it gives up with ZMD014: at most this many bytes, and for at most this
// long. The bytes are several times what a line holds in flight, so a peer
// still streaming data we asked it to drop stays far below them; the time is
// what the few KiB held in a sender's queue and its modem take to drain at
// 2400 bit/s. A far side that sends that much or that long and no header
// among it will not send one: the search is not tried again.
constexpr long kHeaderSearchLimit = 256L * 1024;
constexpr unsigned long kHeaderSearchMs = 30'000;

// The reader's failures, in the groups that the sender's and the receiver's
// retry loops recover from: each loop names the groups it takes, so that
// what one loop retries and another does not is visible where it is decided.
bool readTimedOut();      // nothing came in time (or nothing was waiting)
bool checksumFailed();    // a header or a subpacket failed its CRC
bool headerDamaged();     // a CRC failed, or a hex header held a bad digit
bool subpacketDamaged();  // a CRC failed, or a subpacket overran the buffer
bool searchGaveUp();      // bytes kept coming, but no header among them
bool farSideCancelled();  // kCancelRun CAN in a row: never retried

void readByte(ZMSession* session);
void readZdle(ZMSession* session);
void readHexByte(ZMSession* session);
void getHeader(ZMSession* session);
void pollHeader(ZMSession* session);
void getHexHeader(ZMSession* session);
void getBin16Header(ZMSession* session);
void getBin32Header(ZMSession* session);
void getData(ZMSession* session);
