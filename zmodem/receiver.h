// SPDX-License-Identifier: MIT
// The receiving side of a batch: files offered by the far side are created in
// the current directory and written as their subpackets are verified.
#pragma once

#include "zmodem/zmsession.h"

void receiveSession(ZMSession* session);
void receiveFile(ZMSession* session);
void receiveData(ZMSession* session);
// The data of the file being received, from a frame under way (streaming:
// its next subpacket) or from its next header.
void receiveDataFrom(ZMSession* session, bool streaming);
int checkOffset(ZMSession* session);
// The name and information of the offer whose subpacket lies in the buffer.
void takeFileInfo(ZMSession* session);
void readOverAndOut(ZMSession* session);
