/*
 * Computes either checksum of a whole buffer in one call; zero length gives 0.
 */
#include "zmodem/crc.h"

std::uint16_t crc16Of(const void* bytes, unsigned length) {
    return crc16Over(0, static_cast<const unsigned char*>(bytes), length);
}

std::uint32_t crc32Of(const void* bytes, unsigned length) {
    return ~crc32Over(0xFFFFFFFFu, static_cast<const unsigned char*>(bytes), length);
}
