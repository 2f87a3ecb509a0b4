// SPDX-License-Identifier: MIT
// The called system's report as any far side may send it: the input is taken
// as a packet and as a text, and the lines of each are made. Every length in
// a packet is the far side's, so none may lead a read past the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's length, so that a read past it is seen.
    std::vector<unsigned char> bytes(data, data + size);
    std::vector<PacketMessage> messages;
    parsePacket(bytes.data(), bytes.size(), &messages);
    packetReportLines(messages, 666, 666);
    textReportLines(bytes.data(), bytes.size());
    return 0;
}
