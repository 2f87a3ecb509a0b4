// SPDX-License-Identifier: MIT
// The engine's one state record and the protocol's constants; both CRCs
// come with it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "zmodem/crc.h"

struct ZMEndpoint;

// The longest attention string a ZSINIT may carry.
constexpr unsigned kAttentionMax = 32;
// In an attention string, two bytes are no bytes to send: octal 335 is a
// pause of a second, octal 336 a break on the line.
constexpr unsigned char kAttentionPause = 0xDD;
constexpr unsigned char kAttentionBreak = 0xDE;

struct ZMHeader {
    char headerFormat;           // 'A' binary CRC-16, 'B' hex, 'C' binary CRC-32
    std::uint8_t headerType;
    std::uint8_t headerData[4];  // ZP0..ZP3 in wire order
};

// The session record, in five groups by how long what they hold lasts:
// the call, a batch (ours or the far side's), one file, one frame, one wait. Each group has one
// reset; nothing of a group outlives it.

// Set up once for the call (initDefaults, attach) and kept to its end.
struct ZMCall {
    std::uint32_t timedReads;
    std::int32_t bufSize;
    std::uint32_t blockSize;
    unsigned char* bufStart;
    unsigned char* bufEnd;
    ZMEndpoint* endpoint;
    // How many CAN (ZDLE) bytes the reader has just read in a row: at
    // kCancelRun the far side has cancelled. A run may span frames.
    std::uint32_t cancelRun;
    // Set once our own batch has ended with the far side's ZFIN and our
    // "OO": the receiving phase that follows may meet a repeat of that ZFIN.
    std::uint32_t ownBatchClosed;
    // Set once a ZCRC of ours was left without its answer: one that comes
    // later must not be taken for the answer to another.
    std::uint32_t crcAnswerOwed;
};

// A batch, ours or the far side's: what the other side said at its start,
// and what it came to.
struct ZMBatch {
    // The far side asked for every control character escaped (ESCCTL in its
    // ZRINIT, TESCCTL in its ZSINIT), and also DEL and DEL with bit 8
    // (ESC8, TESC8): everything we send in a binary frame is escaped so.
    std::uint32_t escapeControls;
    std::uint32_t escapeHighBit;
    // What the far side's ZRINIT asked of our data: at most this many bytes
    // between two acknowledged subpackets (0: no limit), a receiver that can
    // take data while it writes to its disk (CANOVIO).
    std::uint32_t receiverBufLen;
    std::uint32_t receiverOverlaps;
    // The far side's ZRINIT said it checks CRC-32 (CANFC32): our binary
    // headers and data subpackets carry CRC-32 rather than CRC-16.
    std::uint32_t sendCrc32;
    // The attention string of the far side's ZSINIT, NUL-terminated.
    char attention[kAttentionMax + 1];
    // Set once the far side has begun a batch of its own (ZRQINIT, ZSINIT,
    // ZFILE): a ZFIN from then on is the end of that batch.
    std::uint32_t farBatchBegun;
    // Our own batch: the files the receiver took whole (its ZRINIT after
    // our ZEOF) and those it declined (ZSKIP).
    std::uint32_t filesSent;
    std::uint32_t filesSkipped;
    // The receiver's one budget for what brings no file data: headers of no
    // use, requests answered, offers skipped, empty subpackets. A subpacket
    // that brings data fills it again.
    std::uint32_t idleFrames;
    // The far side's offers in this batch, and the names they gave (at most
    // kOffersMax of them): an offer of a name not offered before is news
    // even when it is skipped; the same name again is not.
    std::uint32_t offersMade;
    std::set<std::string> offeredNames;
};

// The most offers one batch may make: a flood of distinct names ends there,
// in bounded time and memory.
constexpr std::uint32_t kOffersMax = 10000;

// The file being sent or received.
struct ZMFile {
    char fileName[80];
    char* fileInfo;
    // Positions and lengths are ZMODEM's: unsigned 32-bit, so a file may
    // hold up to 4 GiB - 1 bytes.
    std::uint32_t filePos;
    std::uint32_t fileSize;
    std::uint32_t skipFile;
    // Set when the offered name does not fit fileName: such a file is
    // skipped rather than created under a shortened name.
    std::uint32_t nameTooLong;
    // The length the offer announced, or -1 when it gave none.
    std::int64_t offeredLength;
    // Set when the offer was of an empty file, made at once and skipped.
    std::uint32_t emptyMade;
    // When our last ZRPOS for the offer went out, in ms of linkMsCount.
    std::uint32_t askedAtMs;
    // The offer's name had not been offered before in the batch.
    std::uint32_t newName;
};

// The frame being read or written.
struct ZMFrame {
    ZMHeader header;
    std::uint32_t gotHeader;
    std::uint32_t frameEnd;
    std::int32_t streaming;
    std::uint32_t dataLen;
    unsigned char* bufCur;
    std::int32_t lastChar;
    // The character that ended the last data subpacket read (ZCRCE to
    // ZCRCW): the receiver acknowledges the ends that ask for it.
    std::int32_t dataEnd;
    // Set while the data subpacket about to be sent is to end with ZCRCW:
    // the receiver acknowledges it before more data goes out.
    std::uint32_t awaitAck;
    // The last byte the writer put on the line: a CR after '@' is escaped.
    std::uint32_t lastSent;
};

// The wait under way: what its event source has counted, and how far its
// header searches look.
struct ZMWait {
    // Tries of the wait spent: failures (silence, damage) and, where a wait
    // counts them, headers it has no use for.
    std::int32_t retries;
    // Headers of no use read past once the tries were spent.
    std::int32_t othersPast;
    // How long a header search looks among bytes that keep coming, in ms;
    // 0: kHeaderSearchMs. A phase that asks again after a search in vain
    // gives each search less.
    std::uint32_t headerSearchMs;
    // How many bytes a header search looks through; 0: kHeaderSearchLimit.
    std::uint32_t headerSearchBytes;
};

struct ZMSession : ZMCall, ZMBatch, ZMFile, ZMFrame, ZMWait {};

// The resets of the groups but the call's (which initDefaults and attach
// set up).
void resetBatch(ZMSession* session);
void resetFile(ZMSession* session);
void resetFrame(ZMSession* session);
void resetWait(ZMSession* session);

// Frame characters.
constexpr int ZPAD = 0x2A;
constexpr int ZDLE = 0x18;
constexpr int ZBIN = 'A';
constexpr int ZHEX = 'B';
constexpr int ZBIN32 = 'C';
constexpr int ZCRCE = 'h';
constexpr int ZCRCG = 'i';
constexpr int ZCRCQ = 'j';
constexpr int ZCRCW = 'k';
// ZDLE followed by these stands for DEL and for DEL with the high bit, which
// a sender may escape for lines that eat them.
constexpr int kZrub0 = 'l';
constexpr int kZrub1 = 'm';
// The far side's cancel: this many CAN (the same byte as ZDLE) in a row,
// wherever they come. Within a frame a ZDLE is always followed by a byte
// that is not one, so no frame holds two in a row; senders of a cancel send
// eight and then backspaces to rub them out on a terminal.
constexpr std::uint32_t kCancelRun = 5;
constexpr int XON = 0x11;
constexpr int CR = 0x0D;
constexpr int LF = 0x0A;

// Frame types.
constexpr int ZRQINIT = 0;
constexpr int ZRINIT = 1;
constexpr int ZACK = 3;
constexpr int ZNAK = 6;
constexpr int ZFILE = 4;
constexpr int ZSKIP = 5;
constexpr int ZFIN = 8;
constexpr int ZRPOS = 9;
constexpr int ZDATA = 10;
constexpr int ZEOF = 11;
constexpr int ZSINIT = 2;
constexpr int ZCHALLENGE = 14;
constexpr int ZCOMPL = 15;
constexpr int ZFREECNT = 17;
constexpr int ZCOMMAND = 18;
constexpr int ZCRC = 13;
constexpr int ZCANCEL = 254;

// Flags in ZF0 of ZRINIT (the receiver asks) and of ZSINIT (the sender asks).
constexpr unsigned kCanOverlapIo = 0x02;
constexpr unsigned kCanCrc32 = 0x20;
constexpr unsigned kEscapeControls = 0x40;
constexpr unsigned kEscapeHighBit = 0x80;

constexpr std::int32_t kDefaultBufSize = 18000;
constexpr std::uint32_t kDefaultBlockSize = 1024;

// True for the bytes that are sent as ZDLE and the byte with bit 0x40 set:
// DLE, XON, XOFF and ZDLE, with and without the high bit. Receivers, modems
// and flow-controlled lines drop or act on the first three when they come
// unescaped. ZDLE with the high bit is escaped because a receiver that
// strips bit 8 while it searches for a header (rz does, after every error)
// takes a bare 0x98 for ZDLE: data such as 0xAA 0x98 0xC3 then reads as
// the start of a binary header, and a frame end close behind it makes rz
// give up the file.
constexpr bool needsEscape(unsigned b) {
    return b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 || b == 0x91 ||
           b == 0x93 || b == 0x98;
}

// A CR (with or without bit 8) right after an '@' (the same) is escaped too:
// CR @ CR is the escape of some packet networks, which would take the line
// away from us.
constexpr bool needsEscapeAfter(unsigned b, unsigned previous) {
    return (b & 0x7F) == CR && (previous & 0x7F) == '@';
}

// True for the further bytes escaped when the far side asks for every
// control character escaped: the controls with and without bit 8, and, where
// bit 8 is asked for too, DEL with and without it.
constexpr bool needsEscapeAsAsked(unsigned b, bool controls, bool highBit) {
    return needsEscape(b) || (controls && (b & 0x60) == 0) || (highBit && (b & 0x7F) == 0x7F);
}

// The position carried in a header's data bytes, least significant first.
std::uint32_t headerPosition(const ZMHeader& header);
void putPosition(ZMHeader& header, std::uint32_t position);

// The largest position there is: the length of the longest file that can
// travel, 4 GiB - 1.
constexpr std::uint32_t kMaxPosition = 0xFFFFFFFFu;


void initDefaults(ZMSession* session);
void attach(ZMSession* session, ZMEndpoint* endpoint);
