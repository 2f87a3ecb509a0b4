// The two checksums of the protocol.
#pragma once

#include <array>
#include <cstdint>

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
