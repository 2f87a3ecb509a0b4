// SPDX-License-Identifier: MIT
// A rough reading of a recorded ZMODEM byte stream, for checking what a peer
// actually put on the line (header formats, subpacket lengths). It follows
// binary headers and the data subpackets behind ZFILE and ZDATA and skips
// everything else; it checks no CRC.
#pragma once

#include <cstddef>
#include <string>

namespace peers {

struct WireSummary {
    size_t crc16Headers = 0;   // binary headers with CRC-16 ('A')
    size_t crc32Headers = 0;   // binary headers with CRC-32 ('C')
    size_t hexHeaders = 0;
    size_t dataSubpackets = 0;  // subpackets behind ZDATA headers
    size_t longestSubpacket = 0;
    size_t subpacketBytes = 0;
    size_t waitEnds = 0;        // data subpackets ended by ZCRCW (an ack wanted)
    size_t queryEnds = 0;       // data subpackets ended by ZCRCQ (an ack wanted, data goes on)
    size_t senderInits = 0;     // ZSINIT headers
    size_t fileOffers = 0;      // ZFILE headers
    size_t bareControls = 0;    // control bytes sent unescaped inside data subpackets
};

WireSummary scanWire(const std::string& bytes);

}  // namespace peers
