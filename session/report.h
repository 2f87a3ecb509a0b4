// SPDX-License-Identifier: MIT
// The called system's report on a file request, as it comes back among the
// received files: a FidoNet packet of type 2 holding a netmail to us, or a
// plain text. Both are input from the far side, so every length is checked
// against the bytes there are, and every text is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PacketMessage {
    std::uint16_t origNode = 0, destNode = 0, origNet = 0, destNet = 0;
    std::string dateTime, to, from, subject;
    std::string text;  // lines ended by CR, kludge lines (0x01 first) among them
};

// At most this many messages are taken from one packet.
constexpr std::size_t kPacketMessagesMax = 64;

// The messages of a type-2 packet, in order; false when the bytes are not
// such a packet (a header too short or of another type, a message cut off
// before its last NUL). Messages before a damaged one are kept in *out.
bool parsePacket(const unsigned char* bytes, std::size_t size, std::vector<PacketMessage>* out);

// The lines a report shows: of a packet, the text of each message to
// net/node, kludge lines left out; of any other report, its lines. Each line
// is cut to kReportLineMax characters, control characters shown as '?', and
// at most kReportLinesMax lines in all are given.
constexpr std::size_t kReportLineMax = 160;
constexpr std::size_t kReportLinesMax = 60;
std::vector<std::string> packetReportLines(const std::vector<PacketMessage>& messages,
                                           std::uint16_t net, std::uint16_t node);
std::vector<std::string> textReportLines(const unsigned char* bytes, std::size_t size);
