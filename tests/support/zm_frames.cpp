#include "support/zm_frames.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "diag/latch.h"

namespace zmf {

namespace {

constexpr std::uint8_t kZdle = 0x18;

// The far side escapes what a sender of the common kind escapes: the control
// characters of the rule and their high-bit twins.
bool peerEscapes(std::uint8_t b) {
    switch (b) {
        case 0x10: case 0x11: case 0x13: case 0x18:
        case 0x90: case 0x91: case 0x93: case 0x98:
            return true;
        default:
            return false;
    }
}

// An escaped byte travels as ZDLE and the byte with bit 6 flipped, so 0x11 goes out as 18 51 and
// zdleByte turns 0x51 back into 0x11.
void putByte(Bytes& out, std::uint8_t b, bool escaped) {
    if (escaped) {
        out.push_back(kZdle);
        out.push_back(b ^ 0x40);
    } else {
        out.push_back(b);
    }
}

void putEscaped(Bytes& out, std::uint8_t b) { putByte(out, b, peerEscapes(b)); }

// The two widths travel in opposite byte orders: a CRC-32 of 0xE434813A goes out as 3A 81 34 E4, a
// CRC-16 of 0x69BA as 69 BA. CRC bytes are escaped like data, so the field can take more than four
// or two bytes on the line.
void putCrc(Bytes& out, std::uint32_t crc, bool crc32) {
    if (crc32) {
        for (int i = 0; i < 4; ++i) putEscaped(out, static_cast<std::uint8_t>(crc >> (8 * i)));
    } else {
        putEscaped(out, static_cast<std::uint8_t>(crc >> 8));
        putEscaped(out, static_cast<std::uint8_t>(crc));
    }
}

void putHex(Bytes& out, std::uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    out.push_back(static_cast<std::uint8_t>(digits[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(digits[b & 0xF]));
}

// Upper-case digits give -1 too, so the scanner marks a hex header that uses them as failing its
// check.
int hexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

const char* typeName(std::uint8_t t) {
    switch (t) {
        case 0: return "ZRQINIT";
        case 1: return "ZRINIT";
        case 2: return "ZSINIT";
        case 3: return "ZACK";
        case 4: return "ZFILE";
        case 5: return "ZSKIP";
        case 6: return "ZNAK";
        case 8: return "ZFIN";
        case 9: return "ZRPOS";
        case 10: return "ZDATA";
        case 11: return "ZEOF";
        case 13: return "ZCRC";
        case 15: return "ZCOMPL";
        default: return nullptr;
    }
}

const char* endName(char e) {
    switch (e) {
        case 'h': return "ZCRCE";
        case 'i': return "ZCRCG";
        case 'j': return "ZCRCQ";
        case 'k': return "ZCRCW";
        default: return "?";
    }
}

}  // namespace

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Position 4660 is 0x1234 and becomes 34 12 00 00; Frame::pos() is the inverse.
Data4 position(std::uint32_t p) {
    return {std::uint8_t(p), std::uint8_t(p >> 8), std::uint8_t(p >> 16), std::uint8_t(p >> 24)};
}

Data4 flags(std::uint8_t zf0) { return {0, 0, 0, zf0}; }

std::uint32_t Frame::pos() const {
    // Each byte is widened to unsigned 32 bits before the shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16 |
           std::uint32_t(data[3]) << 24;
}

void putOurEscaped(Bytes& out, std::uint8_t b) { putByte(out, b, needsEscape(b)); }

// Types 8 and 3 are ZFIN and ZACK. The builder and the scanner both ask here, so the scanner does
// not wait for an XON that those headers lack.
bool hexHeaderEndsInXon(std::uint8_t type) { return type != 8 && type != 3; }

// The CRC covers the type and data as bytes, not as digits. Type 1 with data 00 00 00 23 has CRC
// 0xBE50, so the digits are 0100000023be50, followed by CR, LF and XON.
Bytes hexHeader(std::uint8_t type, Data4 data) {
    Bytes out = {'*', '*', kZdle, 'B'};
    std::uint16_t crc = crc16Update(0, type);
    putHex(out, type);
    for (auto b : data) {
        crc = crc16Update(crc, b);
        putHex(out, b);
    }
    putHex(out, static_cast<std::uint8_t>(crc >> 8));
    putHex(out, static_cast<std::uint8_t>(crc));
    out.insert(out.end(), {0x0D, 0x0A});
    if (hexHeaderEndsInXon(type)) out.push_back(0x11);
    return out;
}

Bytes binHeader(std::uint8_t type, Data4 data, bool crc32) {
    Bytes out = {'*', kZdle, std::uint8_t(crc32 ? 'C' : 'A')};
    Bytes body = {type, data[0], data[1], data[2], data[3]};
    for (auto b : body) putEscaped(out, b);
    // The CRC is taken from the five unescaped bytes; the reader likewise checks it after undoing
    // the escapes.
    putCrc(out, crc32 ? crc32Of(body.data(), 5) : crc16Of(body.data(), 5), crc32);
    return out;
}

// The frame-end character is part of the sum, so the same data ended differently has a different
// CRC: "abc" gives 0x69BA with 'h' and 0x799B with 'i'. The CRC-32 starts from all ones and is
// complemented at the end.
std::uint32_t subpacketCrc(const Bytes& data, char end, bool crc32) {
    if (crc32) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (auto b : data) crc = crc32Update(crc, b);
        return ~crc32Update(crc, static_cast<unsigned char>(end));
    }
    std::uint16_t crc = 0;
    for (auto b : data) crc = crc16Update(crc, b);
    return crc16Update(crc, static_cast<unsigned char>(end));
}

Bytes subpacket(const Bytes& data, char end, bool crc32, bool badCrc) {
    Bytes out;
    for (auto b : data) putEscaped(out, b);
    out.push_back(kZdle);
    out.push_back(static_cast<std::uint8_t>(end));
    std::uint32_t crc = subpacketCrc(data, end, crc32);
    // The complement differs from the right value in every bit, so the check is certain to fail:
    // 0x69BA is sent as 0x9645.
    if (badCrc) crc = ~crc & (crc32 ? 0xFFFFFFFFu : 0xFFFFu);
    putCrc(out, crc, crc32);
    return out;
}

Bytes cancelSequence() {
    Bytes out(8, 0x18);
    out.insert(out.end(), 10, 0x08);
    return out;
}

Bytes fileInfo(const std::string& name, const std::string& info) {
    Bytes out = bytesOf(name);
    out.push_back(0);
    Bytes i = bytesOf(info);
    out.insert(out.end(), i.begin(), i.end());
    out.push_back(0);
    return out;
}

// Header and subpacket must use the same CRC width, since a reader such as FrameScanner learns the
// subpacket's width from the header's format character.
Bytes offerFrame(const Bytes& name, const std::string& info, bool crc32) {
    Bytes contents = name;
    contents.push_back(0);
    const Bytes i = bytesOf(info);
    contents.insert(contents.end(), i.begin(), i.end());
    contents.push_back(0);
    Bytes out = binHeader(4, flags(0), crc32);
    const Bytes sub = subpacket(contents, 'k', crc32);
    out.insert(out.end(), sub.begin(), sub.end());
    return out;
}

// Reads one ZDLE-decoded byte at i; false when the stream ends first.
static bool zdleByte(const Bytes& b, std::size_t& i, std::uint8_t& value, bool& frameEnd) {
    if (i >= b.size()) return false;
    frameEnd = false;
    if (b[i] != kZdle) {
        value = b[i++];
        return true;
    }
    // A ZDLE at the very end of the buffer cannot be decoded yet; i stays on it.
    if (i + 1 >= b.size()) return false;
    std::uint8_t c = b[i + 1];
    i += 2;
    // Matches 0x40 to 0x5F and 0xC0 to 0xDF, which is where control characters and their high-bit
    // twins land once bit 6 is flipped.
    if ((c & 0x60) == 0x40) {
        value = c ^ 0x40;
    } else if (c == 'l' || c == 'm') {  // ZRUB0, ZRUB1
        value = c == 'l' ? 0x7F : 0xFF;
    } else {
        // Whatever else follows a ZDLE is reported as a frame end, not only 'h' to 'k'; endName()
        // shows the unknown ones as "?".
        value = c;
        frameEnd = true;
    }
    return true;
}

// Needs i to be inside the buffer. On true, i has moved past at least one byte, which keeps
// feed()'s loop advancing. On false the frame is incomplete and i may stand anywhere in it, so the
// caller must drop that value and try again from the old start.
bool FrameScanner::parseOne(std::size_t& i, Frame& out) {
    const Bytes& b = buf_;
    // A sender that repositions may put a header straight behind a ZCRCG
    // subpacket. Data never holds ZDLE followed by a format character, so a
    // lead-in at the start of a subpacket is a header.
    if (inData_ && b[i] == '*') {
        std::size_t j = i;
        while (j < b.size() && b[j] == '*') ++j;
        // The bytes after the stars decide between header and data, so wait until both are there.
        if (j + 1 >= b.size()) return false;
        const std::uint8_t f = b[j + 1];
        if (b[j] == kZdle && (f == 'A' || f == 'C' || (f == 'B' && j - i >= 2))) inData_ = false;
    }
    if (inData_) {
        Frame f;
        f.kind = Frame::Subpacket;
        std::uint8_t v;
        bool fe;
        for (;;) {
            if (!zdleByte(b, i, v, fe)) return false;
            if (fe) break;
            f.bytes.push_back(v);
        }
        // The loop leaves the frame-end character in v.
        f.end = static_cast<char>(v);
        std::uint32_t got = 0;
        const int n = dataCrc32_ ? 4 : 2;
        for (int k = 0; k < n; ++k) {
            if (!zdleByte(b, i, v, fe)) return false;
            // Mirrors putCrc: the 32-bit value is gathered from its low byte up, the 16-bit one
            // from its high byte down.
            got = dataCrc32_ ? (got | std::uint32_t(v) << (8 * k)) : ((got << 8) | v);
        }
        f.crcOk = got == subpacketCrc(f.bytes, f.end, dataCrc32_);
        // The XON that may follow ZCRCW is swallowed only if it has already been fed; one that
        // comes in a later feed is returned as a Raw frame.
        if (f.end == 'k' && i < b.size() && b[i] == 0x11) ++i;
        // After ZCRCG and ZCRCQ another subpacket follows without a header, so data mode stays on;
        // any other end closes it.
        if (f.end != 'i' && f.end != 'j') inData_ = false;
        out = f;
        return true;
    }
    if (b[i] == '*') {
        std::size_t j = i;
        while (j < b.size() && b[j] == '*') ++j;
        if (j + 1 >= b.size()) return false;
        if (b[j] != kZdle || (b[j + 1] != 'A' && b[j + 1] != 'B' && b[j + 1] != 'C')) {
            // Not a header: the stars are plain bytes.
            out = Frame{};
            out.bytes.assign(b.begin() + long(i), b.begin() + long(j));
            i = j;
            return true;
        }
        Frame f;
        f.kind = Frame::Header;
        f.format = static_cast<char>(b[j + 1]);
        j += 2;
        Bytes body;
        std::uint32_t got = 0;
        if (f.format == 'B') {
            // Seven bytes as two digits each: type, four data bytes and two CRC bytes.
            if (j + 14 > b.size()) return false;
            for (int k = 0; k < 7; ++k) {
                int hi = hexValue(b[j + 2 * k]), lo = hexValue(b[j + 2 * k + 1]);
                // A bad digit only marks the frame, so that the header is still consumed and
                // reported with its check failed.
                if (hi < 0 || lo < 0) f.crcOk = false;
                body.push_back(static_cast<std::uint8_t>((hi & 0xF) << 4 | (lo & 0xF)));
            }
            j += 14;
            got = std::uint32_t(body[5]) << 8 | body[6];
            body.resize(5);
            // Each trailing byte is skipped if present and tolerated if absent, but one must be in
            // the buffer to tell. A hex header at the end of the stream is therefore held back
            // until its line ending has come.
            for (std::uint8_t t : {0x0D, 0x0A, 0x11}) {
                if (t == 0x11 && !hexHeaderEndsInXon(body[0])) break;
                if (j >= b.size()) return false;
                if (b[j] == t) ++j;
            }
            f.crcOk = f.crcOk && got == crc16Of(body.data(), 5);
        } else {
            const bool c32 = f.format == 'C';
            const int n = 5 + (c32 ? 4 : 2);
            Bytes all;
            std::uint8_t v;
            bool fe;
            for (int k = 0; k < n; ++k) {
                if (!zdleByte(b, j, v, fe)) return false;
                all.push_back(v);
            }
            body.assign(all.begin(), all.begin() + 5);
            for (int k = 5; k < n; ++k)
                got = c32 ? (got | std::uint32_t(all[k]) << (8 * (k - 5))) : ((got << 8) | all[k]);
            f.crcOk = got == (c32 ? crc32Of(body.data(), 5) : crc16Of(body.data(), 5));
        }
        f.type = body[0];
        for (int k = 0; k < 4; ++k) f.data[k] = body[1 + k];
        // ZFILE and ZDATA are followed by subpackets, whose CRC is 32 bits wide only after a 'C'
        // header.
        if (f.type == 4 || f.type == 10) {
            inData_ = true;
            dataCrc32_ = f.format == 'C';
        }
        i = j;
        out = f;
        return true;
    }
    // Outside data mode, everything up to the next star is one raw run, a cancel's CAN bytes
    // included.
    out = Frame{};
    while (i < b.size() && b[i] != '*') out.bytes.push_back(b[i++]);
    return true;
}

std::vector<Frame> FrameScanner::feed(const Bytes& more) {
    buf_.insert(buf_.end(), more.begin(), more.end());
    std::vector<Frame> out;
    while (at_ < buf_.size()) {
        std::size_t i = at_;
        Frame f;
        if (!parseOne(i, f)) break;
        // The position moves only after a whole frame, so a partial one is parsed again from its
        // first byte when more arrives.
        at_ = i;
        // Raw pieces split at stars are joined again, but only within one call.
        if (f.kind == Frame::Raw && !out.empty() && out.back().kind == Frame::Raw) {
            out.back().bytes.insert(out.back().bytes.end(), f.bytes.begin(), f.bytes.end());
        } else {
            out.push_back(std::move(f));
        }
    }
    return out;
}

// The scanner is discarded afterwards, so an incomplete frame at the end of the stream does not
// appear in the result.
std::vector<Frame> parseFrames(const Bytes& stream) {
    FrameScanner s;
    return s.feed(stream);
}

std::string describe(const Frame& f) {
    std::string s;
    char tmp[64];
    switch (f.kind) {
        case Frame::Raw:
            s = "raw ";
            for (auto c : f.bytes) {
                if (c >= 0x20 && c < 0x7F) {
                    s += static_cast<char>(c);
                } else {
                    std::snprintf(tmp, sizeof tmp, "\\x%02x", c);
                    s += tmp;
                }
            }
            return s;
        case Frame::Header:
            if (const char* n = typeName(f.type)) {
                s = n;
            } else {
                std::snprintf(tmp, sizeof tmp, "type%u", f.type);
                s = tmp;
            }
            // ZRPOS, ZDATA, ZEOF and ZCRC show their four data bytes as a number; 34 12 00 00 in a
            // ZRPOS reads "ZRPOS 4660".
            if (f.type == 9 || f.type == 10 || f.type == 11 || f.type == 13)
                s += " " + std::to_string(f.pos());
            break;
        case Frame::Subpacket:
            s = "data " + std::to_string(f.bytes.size()) + " " + endName(f.end);
            break;
    }
    if (!f.crcOk) s += " bad-crc";
    return s;
}

std::vector<std::string> describe(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (auto& f : frames) out.push_back(describe(f));
    return out;
}

// The whole description must match, so "ZDATA 0" does not find "ZDATA 0 bad-crc". Without a match
// the result is empty.
std::vector<std::string> describeFrom(const std::vector<Frame>& frames, const std::string& from) {
    auto all = describe(frames);
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == from) return std::vector<std::string>(all.begin() + long(i), all.end());
    return {};
}

Bytes assemble(const std::vector<Frame>& frames) {
    Bytes image;
    std::size_t at = 0;
    bool inData = false;
    for (auto& f : frames) {
        if (f.kind == Frame::Header) {
            // Any other header ends the data, which keeps the contents of a ZFILE subpacket out of
            // the image.
            inData = f.type == 10;
            at = static_cast<std::size_t>(f.pos());
        } else if (f.kind == Frame::Subpacket && inData) {
            // A position beyond the end leaves a gap of zeros; one that goes back overwrites what
            // was there. The crcOk mark is not consulted.
            if (image.size() < at + f.bytes.size()) image.resize(at + f.bytes.size());
            std::copy(f.bytes.begin(), f.bytes.end(), image.begin() + long(at));
            at += f.bytes.size();
        }
    }
    return image;
}

// A final newline adds no empty line, while one in the middle counts: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

ScriptedPeer::ScriptedPeer(ScriptedPlatform& line) : line_(line) {
    // The callback holds this object's address, so the destructor has to take it off the line
    // again.
    line_.onWrite = [this](const Bytes& bytes) {
        for (auto& f : scanner_.feed(bytes)) {
            seen.push_back(f);
            if (onFrame) onFrame(f);
        }
    };
}

ScriptedPeer::~ScriptedPeer() { line_.onWrite = nullptr; }

void ScriptedPeer::send(const Bytes& bytes) { line_.arrive(bytes, line_.now); }

EngineRig::EngineRig() {
    attachPort(&endpoint, &port);
    initDefaults(&session);
    attach(&session, &endpoint);
}

EngineRig::~EngineRig() {
    fileRelease(&endpoint);
    std::free(session.bufStart);
}

void writeFile(const std::string& name, const Bytes& contents) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));
}

// A file that cannot be opened reads as empty; fileExists() tells the two cases apart.
Bytes readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& name) {
    struct stat st{};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // missing.
    return ::lstat(name.c_str(), &st) == 0;
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so a higher byte is taken.
        out[i] = static_cast<std::uint8_t>(x >> 16);
    }
    // Make sure the bytes that need escaping and the frame characters turn
    // up even in short files.
    static const std::uint8_t special[] = {0x18, 0x10, 0x11, 0x13, 0x91, 0x93, 0x90, 0x98,
                                           '*', 0x00, 0xFF, 'h', 'i'};
    // The step of 7 scatters the special bytes: with n = 20 they go to 0, 7, 14, 1, 8 and so on.
    // With n = 0 the loop does not run, so there is no division by zero.
    for (std::size_t i = 0; i < n && i < sizeof special; ++i) out[(i * 7) % n] = special[i];
    return out;
}

}  // namespace zmf
