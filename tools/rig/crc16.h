// SPDX-License-Identifier: MIT
// XMODEM CRC-16 (polynomial 0x1021, initial 0, no reflection), bit by bit:
// the far side's own check of what the caller sends, independent of the
// program's table-driven one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rig {

inline std::uint16_t crc16(const unsigned char* p, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

}  // namespace rig
