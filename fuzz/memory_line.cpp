/*
 * Plays the fuzzer's input to the engine as a serial line with a simulated clock. reset points at
 * the input without copying it, so the caller must keep it alive for the run. DosWrite and
 * DosSleep call arriveNext, which moves one segment at a time into line_; DosRead drains that
 * queue and peekInput shows it without draining.
 */
#include "memory_line.h"

#include <cstring>

namespace {
// Longer than the 200 pauses of a timed read.
constexpr int kSilencePauses = 256;
}  // namespace

void MemoryLine::reset(const std::uint8_t* data, std::size_t size, std::string findName) {
    data_ = data;
    size_ = size;
    next_ = 0;
    line_.clear();
    silence_ = 0;
    written_ = 0;
    ms_ = 0;
    findName_ = std::move(findName);
}

// With input 02 41 42 00, the first call queues 41 42; once those are read, the next call starts a
// silence.
void MemoryLine::arriveNext() {
    if (!line_.empty() || silence_ > 0 || next_ >= size_) return;
    std::size_t len = data_[next_++];
    if (len == 0) {
        silence_ = kSilencePauses;
        return;
    }
    // A length beyond the input is cut to what remains: 9 with 3 bytes left gives 3.
    if (len > size_ - next_) len = size_ - next_;
    line_.insert(line_.end(), data_ + next_, data_ + next_ + len);
    next_ += len;
}

APIRET MemoryLine::DosOpen(const char*, HFILE* handle, ULONG*, ULONG, ULONG, ULONG, ULONG, void*) {
    *handle = 5;
    return NO_ERROR;
}

APIRET MemoryLine::DosDevIOCtl(HFILE, ULONG, ULONG function, void*, ULONG, ULONG*, void* data,
                               ULONG dataLen, ULONG*) {
    // The count goes out as 16 bits, low byte first. Other functions succeed without touching
    // data.
    if (function == ASYNC_GETINQUECOUNT && data && dataLen >= 2) {
        std::size_t n = line_.size() > 0xFFFF ? 0xFFFF : line_.size();
        static_cast<std::uint8_t*>(data)[0] = n & 0xFF;
        static_cast<std::uint8_t*>(data)[1] = (n >> 8) & 0xFF;
    }
    return NO_ERROR;
}

// Never waits: an empty queue gives success with a count of 0.
APIRET MemoryLine::DosRead(HFILE, void* buffer, ULONG length, ULONG* actual) {
    ULONG n = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (n < length && !line_.empty()) {
        out[n++] = line_.front();
        line_.pop_front();
    }
    *actual = n;
    ms_ += n;
    return NO_ERROR;
}

APIRET MemoryLine::peekInput(HFILE, const UCHAR** bytes, ULONG* count) {
    // A deque is not contiguous, so the bytes are copied; the pointer holds until the next peek,
    // even if reads drain line_.
    shown_.assign(line_.begin(), line_.end());
    *bytes = shown_.data();
    *count = static_cast<ULONG>(shown_.size());
    return NO_ERROR;
}

APIRET MemoryLine::DosWrite(HFILE, const void*, ULONG length, ULONG* actual) {
    written_ += length;
    *actual = length;
    arriveNext();
    return NO_ERROR;
}

APIRET MemoryLine::DosSleep(ULONG ms) {
    ms_ += ms;
    // Silence counts calls, not milliseconds. The pause that brings it to 0 can itself deliver the
    // next segment.
    if (silence_ > 0) --silence_;
    arriveNext();
    return NO_ERROR;
}

APIRET MemoryLine::DosFindFirst(const char*, HDIR* dir, ULONG, void* result, ULONG,
                                ULONG* count, ULONG) {
    *dir = 1;
    auto* r = static_cast<FILEFINDBUF3*>(result);
    std::memset(r, 0, sizeof *r);
    // The cleared record and the size less one keep a long name terminated.
    std::strncpy(r->achName, findName_.c_str(), sizeof r->achName - 1);
    r->cchName = static_cast<UCHAR>(std::strlen(r->achName));
    if (count) *count = 1;
    return NO_ERROR;
}

APIRET MemoryLine::DosFindNext(HDIR, void*, ULONG, ULONG* count) {
    if (count) *count = 0;
    return ERROR_NO_MORE_FILES;
}
