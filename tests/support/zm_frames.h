// SPDX-License-Identifier: MIT
// ZMODEM frames on the test's side of the line: builders for the bytes a
// scripted far side sends (hex and binary headers, data subpackets), a scanner
// that cuts what our side wrote into frames, and a rig that attaches the
// engine to the scripted platform the way the program does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "endpoint/endpoint.h"
#include "support/scripted_platform.h"
#include "support/temp_cwd.h"
#include "zmodem/zmsession.h"

namespace zmf {

using Bytes = std::vector<std::uint8_t>;
using Data4 = std::array<std::uint8_t, 4>;

Bytes bytesOf(const std::string& s);
Data4 position(std::uint32_t pos);  // ZP0..ZP3, least significant first
Data4 flags(std::uint8_t zf0);     // ZF0 in ZP3, the rest 0

// --- what the far side sends ---
// Escapes a byte exactly as our own writer does (only the bytes it must), for
// frames that a test wants with no more escapes than ours.
void putOurEscaped(Bytes& out, std::uint8_t b);
// "**", ZDLE, "B", fourteen lower-case digits, CR LF and, except after ZFIN
// and ZACK, XON.
Bytes hexHeader(std::uint8_t type, Data4 data = {});
bool hexHeaderEndsInXon(std::uint8_t type);
// "*", ZDLE, "A" (CRC-16) or "C" (CRC-32), the escaped body and CRC.
Bytes binHeader(std::uint8_t type, Data4 data = {}, bool crc32 = false);
// A data subpacket: escaped data, ZDLE, end, escaped CRC. badCrc sends the
// complement of the right CRC.
Bytes subpacket(const Bytes& data, char end, bool crc32, bool badCrc = false);
// A far side's cancel as ZMODEM peers send it: eight CAN, ten backspaces.
Bytes cancelSequence();
// The CRC a subpacket of these bytes and this end carries (unescaped).
std::uint32_t subpacketCrc(const Bytes& data, char end, bool crc32);
// The contents of a ZFILE subpacket: name, NUL, information, NUL.
Bytes fileInfo(const std::string& name, const std::string& info);
// An offer: the ZFILE header and its subpacket (ended by ZCRCW), for a name
// given as bytes (it may hold anything).
Bytes offerFrame(const Bytes& name, const std::string& info, bool crc32);

// --- what our side wrote ---
struct Frame {
    enum Kind { Raw, Header, Subpacket } kind = Raw;
    char format = 0;          // header: 'A', 'B' or 'C'
    std::uint8_t type = 0;    // header
    Data4 data{};             // header
    Bytes bytes;              // subpacket: decoded data; raw: the bytes
    char end = 0;             // subpacket: frame-end character
    bool crcOk = true;        // header and subpacket
    std::uint32_t pos() const;
};

// Cuts a byte stream into frames as it arrives. A frame is returned once all
// of it has been fed; bytes outside frames come back as Raw runs.
class FrameScanner {
public:
    std::vector<Frame> feed(const Bytes& more);

private:
    bool parseOne(std::size_t& i, Frame& out);
    Bytes buf_;
    std::size_t at_ = 0;
    bool inData_ = false;  // subpackets follow a ZFILE or ZDATA header
    bool dataCrc32_ = false;
};

std::vector<Frame> parseFrames(const Bytes& stream);
// "ZDATA 0", "ZRINIT", "data 30 ZCRCG", "raw rz\x0d"; " bad-crc" appended
// where the check fails.
std::string describe(const Frame& f);
std::vector<std::string> describe(const std::vector<Frame>& frames);
// The frames from the first one that describe() gives as `from` on.
std::vector<std::string> describeFrom(const std::vector<Frame>& frames, const std::string& from);
// The file image the data subpackets build, each ZDATA setting the place.
Bytes assemble(const std::vector<Frame>& frames);
std::vector<std::string> lines(const std::string& text);

// A scripted far side: sees every frame our side completes and may answer
// by putting bytes on the line at once.
class ScriptedPeer {
public:
    explicit ScriptedPeer(ScriptedPlatform& line);
    ~ScriptedPeer();
    std::function<void(const Frame&)> onFrame;
    void send(const Bytes& bytes);
    std::vector<Frame> seen;

private:
    ScriptedPlatform& line_;
    FrameScanner scanner_;
};

// The engine attached to the scripted line as the session driver attaches
// it, in a fresh working directory.
struct EngineRig {
    TempCwd cwd;
    ScriptedScope scope;
    ScriptedPlatform& line = scope.platform;
    ComPort port{ScriptedPlatform::kHandle};
    ZMEndpoint endpoint{};
    ZMSession session{};
    ScriptedPeer peer{line};

    EngineRig();
    ~EngineRig();
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;

    std::vector<Frame> written() const { return parseFrames(line.written); }
};

// File helpers for the working directory.
void writeFile(const std::string& name, const Bytes& contents);
Bytes readFile(const std::string& name);
bool fileExists(const std::string& name);
// Deterministic contents with every byte value, the escaped ones included.
Bytes pattern(std::size_t n, unsigned seed = 1);

}  // namespace zmf
