#include "zmodem/writer.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "endpoint/endpoint.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kZRQINIT[21] = {'*', '*', ZDLE, 'B', '0', '0', '0', '0', '0', '0', '0',
                                        '0', '0', '0', '0', '0', '0', '0', CR,  LF,  XON};
constexpr unsigned char kRz[3] = {'r', 'z', '\r'};
constexpr unsigned char kOverAndOut[2] = {'O', 'O'};
// ZMODEM's abort sequence: eight CAN (ZDLE) end the session at the far side
// whatever it is doing; the backspaces wipe them from a terminal that shows
// them instead.
constexpr unsigned char kAbort[18] = {ZDLE, ZDLE, ZDLE, ZDLE, ZDLE, ZDLE, ZDLE, ZDLE, 8,
                                      8,    8,    8,    8,    8,    8,    8,    8,    8};

// Binary headers and the file-information subpacket are assembled here and
// written whole. The largest frame is a file-information subpacket whose
// name, information and NULs all need escaping, followed by its frame end,
// its escaped CRC and XON.
constexpr unsigned kFrameBuffer = 500;
constexpr unsigned kInfoSize = 40;  // "length date mode serial" and its NUL
constexpr unsigned kNameMax = sizeof(ZMSession::fileName) - 1;
static_assert(2 * (kNameMax + 1 + kInfoSize) + 2 + 2 * 2 + 1 <= kFrameBuffer,
              "the largest frame fits the assembly buffer");

void write(ZMSession* s, const void* bytes, unsigned length) {
    if (length > 0) s->lastSent = static_cast<const unsigned char*>(bytes)[length - 1];
    linkWrite(s->endpoint, bytes, length);
}

// How each byte value goes into a binary frame, by the escaping rules: as it
// is, always escaped, or escaped only right after an '@' (a CR). One table
// for each of the four things the far side may have asked, made when the
// program is built: the data loop looks a byte up instead of testing the
// rules and the session's flags byte by byte.
enum EscapeKind : unsigned char { kPlain, kAlways, kAfterAt };
struct EscapeTable {
    unsigned char kind[256];
};
constexpr EscapeTable escapeTable(bool controls, bool highBit) {
    EscapeTable t{};
    for (unsigned b = 0; b < 256; ++b) {
        t.kind[b] = needsEscapeAsAsked(b, controls, highBit) ? kAlways
                    : needsEscapeAfter(b, '@')               ? kAfterAt
                                                             : kPlain;
    }
    return t;
}
// Indexed by escapeControls + 2 * escapeHighBit.
constexpr EscapeTable kEscapeTables[4] = {escapeTable(false, false), escapeTable(true, false),
                                          escapeTable(false, true), escapeTable(true, true)};
static_assert(kEscapeTables[0].kind[0x18] == kAlways && kEscapeTables[0].kind[0x0D] == kAfterAt &&
                  kEscapeTables[1].kind[0x0D] == kAlways && kEscapeTables[0].kind[0x41] == kPlain,
              "the tables follow the escaping rules");

const unsigned char* escapeKinds(const ZMSession* s) {
    return kEscapeTables[(s->escapeControls != 0) + 2 * (s->escapeHighBit != 0)].kind;
}

// Sixteen bytes side by side, for the compiler's vector operations.
using Lane16 = unsigned char __attribute__((vector_size(16)));

// 0xFF where a byte of v may need escaping, as the far side asked: the
// bytes of the rules with bit 8 taken off, CR for the rule after '@', the
// controls and DEL where asked. It marks every byte the tables do not call
// plain (the test of every byte under every request holds it to that), and
// CRs that need no escape; the tables decide.
Lane16 mayNeedEscape(Lane16 v, bool controls, bool highBit) {
    const Lane16 low = v & 0x7F;
    Lane16 marked = reinterpret_cast<Lane16>((low == 0x10) | (low == 0x11) | (low == 0x13) |
                                             (low == ZDLE) | (low == CR));
    if (controls) marked |= reinterpret_cast<Lane16>((v & 0x60) == 0);
    if (highBit) marked |= reinterpret_cast<Lane16>(low == 0x7F);
    return marked;
}

// In a word that holds eight bytes as they lay in memory, the place of the
// first byte with bits set, and the shift of a byte's place within the word.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
unsigned firstMarkedByte(std::uint64_t w) {
    return kLittleEndian ? static_cast<unsigned>(__builtin_ctzll(w)) / 8
                         : static_cast<unsigned>(__builtin_clzll(w)) / 8;
}
constexpr unsigned byteShift(unsigned place) { return kLittleEndian ? place : 7 - place; }

bool escapedAfter(unsigned kind, unsigned previous) {
    return kind == kAlways || (kind == kAfterAt && (previous & 0x7F) == '@');
}

// Whether a byte that follows `previous` on the line goes out as ZDLE and its
// escaped form, as the far side asked.
bool mustEscape(const ZMSession* s, unsigned b, unsigned previous) {
    return escapedAfter(escapeKinds(s)[b & 0xFF], previous);
}

// The byte after ZDLE: bit 0x40 set, and for DEL (which has it already)
// ZRUB0 and ZRUB1.
unsigned char escapedForm(unsigned b) {
    if (b == 0x7F) return kZrub0;
    if (b == 0xFF) return kZrub1;
    return static_cast<unsigned char>(b | 0x40);
}

struct Frame {
    explicit Frame(const ZMSession* session) : s(session), previous(session->lastSent) {}
    const ZMSession* s;
    unsigned previous;  // the byte before the next one on the line
    unsigned char bytes[kFrameBuffer];
    unsigned length = 0;
    void raw(unsigned char b) {
        assert(length < kFrameBuffer);
        if (length < kFrameBuffer) bytes[length++] = b;
        previous = b;
    }
    void escaped(unsigned char b) {
        if (mustEscape(s, b, previous)) {
            raw(ZDLE);
            raw(escapedForm(b));
        } else {
            raw(b);
        }
    }
};

// The check of a binary header or data subpacket: CRC-32 where the
// receiver checks it (the session's choice), else CRC-16.
class FrameCheck {
public:
    explicit FrameCheck(const ZMSession* s) : wide_(s->sendCrc32 != 0), crc_(wide_ ? 0xFFFFFFFFu : 0) {}
    bool wide() const { return wide_; }
    void add(unsigned char b) {
        crc_ = wide_ ? crc32Update(crc_, b) : crc16Update(static_cast<std::uint16_t>(crc_), b);
    }
    void add(const unsigned char* p, std::uint32_t n) {
        crc_ = wide_ ? crc32Over(crc_, p, n) : crc16Over(static_cast<std::uint16_t>(crc_), p, n);
    }
    // The check bytes in the order they go, and how many: CRC-32
    // complemented, least significant byte first; CRC-16 most significant
    // byte first.
    int bytes(unsigned char out[4]) const {
        if (!wide_) {
            out[0] = static_cast<unsigned char>(crc_ >> 8);
            out[1] = static_cast<unsigned char>(crc_ & 0xFF);
            return 2;
        }
        const std::uint32_t c = ~crc_;
        for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(c >> (8 * i));
        return 4;
    }

private:
    bool wide_;
    std::uint32_t crc_;
};

void sendBinaryHeader(ZMSession* s, int frameType, const unsigned char data[4]) {
    const unsigned char type = static_cast<unsigned char>(frameType);
    FrameCheck check(s);
    Frame f(s);
    f.raw('*');
    f.raw(ZDLE);
    f.raw(check.wide() ? 'C' : 'A');
    check.add(type);
    f.escaped(type);
    for (int i = 0; i < 4; ++i) {
        check.add(data[i]);
        f.escaped(data[i]);
    }
    unsigned char trailer[4];
    for (int i = 0, n = check.bytes(trailer); i < n; ++i) f.escaped(trailer[i]);
    write(s, f.bytes, f.length);
}

void sendHexHeaderOf(ZMSession* s, const ZMHeader& h);

// A hex header is built in storage of its own: the header record keeps the
// header last received, whose format still decides the CRC of the
// subpackets that follow it.
void sendHexHeader(ZMSession* s, int type, const unsigned char data[4]) {
    ZMHeader h{'B', static_cast<std::uint8_t>(type), {}};
    std::memcpy(h.headerData, data, 4);
    sendHexHeaderOf(s, h);
}

// A header whose data bytes carry our file position.
void sendAtPosition(ZMSession* s, int type, void (*send)(ZMSession*, int, const unsigned char*)) {
    ZMHeader position{};
    putPosition(position, s->filePos);
    send(s, type, position.headerData);
}

}  // namespace

void sendByte(ZMSession* s) {
    unsigned char b = static_cast<unsigned char>(s->lastChar & 0xFF);
    write(s, &b, 1);
}

void sendEscaped(ZMSession* s) {
    int c = s->lastChar;
    if (mustEscape(s, static_cast<unsigned>(c), s->lastSent)) {
        s->lastChar = ZDLE;
        sendByte(s);
        if (errorPending) return;
        s->lastChar = escapedForm(static_cast<unsigned>(c));
    }
    sendByte(s);
}

void sendHexByte(ZMSession* s) {
    int v = s->lastChar;
    s->lastChar = kHexDigits[(v >> 4) & 0xF];
    sendByte(s);
    if (errorPending) return;
    s->lastChar = kHexDigits[v & 0xF];
    sendByte(s);
}

namespace {

void sendHexHeaderOf(ZMSession* s, const ZMHeader& h) {
    conPrintf("sending header %x\n", h.headerType);
    s->lastChar = '*';
    sendByte(s);
    const int lead[3] = {'*', ZDLE, h.headerFormat};
    for (int c : lead) {
        if (errorPending) return;
        s->lastChar = c;
        sendByte(s);
    }
    std::uint16_t crc = 0;
    const unsigned char body[5] = {h.headerType, h.headerData[0], h.headerData[1],
                                   h.headerData[2], h.headerData[3]};
    for (unsigned char b : body) {
        if (errorPending) return;
        crc = crc16Update(crc, b);
        s->lastChar = b;
        sendHexByte(s);
    }
    for (int b : {crc >> 8, crc & 0xFF}) {
        if (errorPending) return;
        s->lastChar = b;
        sendHexByte(s);
    }
    // A hex header ends in CR LF and an XON that restarts a line a stray
    // XOFF stopped. Not so after ZFIN and ZACK: a peer that answers our ZFIN
    // with its own reads the next byte as the first "O" of "OO", and an XON
    // there makes it send ZFIN again, which can end our next batch before it
    // starts.
    const bool withXon = h.headerType != ZFIN && h.headerType != ZACK;
    for (int c : {CR, LF, XON}) {
        if (errorPending) return;
        if (c == XON && !withXon) break;
        s->lastChar = c;
        sendByte(s);
    }
}

}  // namespace

// The header record as it stands, sent as a hex header.
void sendHeader(ZMSession* s) { sendHexHeaderOf(s, s->header); }

void sendZRINIT(ZMSession* s) {
    const unsigned char data[4] = {0, 0, 0, 0x23};
    sendHexHeader(s, ZRINIT, data);
}

void sendZSKIP(ZMSession* s) {
    const unsigned char data[4] = {0, 0, 0, 0};
    sendHexHeader(s, ZSKIP, data);
}

void sendZFIN(ZMSession* s) {
    const unsigned char data[4] = {0, 0, 0, 0};
    sendHexHeader(s, ZFIN, data);
}

void sendZRPOS(ZMSession* s) {
    linkPurge(s->endpoint);
    sendAtPosition(s, ZRPOS, sendHexHeader);
}

void sendZACK(ZMSession* s) {
    sendAtPosition(s, ZACK, sendHexHeader);
}

void sendZACKWith(ZMSession* s, const unsigned char data[4]) { sendHexHeader(s, ZACK, data); }

void sendZCOMPL(ZMSession* s, const unsigned char data[4]) { sendHexHeader(s, ZCOMPL, data); }

void sendZCRC(ZMSession* s) {
    sendAtPosition(s, ZCRC, sendHexHeader);
}

void sendZCRCAnswer(ZMSession* s, std::uint32_t crc) {
    ZMHeader answer{};
    putPosition(answer, crc);
    sendHexHeader(s, ZCRC, answer.headerData);
}

// Asks the sender to send its last header again. What is still arriving of
// the damaged frame is discarded first.
void sendZNAK(ZMSession* s) {
    linkPurge(s->endpoint);
    const unsigned char data[4] = {0, 0, 0, 0};
    sendHexHeader(s, ZNAK, data);
}

void sendZEOF(ZMSession* s) {
    sendAtPosition(s, ZEOF, sendHexHeader);
}

void sendZRQINIT(ZMSession* s) { write(s, kZRQINIT, sizeof kZRQINIT); }

void sendRz(ZMSession* s) { write(s, kRz, sizeof kRz); }

void sendOverAndOut(ZMSession* s) { write(s, kOverAndOut, sizeof kOverAndOut); }

void sendAbort(ZMSession* s) { write(s, kAbort, sizeof kAbort); }

void sendAttention(ZMSession* s) {
    // A break as long as a terminal's break key gives: a quarter second.
    constexpr ULONG kBreakMs = 250;
    constexpr ULONG kPauseMs = 1000;
    const auto* a = reinterpret_cast<const unsigned char*>(s->attention);
    const std::size_t n = strnlen(s->attention, sizeof s->attention);
    std::size_t from = 0;  // the ordinary bytes not yet sent begin here
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != kAttentionPause && a[i] != kAttentionBreak) continue;
        if (i > from) write(s, a + from, static_cast<unsigned>(i - from));
        from = i + 1;
        if (a[i] == kAttentionPause) {
            linkPause(s->endpoint, kPauseMs);
        } else {
            linkBreak(s->endpoint, kBreakMs);
        }
    }
    if (n > from) write(s, a + from, static_cast<unsigned>(n - from));
}

void sendZFILE(ZMSession* s) {
    const unsigned char flags[4] = {0, 0, 0, 1};  // ZF0 = ZCBIN: binary transfer
    sendBinaryHeader(s, ZFILE, flags);

    // Name, NUL, "length date mode serial", NUL. The name is bounded by its
    // 80-byte field, so the whole frame fits the assembly buffer.
    char info[kInfoSize];
    int infoLen = std::snprintf(info, sizeof info, "%ld 0 0 0", static_cast<long>(s->fileSize));
    size_t nameLen = strnlen(s->fileName, sizeof s->fileName - 1);
    Frame f(s);
    FrameCheck check(s);
    auto add = [&](unsigned char b) {
        check.add(b);
        f.escaped(b);
    };
    for (size_t i = 0; i < nameLen; ++i) add(static_cast<unsigned char>(s->fileName[i]));
    add(0);
    for (int i = 0; i < infoLen; ++i) add(static_cast<unsigned char>(info[i]));
    add(0);
    f.raw(ZDLE);
    f.raw(ZCRCW);
    check.add(ZCRCW);
    unsigned char trailer[4];
    for (int i = 0, n = check.bytes(trailer); i < n; ++i) f.escaped(trailer[i]);
    f.raw(XON);
    write(s, f.bytes, f.length);
}

void sendZDATA(ZMSession* s) {
    sendAtPosition(s, ZDATA, sendBinaryHeader);
}

void sendDATA(ZMSession* s) {
    const int fe = !s->streaming ? ZCRCE : s->awaitAck ? ZCRCW : ZCRCG;
    unsigned char* data = s->bufStart;
    FrameCheck check(s);
    check.add(data, s->dataLen);
    const unsigned char* kinds = escapeKinds(s);
    const std::uint32_t n = s->dataLen;
    std::uint32_t runStart = 0;
    // A byte whose kind says it may need escaping: escaped if it must, after
    // the run of plain bytes before it.
    auto look = [&](std::uint32_t i, unsigned kind) {
        // The byte before on the line: the run's last, or else what went out
        // last (the escaped byte before, or the frame before).
        const unsigned previous = i > runStart ? data[i - 1] : s->lastSent;
        if (!escapedAfter(kind, previous)) return;
        if (i > runStart) write(s, data + runStart, i - runStart);
        s->lastChar = data[i];
        sendEscaped(s);
        runStart = i + 1;
    };
    // Sixteen bytes at a time: most groups hold no byte that may need
    // escaping, and in the others the candidates are found by their place.
    const bool controls = s->escapeControls != 0;
    const bool highBit = s->escapeHighBit != 0;
    std::uint32_t i = 0;
    for (; n - i >= 16; i += 16) {
        Lane16 v;
        std::memcpy(&v, data + i, sizeof v);
        const Lane16 candidates = mayNeedEscape(v, controls, highBit);
        std::uint64_t halves[2];
        std::memcpy(halves, &candidates, sizeof halves);
        for (unsigned h = 0; h < 2; ++h) {
            for (std::uint64_t found = halves[h]; found != 0;) {
                const unsigned j = firstMarkedByte(found);
                const std::uint32_t at = i + 8 * h + j;
                if (kinds[data[at]] != kPlain) look(at, kinds[data[at]]);
                found &= ~(std::uint64_t{0xFF} << (8 * byteShift(j)));
            }
        }
    }
    for (; i < n; ++i)
        if (kinds[data[i]] != kPlain) look(i, kinds[data[i]]);
    if (n > runStart) write(s, data + runStart, n - runStart);
    s->lastChar = ZDLE;
    sendByte(s);
    s->lastChar = fe;
    sendByte(s);
    check.add(static_cast<unsigned char>(fe));
    unsigned char trailer[4];
    for (int i = 0, count = check.bytes(trailer); i < count; ++i) {
        s->lastChar = trailer[i];
        sendEscaped(s);
    }
    // We wait for the answer to ZCRCW: an XON restarts a receiver whose
    // output a stray XOFF (a damaged byte) has stopped.
    if (fe == ZCRCW) {
        s->lastChar = XON;
        sendByte(s);
    }
    s->filePos += s->dataLen;
}
