// SPDX-License-Identifier: MIT
#include "session/report.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "diag/summary.h"
#include "endpoint/store.h"
#include "session/session.h"

namespace {

// The packet's header and the fixed part of a packed message.
constexpr std::size_t kPacketHeader = 58;
constexpr std::size_t kMessageFixed = 14;
constexpr std::uint16_t kPacketType = 2;
constexpr std::uint16_t kMessageType = 2;
// The longest each text of a packed message may be, its NUL included.
constexpr std::size_t kDateTimeField = 20;
constexpr std::size_t kNameField = 36;
constexpr std::size_t kSubjectField = 72;

// A report larger than this is no report on a request.
constexpr off_t kReportFileMax = 256 * 1024;

// This system's address, as the greeting gives it.
constexpr std::uint16_t kOurNet = 666;
constexpr std::uint16_t kOurNode = 666;

class Reader {
public:
    Reader(const unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    std::size_t left() const { return size_ - at_; }
    bool word(std::uint16_t* w) {
        if (left() < 2) return false;
        *w = static_cast<std::uint16_t>(bytes_[at_] | bytes_[at_ + 1] << 8);
        at_ += 2;
        return true;
    }
    void skip(std::size_t n) { at_ += n < left() ? n : left(); }
    // A NUL-terminated text of at most `longest` bytes, its NUL included
    // (0: no bound but the bytes there are). False when no NUL comes in time.
    bool text(std::size_t longest, std::string* out) {
        const std::size_t bound = longest && longest < left() ? longest : left();
        const void* nul = std::memchr(bytes_ + at_, 0, bound);
        if (!nul) return false;
        const std::size_t n = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) -
                                                       (bytes_ + at_));
        out->assign(reinterpret_cast<const char*>(bytes_ + at_), n);
        at_ += n + 1;
        return true;
    }

private:
    const unsigned char* bytes_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::string shown(const std::string& line) {
    std::string out;
    for (char ch : line) {
        if (out.size() >= kReportLineMax) break;
        const auto c = static_cast<unsigned char>(ch);
        out += c >= 0x20 && c < 0x7F ? ch : '?';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Adds the lines of a text, split at CR, LF or CR LF; `kludges`: lines
// that start with 0x01 (a packet's control lines) are left out.
void addLines(const char* text, std::size_t size, bool kludges, std::vector<std::string>* lines) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size && lines->size() < kReportLinesMax; ++i) {
        if (i < size && text[i] != '\r' && text[i] != '\n') continue;
        const std::string line(text + start, i - start);
        if (i + 1 < size && text[i] == '\r' && text[i + 1] == '\n') ++i;
        start = i + 1;
        if (kludges && !line.empty() && line[0] == '\x01') continue;
        // A packet's seen-by and tear lines are the mail system's, not the
        // report's.
        if (kludges && (line.rfind("SEEN-BY:", 0) == 0 || line.rfind("---", 0) == 0)) continue;
        lines->push_back(shown(line));
    }
    // Blank lines at the end say nothing.
    while (!lines->empty() && lines->back().empty()) lines->pop_back();
}

bool endsWith(const std::string& name, const char* ext) {
    const std::size_t n = std::strlen(ext);
    return name.size() > n && strcasecmp(name.c_str() + name.size() - n, ext) == 0;
}

// The whole of a received file, if it is a regular file small enough to be a
// report.
bool readReport(const std::string& name, std::vector<unsigned char>* bytes) {
    // Read where the files were received, and never through a link that
    // stands in a report's place.
    const int fd = ::openat(receivingDirectory(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    std::FILE* f = nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kReportFileMax ||
        !(f = ::fdopen(fd, "rb"))) {
        ::close(fd);
        return false;
    }
    bytes->resize(static_cast<std::size_t>(st.st_size));
    const std::size_t got = std::fread(bytes->data(), 1, bytes->size(), f);
    std::fclose(f);
    bytes->resize(got);
    return true;
}

}  // namespace

bool parsePacket(const unsigned char* bytes, std::size_t size, std::vector<PacketMessage>* out) {
    out->clear();
    if (size < kPacketHeader) return false;
    Reader r(bytes, size);
    std::uint16_t type = 0;
    r.skip(18);
    if (!r.word(&type) || type != kPacketType) return false;
    r.skip(kPacketHeader - 20);
    while (out->size() < kPacketMessagesMax) {
        std::uint16_t messageType = 0;
        if (!r.word(&messageType)) return false;  // no end mark
        if (messageType == 0) return true;        // the end of the packet
        if (messageType != kMessageType || r.left() < kMessageFixed - 2) return false;
        PacketMessage m;
        std::uint16_t attribute = 0, cost = 0;
        r.word(&m.origNode);
        r.word(&m.destNode);
        r.word(&m.origNet);
        r.word(&m.destNet);
        r.word(&attribute);
        r.word(&cost);
        if (!r.text(kDateTimeField, &m.dateTime) || !r.text(kNameField, &m.to) ||
            !r.text(kNameField, &m.from) || !r.text(kSubjectField, &m.subject) ||
            !r.text(0, &m.text))
            return false;
        out->push_back(std::move(m));
    }
    return true;  // as many as are taken
}

std::vector<std::string> packetReportLines(const std::vector<PacketMessage>& messages,
                                           std::uint16_t net, std::uint16_t node) {
    std::vector<std::string> lines;
    for (const auto& m : messages) {
        if (m.destNet != net || m.destNode != node) continue;
        if (!m.subject.empty() && lines.size() < kReportLinesMax) lines.push_back(shown(m.subject));
        addLines(m.text.data(), m.text.size(), true, &lines);
    }
    return lines;
}

std::vector<std::string> textReportLines(const unsigned char* bytes, std::size_t size) {
    std::vector<std::string> lines;
    addLines(reinterpret_cast<const char*>(bytes), size, false, &lines);
    return lines;
}

void collectCalledSystemReport() {
    for (const std::string& name : summaryReceivedNames()) {
        const bool packet = endsWith(name, ".PKT");
        if (!packet && !endsWith(name, ".RSP")) continue;
        std::vector<unsigned char> bytes;
        if (!readReport(name, &bytes)) continue;
        std::vector<std::string> lines;
        if (packet) {
            std::vector<PacketMessage> messages;
            parsePacket(bytes.data(), bytes.size(), &messages);
            lines = packetReportLines(messages, kOurNet, kOurNode);
        } else {
            lines = textReportLines(bytes.data(), bytes.size());
        }
        for (const auto& line : lines) summaryReport(line);
    }
}
