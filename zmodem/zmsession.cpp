#include "zmodem/zmsession.h"

#include "diag/latch.h"

std::uint32_t headerPosition(const ZMHeader& header) {
    const std::uint8_t* d = header.headerData;
    // Each byte is widened before its shift; as a promoted int, 0x80 << 24 would reach the sign
    // bit.
    return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 |
           std::uint32_t(d[3]) << 24;
}

void putPosition(ZMHeader& header, std::uint32_t position) {
    // Position 0x00012345 is stored as 45 23 01 00.
    for (int i = 0; i < 4; ++i) header.headerData[i] = static_cast<std::uint8_t>(position >> (8 * i));
}

void resetBatch(ZMSession* session) { static_cast<ZMBatch&>(*session) = ZMBatch{}; }
void resetFile(ZMSession* session) { static_cast<ZMFile&>(*session) = ZMFile{}; }
void resetFrame(ZMSession* session) { static_cast<ZMFrame&>(*session) = ZMFrame{}; }
void resetWait(ZMSession* session) { static_cast<ZMWait&>(*session) = ZMWait{}; }

void initDefaults(ZMSession* session) {
    session->bufSize = kDefaultBufSize;
    session->blockSize = kDefaultBlockSize;
}

void attach(ZMSession* session, ZMEndpoint* endpoint) {
    session->timedReads = 1;
    // The size comes from bufSize, so initDefaults must run first.
    session->bufStart = static_cast<unsigned char*>(allocOrReport(static_cast<std::size_t>(session->bufSize)));
    session->endpoint = endpoint;
}
