#include "binkp/frame.h"

#include <cstring>

namespace binkp {

namespace {
void appendHeader(std::string& out, unsigned header) {
    out.push_back(static_cast<char>(header >> 8 & 0xFF));
    out.push_back(static_cast<char>(header & 0xFF));
}
}  // namespace

void appendCommand(std::string& out, int command, std::string_view argument) {
    const std::size_t kept = argument.size() < kMaxFrameBody ? argument.size() : kMaxFrameBody - 1;
    appendHeader(out, kCommandBit | static_cast<unsigned>(kept + 1));
    out.push_back(static_cast<char>(command));
    out.append(argument.data(), kept);
}

void appendData(std::string& out, const void* bytes, std::size_t length) {
    const std::size_t kept = length < kMaxFrameBody ? length : kMaxFrameBody;
    appendHeader(out, static_cast<unsigned>(kept));
    out.append(static_cast<const char*>(bytes), kept);
}

std::size_t FrameReader::feed(const unsigned char* bytes, std::size_t length) {
    std::size_t taken = 0;
    while (!ready_ && taken < length) {
        if (headerGot_ < 2) {
            header_[headerGot_++] = bytes[taken++];
            if (headerGot_ < 2) continue;
            const unsigned header = unsigned{header_[0]} << 8 | header_[1];
            isCommand_ = (header & kCommandBit) != 0;
            length_ = header & ~kCommandBit;
            got_ = 0;
        } else {
            const std::size_t want = length_ - got_;
            const std::size_t n = length - taken < want ? length - taken : want;
            std::memcpy(body_ + got_, bytes + taken, n);
            got_ += n;
            taken += n;
        }
        ready_ = headerGot_ == 2 && got_ == length_;
    }
    return taken;
}

Frame FrameReader::frame() const {
    if (!isCommand_) return {false, -1, {reinterpret_cast<const char*>(body_), length_}};
    if (length_ == 0) return {true, -1, {}};
    std::size_t n = length_ - 1;
    if (n > 0 && body_[n] == 0) --n;  // the trailing NUL of a C string, sent along
    return {true, body_[0], {reinterpret_cast<const char*>(body_ + 1), n}};
}

void FrameReader::next() {
    ready_ = false;
    headerGot_ = 0;
    length_ = got_ = 0;
}

}  // namespace binkp
