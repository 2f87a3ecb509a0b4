// SPDX-License-Identifier: MIT
// The two checksums of the protocol.
#pragma once

#include <array>
#include <cstdint>

// XMODEM CRC-16 (0x1021, initial 0) and the standard reflected CRC-32, both
// table-driven; the tables are built by the compiler. Runs of bytes go eight
// at a time through eight tables ("slicing"): table k holds the CRC of a byte
// followed by k zero bytes, so the eight lookups of one step are independent
// and the processor does them side by side. The byte-at-a-time table is the
// first of the eight; the bytes of a run beyond a multiple of eight go
// through it alone.
using CrcSlices = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcSlices makeCrc16Slices() {
    CrcSlices t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        t[0][i] = crc & 0xFFFF;
    }
    for (int k = 1; k < 8; ++k)
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t c = t[k - 1][i];
            t[k][i] = ((c << 8) & 0xFFFF) ^ t[0][c >> 8];
        }
    return t;
}
constexpr CrcSlices makeCrc32Slices() {
    CrcSlices t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? ((crc >> 1) ^ 0xEDB88320u) : (crc >> 1);
        t[0][i] = crc;
    }
    for (int k = 1; k < 8; ++k)
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t c = t[k - 1][i];
            t[k][i] = (c >> 8) ^ t[0][c & 0xFF];
        }
    return t;
}
inline constexpr CrcSlices crc16Slices = makeCrc16Slices();
inline constexpr CrcSlices crc32Slices = makeCrc32Slices();
inline constexpr const std::array<std::uint32_t, 256>& crc16Table = crc16Slices[0];
inline constexpr const std::array<std::uint32_t, 256>& crc32Table = crc32Slices[0];

inline std::uint16_t crc16Update(std::uint16_t crc, unsigned char byte) {
    return static_cast<std::uint16_t>(((crc & 0xFF) << 8) ^ crc16Table[((crc >> 8) ^ byte) & 0xFF]);
}
inline std::uint32_t crc32Update(std::uint32_t crc, unsigned char byte) {
    return crc32Table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

// A running CRC carried over a run of bytes.
inline std::uint16_t crc16Over(std::uint16_t crc, const unsigned char* p, unsigned length) {
    const auto& t = crc16Slices;
    std::uint32_t c = crc;
    for (; length >= 8; length -= 8, p += 8) {
        // The register meets the first two bytes; the other six enter as they are.
        const std::uint32_t x = c ^ (std::uint32_t(p[0]) << 8 | p[1]);
        c = t[7][x >> 8] ^ t[6][x & 0xFF] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
            t[1][p[6]] ^ t[0][p[7]];
    }
    crc = static_cast<std::uint16_t>(c);
    for (unsigned i = 0; i < length; ++i) crc = crc16Update(crc, p[i]);
    return crc;
}
inline std::uint32_t crc32Over(std::uint32_t crc, const unsigned char* p, unsigned length) {
    const auto& t = crc32Slices;
    for (; length >= 8; length -= 8, p += 8) {
        // The register meets the first four bytes, least significant first.
        const std::uint32_t lo = crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                        std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (unsigned i = 0; i < length; ++i) crc = crc32Update(crc, p[i]);
    return crc;
}
std::uint16_t crc16Of(const void* bytes, unsigned length);
std::uint32_t crc32Of(const void* bytes, unsigned length);  // complemented, as sent
