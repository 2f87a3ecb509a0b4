#include "zmodem/reader.h"

#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"

namespace {

// A hex digit, on a line that may set bit 8 (parity, or a 7-bit line that
// leaves it as it likes): the digits are plain ASCII, so bit 8 is no part
// of them.
int hexValue(int c) {
    c &= 0x7F;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The frames whose header a data subpacket follows.
bool carriesSubpacket(int type) {
    return type == ZSINIT || type == ZFILE || type == ZDATA || type == ZCOMMAND;
}

// A hex header ends in CR and LF (either may have bit 8 set) and, most often,
// XON. Where a data subpacket follows, they must not be taken for its first
// bytes: CR and LF are read, and an XON already waiting is passed over.
void skipHexEnd(ZMSession* s) {
    for (int expected : {CR, LF}) {
        readByte(s);
        if (errorPending) return;
        if ((s->lastChar & 0x7F) != expected) return;
    }
    const unsigned char* waiting = nullptr;
    if (linkPeek(s->endpoint, &waiting) > 0 && (waiting[0] & 0x7F) == XON) {
        unsigned char xon = 0;
        ULONG got = 0;
        linkReadNow(s->endpoint, &xon, 1, &got);
        s->cancelRun = 0;
    }
}

// After a CAN (ZDLE) where none can stand (a second one after a ZDLE, one
// in place of a hex digit), reads on while CANs come: the far side may be
// cancelling, and the run's fifth CAN latches the cancel in readByte. No
// frame holds such a CAN, so a shorter run is damage: its CANs are dropped,
// and the first other byte is left in lastChar.
void readPastCans(ZMSession* s) {
    while (!errorPending && s->lastChar == ZDLE) readByte(s);
}

// The three header bodies differ only in how a byte is read and which CRC
// guards them.
enum class Body { Hex, Bin16, Bin32 };

void readHeaderByte(ZMSession* s, Body kind) {
    if (kind == Body::Hex) {
        readHexByte(s);
    } else {
        readZdle(s);
    }
}

// Reads the CRC that ends a header or a subpacket with the given byte reader
// (CRC-16: two bytes, high first; CRC-32: four, least significant first) and
// compares it with ours, the CRC-32 in its complemented form. A mismatch is
// latched with both values. True when it matches; false after a mismatch or
// a failed read.
bool trailerMatches(ZMSession* s, void (*readOne)(ZMSession*), bool crc32, std::uint32_t crc) {
    std::uint32_t received = 0;
    const int length = crc32 ? 4 : 2;
    for (int i = 0; i < length && !errorPending; ++i) {
        readOne(s);
        if (errorPending) break;
        std::uint32_t b = s->lastChar & 0xFF;
        received = crc32 ? (received | b << (8 * i)) : ((received << 8) | b);
    }
    if (errorPending) return false;
    const std::uint32_t ours = crc32 ? ~crc : crc;
    if (ours == received) return true;
    if (crc32) {
        reportError(kZMD006Crc32, static_cast<unsigned long>(ours),
                    static_cast<unsigned long>(received));
    } else {
        reportError(kZMD004Crc16, static_cast<unsigned>(ours), static_cast<unsigned>(received));
    }
    return false;
}

void getHeaderBody(ZMSession* s, Body kind) {
    const bool crc32 = kind == Body::Bin32;
    std::uint32_t crc = crc32 ? 0xFFFFFFFFu : 0;
    auto fold = [&](unsigned char b) {
        crc = crc32 ? crc32Update(crc, b) : crc16Update(static_cast<std::uint16_t>(crc), b);
    };
    readHeaderByte(s, kind);
    if (errorPending) return;
    s->header.headerType = static_cast<std::uint8_t>(s->lastChar);
    fold(s->header.headerType);
    for (int i = 0; i < 4 && !errorPending; ++i) {
        readHeaderByte(s, kind);
        if (errorPending) break;
        s->header.headerData[i] = static_cast<std::uint8_t>(s->lastChar);
        fold(s->header.headerData[i]);
    }
    if (errorPending) return;
    if (!trailerMatches(s, kind == Body::Hex ? readHexByte : readZdle, crc32, crc)) return;
    s->gotHeader = 1;
    if (kind == Body::Hex && carriesSubpacket(s->header.headerType)) skipHexEnd(s);
}

}  // namespace

namespace {

// XON and XOFF, with or without bit 8: a line with software flow control
// puts them in wherever it likes, and every sender escapes them in its
// frames, so one that comes bare is the line's and no part of any frame.
constexpr bool isFlowControl(unsigned char b) { return (b & 0x7F) == 0x11 || (b & 0x7F) == 0x13; }

// A run of bytes that stand for themselves in a subpacket: up to the first
// ZDLE or flow-control byte.
ULONG plainRun(const unsigned char* bytes, ULONG length) {
    ULONG n = 0;
    while (n < length && bytes[n] != ZDLE && !isFlowControl(bytes[n])) ++n;
    return n;
}

// How long a line that carries nothing but flow control counts as carrying
// something: as long as a read waits for a byte (about two seconds).
constexpr ULONG kFlowControlOnlyMs = 2000;

}  // namespace

bool readTimedOut() { return isError(kZMD009Timeout); }
bool checksumFailed() { return isError(kZMD004Crc16) || isError(kZMD006Crc32); }
bool headerDamaged() { return checksumFailed() || isError(kZMD008BadHex); }
bool subpacketDamaged() { return checksumFailed() || isError(kZMD005TooLong); }
bool searchGaveUp() { return isError(kZMD014NoHeader); }
bool farSideCancelled() { return isError(kZMD010Cancel); }

void readByte(ZMSession* s) {
    unsigned char b = 0;
    bool dropping = false;
    ULONG droppingSince = 0;
    for (;;) {
        ULONG count = 0;
        if (s->timedReads) {
            linkReadTimed(s->endpoint, &b, 1, &count);
        } else {
            linkReadNow(s->endpoint, &b, 1, &count);
        }
        if (errorPending || count != 1) return;
        if (!isFlowControl(b)) break;
        // Flow control is dropped; a line that sends only that is silent.
        const ULONG nowMs = linkMsCount(s->endpoint);
        if (!dropping) {
            dropping = true;
            droppingSince = nowMs;
        } else if (nowMs - droppingSince > kFlowControlOnlyMs) {
            reportError(kZMD009Timeout);
            return;
        }
    }
    s->lastChar = b;
    // Every byte read counts towards a cancel or breaks the run; silence
    // does not break it (a cancel may come in pieces). What came before
    // the run is left as it was: a subpacket it cut is not taken.
    if (b != ZDLE) {
        s->cancelRun = 0;
    } else if (++s->cancelRun >= kCancelRun) {
        reportError(kZMD010Cancel);
    }
}

void readZdle(ZMSession* s) {
    s->frameEnd = 0;
    readByte(s);
    if (errorPending || s->lastChar != ZDLE) return;
    readByte(s);
    readPastCans(s);
    if (errorPending) return;
    int c = s->lastChar;
    if ((c & 0x40) && !(c & 0x20)) {
        s->lastChar = c & ~0x40;
    } else if (c == kZrub0) {
        s->lastChar = 0x7F;
    } else if (c == kZrub1) {
        s->lastChar = 0xFF;
    } else {
        s->frameEnd = 1;
    }
}

void readHexByte(ZMSession* s) {
    int digits[2];
    for (int& digit : digits) {
        readByte(s);
        if (errorPending) return;
        digit = hexValue(s->lastChar);
        if (digit >= 0) continue;
        const int bad = s->lastChar;
        if (bad == ZDLE) readPastCans(s);
        if (!errorPending) reportError(kZMD008BadHex, static_cast<unsigned>(bad));
        if (bad == ZDLE) s->lastChar = bad;
        return;
    }
    s->lastChar = digits[0] * 16 + digits[1];
}

void getHeader(ZMSession* s) {
    s->gotHeader = 0;
    // A line that never stops sending bytes but never a header (noise, a peer
    // gone mad, garbage at modem speed) would keep the search going for ever:
    // it is bounded by bytes and by time (see kHeaderSearchLimit).
    long searched = 0;
    const ULONG startMs = linkMsCount(s->endpoint);
    auto next = [&] {
        const ULONG elapsedMs = linkMsCount(s->endpoint) - startMs;
        const ULONG limitMs = s->headerSearchMs ? s->headerSearchMs : kHeaderSearchMs;
        const long limitBytes = s->headerSearchBytes ? long(s->headerSearchBytes) : kHeaderSearchLimit;
        if (searched >= limitBytes || elapsedMs > limitMs) {
            reportError(kZMD014NoHeader, static_cast<unsigned long>(searched),
                        static_cast<unsigned long>(elapsedMs / 1000));
            return;
        }
        ++searched;
        readByte(s);
    };
    next();
    while (!errorPending && !s->gotHeader) {
        // A hex header is made to pass a line that sets bit 8 (parity):
        // its lead-in is known without that bit. A binary header cannot
        // pass such a line, so only ZDLE itself opens one.
        while (!errorPending && (s->lastChar & 0x7F) != ZPAD) next();
        if (errorPending) break;
        int count = 1;
        next();
        while (!errorPending && (s->lastChar & 0x7F) == ZPAD) {
            ++count;
            next();
        }
        if (errorPending) break;
        if ((s->lastChar & 0x7F) != ZDLE) continue;
        const bool plainZdle = s->lastChar == ZDLE;
        next();
        if (errorPending) break;
        int format = s->lastChar;
        if ((format & 0x7F) == ZHEX) {
            format = ZHEX;
        } else if (!plainZdle) {
            continue;
        }
        switch (format) {
            case ZBIN:
                s->header.headerFormat = 'A';
                getBin16Header(s);
                break;
            case ZBIN32:
                s->header.headerFormat = 'C';
                getBin32Header(s);
                break;
            case ZHEX:
                if (count >= 2) {
                    s->header.headerFormat = 'B';
                    getHexHeader(s);
                }
                break;
            default:
                break;
        }
    }
    if (s->gotHeader) conPrintf("received headerType %x\n", s->header.headerType);
}

void pollHeader(ZMSession* s) {
    s->timedReads = 0;
    getHeader(s);
    s->timedReads = 1;
}

void getHexHeader(ZMSession* s) { getHeaderBody(s, Body::Hex); }
void getBin16Header(ZMSession* s) { getHeaderBody(s, Body::Bin16); }
void getBin32Header(ZMSession* s) { getHeaderBody(s, Body::Bin32); }

// A data subpacket is mostly plain bytes: anything but ZDLE and flow
// control stands for itself. The run of them already waiting is taken in one
// step, straight into the buffer; ZDLE sequences, flow control, the frame
// end and the CRC go byte by byte through readZdle, which also does all the
// waiting when nothing has arrived. The bytes taken, the buffer's limit and the timeouts are those of
// a loop that reads every byte alone.
[[gnu::flatten]] void getData(ZMSession* s) {
    const bool crc32 = s->header.headerFormat == 'C';
    s->bufCur = s->bufStart;
    std::uint32_t crc = crc32 ? 0xFFFFFFFFu : 0;
    bool done = false;
    while (!errorPending && s->bufCur < s->bufEnd && !done) {
        const unsigned char* waiting = nullptr;
        ULONG shown = linkPeek(s->endpoint, &waiting);
        ULONG room = static_cast<ULONG>(s->bufEnd - s->bufCur);
        if (shown > room) shown = room;
        const ULONG run = shown ? plainRun(waiting, shown) : 0;
        if (run > 0) {
            ULONG got = 0;
            linkReadNow(s->endpoint, s->bufCur, run, &got);
            if (errorPending) break;
            crc = crc32 ? crc32Over(crc, s->bufCur, got)
                        : crc16Over(static_cast<std::uint16_t>(crc), s->bufCur, got);
            s->bufCur += got;
            s->lastChar = s->bufCur[-1];
            s->frameEnd = 0;
            if (got > 0) s->cancelRun = 0;
            continue;
        }
        readZdle(s);
        if (errorPending) break;
        unsigned char c = static_cast<unsigned char>(s->lastChar);
        if (!s->frameEnd) {
            crc = crc32 ? crc32Update(crc, c) : crc16Update(static_cast<std::uint16_t>(crc), c);
            *s->bufCur++ = c;
            continue;
        }
        // ZCRCG and ZCRCQ: more data follows in the same frame; ZCRCE and
        // ZCRCW end it and a header follows.
        if (c != ZCRCG && c != ZCRCQ) s->streaming = 0;
        s->dataEnd = c;
        crc = crc32 ? crc32Update(crc, c) : crc16Update(static_cast<std::uint16_t>(crc), c);
        // A subpacket is not file data until the receiver takes it as such:
        // an offer, a ZSINIT or a ZCOMMAND leaves the file's position alone.
        if (trailerMatches(s, readZdle, crc32, crc)) {
            done = true;
        } else if (crc32 && isError(kZMD006Crc32)) {
            conPrintf("got CRC32 error, last good offset %ld\n", static_cast<long>(s->filePos));
        }
    }
    if (s->bufCur == s->bufEnd) reportError(kZMD005TooLong);
    if (errorPending) s->streaming = 0;
}
