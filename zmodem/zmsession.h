// The engine's one state record, the protocol's constants, and both CRCs.
#pragma once

#include <array>
#include <cstdint>

struct ZMEndpoint;

// The longest attention string a ZSINIT may carry.
constexpr unsigned kAttentionMax = 32;

struct ZMHeader {
    char headerFormat;           // 'A' binary CRC-16, 'B' hex, 'C' binary CRC-32
    std::uint8_t headerType;
    std::uint8_t headerData[4];  // ZP0..ZP3 in wire order
};

struct ZMSession {
    std::uint32_t timedReads;
    char fileName[80];
    char* fileInfo;
    std::uint32_t dataLen;
    std::int32_t bufSize;
    std::uint32_t blockSize;
    // Positions and lengths are ZMODEM's: unsigned 32-bit, so a file may
    // hold up to 4 GiB - 1 bytes.
    std::uint32_t filePos;
    std::uint32_t fileSize;
    std::uint32_t frameEnd;
    std::uint32_t gotHeader;
    std::int32_t streaming;
    std::uint32_t skipFile;
    ZMHeader header;
    unsigned char* bufStart;
    unsigned char* bufCur;
    unsigned char* bufEnd;
    std::int32_t lastChar;
    ZMEndpoint* endpoint;
    // The character that ended the last data subpacket read (ZCRCE to
    // ZCRCW): the receiver acknowledges the ends that ask for it.
    std::int32_t dataEnd;
    // Set when the offered name does not fit fileName: such a file is
    // skipped rather than created under a shortened name.
    std::uint32_t nameTooLong;
    // The length the offer announced, or -1 when it gave none.
    std::int64_t offeredLength;
    // Set once our own batch has ended with the far side's ZFIN and our
    // "OO": the receiving phase that follows may meet a repeat of that ZFIN.
    std::uint32_t ownBatchClosed;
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
    // Set while the data subpacket about to be sent is to end with ZCRCW:
    // the receiver acknowledges it before more data goes out.
    std::uint32_t awaitAck;
    // The last byte the writer put on the line: a CR after '@' is escaped.
    std::uint32_t lastSent;
    // The attention string of the far side's ZSINIT, NUL-terminated.
    char attention[kAttentionMax + 1];
    // How many CAN (ZDLE) bytes the reader has just read in a row: at
    // kCancelRun the far side has cancelled.
    std::uint32_t cancelRun;
};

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
constexpr unsigned kEscapeControls = 0x40;
constexpr unsigned kEscapeHighBit = 0x80;

constexpr std::int32_t kDefaultBufSize = 18000;
constexpr std::uint32_t kDefaultBlockSize = 1024;

// True for the bytes that are sent as ZDLE and the byte with bit 0x40 set:
// DLE, XON, XOFF and ZDLE, and DLE, XON and XOFF with the high bit, which
// receivers, modems and flow-controlled lines drop or act on when they come
// unescaped.
constexpr bool needsEscape(unsigned b) {
    return b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 || b == 0x91 ||
           b == 0x93;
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

// XMODEM CRC-16 (0x1021, initial 0) and the standard reflected CRC-32, both
// table-driven; the tables are built by the compiler.
constexpr std::array<std::uint32_t, 256> makeCrc16Table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        t[i] = crc & 0xFFFF;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> makeCrc32Table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? ((crc >> 1) ^ 0xEDB88320u) : (crc >> 1);
        t[i] = crc;
    }
    return t;
}
inline constexpr std::array<std::uint32_t, 256> crc16Table = makeCrc16Table();
inline constexpr std::array<std::uint32_t, 256> crc32Table = makeCrc32Table();
inline std::uint16_t crc16Update(std::uint16_t crc, unsigned char byte) {
    return static_cast<std::uint16_t>(((crc & 0xFF) << 8) ^ crc16Table[((crc >> 8) ^ byte) & 0xFF]);
}
inline std::uint32_t crc32Update(std::uint32_t crc, unsigned char byte) {
    return crc32Table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}
// A running CRC carried over a run of bytes.
inline std::uint16_t crc16Over(std::uint16_t crc, const unsigned char* p, unsigned length) {
    for (unsigned i = 0; i < length; ++i) crc = crc16Update(crc, p[i]);
    return crc;
}
inline std::uint32_t crc32Over(std::uint32_t crc, const unsigned char* p, unsigned length) {
    for (unsigned i = 0; i < length; ++i) crc = crc32Update(crc, p[i]);
    return crc;
}
std::uint16_t crc16Of(const void* bytes, unsigned length);
std::uint32_t crc32Of(const void* bytes, unsigned length);  // complemented, as sent

void initDefaults(ZMSession* session);
void attach(ZMSession* session, ZMEndpoint* endpoint);
