// SPDX-License-Identifier: MIT
// The sending side of a batch: invitation, one offer per file, the data
// machine, and the closing exchange.
#pragma once

#include "zmodem/zmsession.h"

enum SenderState {
    SM_SENDZDATA,
    SM_SENDZEOF,
    SM_SENDDATA,
    SM_ACTIONRPOS,
    SM_WAITZRINIT,
    SM_WAITZACK,  // a subpacket that ended with ZCRCW waits for its ZACK
    SM_FINISHED,  // the receiver has taken the file
};

void sendSession(ZMSession* session);
void sendFiles(ZMSession* session);
void sendFileData(ZMSession* session);
