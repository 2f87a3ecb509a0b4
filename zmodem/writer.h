// SPDX-License-Identifier: MIT
// Frame writer: every byte the engine sends goes out through these.
#pragma once

#include "zmodem/zmsession.h"

void sendByte(ZMSession* session);
void sendEscaped(ZMSession* session);
void sendHexByte(ZMSession* session);
void sendHeader(ZMSession* session);
void sendZRINIT(ZMSession* session);
void sendZSKIP(ZMSession* session);
void sendZFIN(ZMSession* session);
void sendZRPOS(ZMSession* session);
void sendZACK(ZMSession* session);
// ZACK carrying these four data bytes rather than our position.
void sendZACKWith(ZMSession* session, const unsigned char data[4]);
// ZCOMPL: the end of a command, its status in ZP0..ZP3.
void sendZCOMPL(ZMSession* session, const unsigned char data[4]);
void sendZNAK(ZMSession* session);
// Asks the sender for the CRC-32 of its file's first filePos bytes.
void sendZCRC(ZMSession* session);
// The sender's answer to a ZCRC: the CRC-32 of the bytes asked about.
void sendZCRCAnswer(ZMSession* session, std::uint32_t crc);
void sendZEOF(ZMSession* session);
void sendZRQINIT(ZMSession* session);
void sendRz(ZMSession* session);
void sendOverAndOut(ZMSession* session);
// Sends the attention string the far side gave in its ZSINIT (nothing when
// it gave none), as it asks before we interrupt its stream: its bytes as
// they stand, but kAttentionPause pauses a second and kAttentionBreak sends
// a break.
void sendAttention(ZMSession* session);
// Cancels the transfer at the far side.
void sendAbort(ZMSession* session);
void sendZFILE(ZMSession* session);
void sendZDATA(ZMSession* session);
void sendDATA(ZMSession* session);
