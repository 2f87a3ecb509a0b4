// SPDX-License-Identifier: MIT
// A whole binkp call with the fuzzer's bytes as everything the called system
// sends. The first byte sets up the call (see Setup); the rest is a series
// of segments, each a length byte and that many bytes, and each read of the
// line takes the next one, so that frames split across reads wherever the
// input says. A length of 0 is a read that finds nothing in the time it may
// wait. Once the input is used up, the line either closes or stays silent:
// the clock then jumps past the engine's silence limit, so no run sleeps or
// spins. The store keeps no bytes, only counts, and aborts where the engine
// breaks what it may ask of a store.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "binkp/engine.h"
#include "binkp/frame.h"
#include "binkp/names.h"
#include "diag/console.h"
#include "diag/latch.h"
#include "diag/progress.h"
#include "diag/summary.h"

namespace {

[[noreturn]] void broken(const char* what, std::string_view name = {}) {
    std::fprintf(stderr, "fuzz: %s: %.*s\n", what, static_cast<int>(name.size()), name.data());
    std::abort();
}

// What the first byte of the input turns on.
enum Setup : unsigned {
    kPassword = 1u << 0,      // a password, so CRAM-MD5 is wanted
    kRequest = 1u << 1,       // a request file to send
    kLongRequest = 1u << 2,   // ... of several data frames
    kCloses = 1u << 3,        // the input's end closes the line (else: silence)
    kCreateFails = 1u << 4,   // no file can be made
    kWriteFails = 1u << 5,    // a file takes 100 bytes at most
    kKeepFails = 1u << 6,     // no whole file can be kept
    kCheckNode = 1u << 7,     // the node asked for is checked against M_ADR
};

constexpr std::string_view kRequestName = "00FA0001.REQ";
// A blank and a control byte: no word of the far side's that our side
// echoes on the line holds a blank, and the console shows its controls
// escaped, so a far side cannot make this appear by sending it.
constexpr std::string_view kPasswordText = "fuzz secret\x01";

class FuzzLine final : public binkp::Line {
public:
    FuzzLine(const std::uint8_t* data, std::size_t size, bool closes)
        : data_(data), size_(size), closes_(closes) {}

    bool write(const void* bytes, std::size_t length) override {
        sent.append(static_cast<const char*>(bytes), length);
        return true;
    }

    // Everything our side sent.
    std::string sent;

    long read(void* buffer, std::size_t room, std::uint32_t waitMs) override {
        if (segmentLeft_ == 0) {
            if (next_ >= size_) {
                if (closes_) return -1;
                nowMs_ += binkp::kSilenceMs;
                return 0;
            }
            segmentLeft_ = data_[next_++];
            if (segmentLeft_ == 0) {
                nowMs_ += waitMs;
                return 0;
            }
            if (segmentLeft_ > size_ - next_) segmentLeft_ = size_ - next_;
        }
        std::size_t n = segmentLeft_ < room ? segmentLeft_ : room;
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::size_t i = 0; i < n; ++i) out[i] = data_[next_ + i];
        next_ += n;
        segmentLeft_ -= n;
        ++nowMs_;
        return static_cast<long>(n);
    }

    std::uint32_t nowMs() override { return nowMs_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_ = 0;
    std::size_t segmentLeft_ = 0;
    bool closes_;
    std::uint32_t nowMs_ = 0;
};

// Files in name only, with the promises a store relies on checked.
class CheckingStore final : public binkp::Store {
public:
    explicit CheckingStore(unsigned setup) : setup_(setup) {
        if (setup & kLongRequest) requestSize_ = 40'000;
    }

    const char* refusal(const char* name) override {
        return kept_.count(name) ? "already here" : nullptr;
    }

    bool create(const char* name, std::uint64_t size, std::int64_t) override {
        if (open_) broken("a second file begun while one is open", name);
        const std::string_view n(name);
        if (n.empty()) broken("asked to make a file with no name");
        if (n.find_first_of("/\\") != std::string_view::npos) broken("asked to make a path", n);
        if (n.find("..") != std::string_view::npos) broken("asked to make a name with ..", n);
        if (n[0] == '.') broken("asked to make a hidden file", n);
        for (const char ch : n) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == 0x7F) broken("asked to make a name with a control byte", n);
        }
        if (refusal(name)) broken("asked to make a file it was told is refused", n);
        if (setup_ & kCreateFails) return false;
        open_ = true;
        name_ = n;
        announced_ = size;
        written_ = 0;
        return true;
    }

    bool write(const void*, std::size_t length) override {
        if (!open_) broken("a write with no file open");
        if (length == 0) broken("an empty write", name_);
        if (length > announced_ - written_) broken("a write past the size the file was made with", name_);
        if ((setup_ & kWriteFails) && written_ + length > 100) return false;
        written_ += length;
        return true;
    }

    bool closeWhole() override {
        if (!open_) broken("a file kept with none open");
        if (written_ != announced_) broken("a file kept short of its size", name_);
        open_ = false;
        if (setup_ & kKeepFails) return false;
        kept_.insert(name_);
        whole_.insert({name_, announced_});
        return true;
    }

    bool drop() override {
        if (!open_) broken("a file dropped with none open");
        open_ = false;
        return false;
    }

    bool openRequest(const char* name, std::uint64_t* size, std::int64_t* unixTime) override {
        if (!(setup_ & kRequest) || name != kRequestName) broken("asked for a request file not given", name);
        requestOpen_ = true;
        *size = requestSize_;
        *unixTime = 1700000000;
        return true;
    }

    long readRequest(std::uint64_t offset, void* buffer, std::size_t length) override {
        if (!requestOpen_) broken("the request file read before it was opened");
        if (offset >= requestSize_ || length == 0) broken("a read of the request file past its end");
        const std::uint64_t left = requestSize_ - offset;
        const std::size_t n = length < left ? length : static_cast<std::size_t>(left);
        auto* out = static_cast<unsigned char*>(buffer);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>('a' + (offset + i) % 26);
        return static_cast<long>(n);
    }

    bool isOpen() const { return open_; }
    bool keptWhole(const std::string& name, std::uint64_t size) const { return whole_.count({name, size}) > 0; }

private:
    unsigned setup_;
    std::uint64_t requestSize_ = 20;
    bool requestOpen_ = false;
    bool open_ = false;
    std::string name_;
    std::uint64_t announced_ = 0, written_ = 0;
    std::set<std::string> kept_;
    std::set<std::pair<std::string, std::uint64_t>> whole_;
};

// Our side's frames must be frames, and each M_GOT must be for a file the
// store kept whole at that size: the sender deletes what we say we got.
void checkSent(const std::string& sent, const CheckingStore& store) {
    static const auto reader = std::make_unique<binkp::FrameReader>();
    reader->next();
    const auto* bytes = reinterpret_cast<const unsigned char*>(sent.data());
    for (std::size_t at = 0; at < sent.size();) {
        at += reader->feed(bytes + at, sent.size() - at);
        if (!reader->ready()) break;
        const binkp::Frame f = reader->frame();
        if (f.isCommand && (f.command < binkp::M_NUL || f.command > binkp::M_SKIP)) broken("we sent an unknown command");
        if (f.isCommand && f.command == binkp::M_GOT) {
            binkp::FileArgs args;
            std::string name;
            if (!binkp::parseFileArgs(f.body, false, &args) || !binkp::unescapeName(args.name, &name) ||
                !store.keptWhole(name, args.size))
                broken("an M_GOT for a file not kept whole", f.body);
        }
        reader->next();
    }
    if (reader->midFrame()) broken("we sent part of a frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned setup = data[0];
    static std::string console, errors, shown;
    console.clear();
    errors.clear();
    shown.clear();
    conCapture(&console);
    conCaptureErrors(&errors);
    progressCapture(&shown);
    summaryCapture(&shown);
    resetLatch();
    summaryBegin(0);

    FuzzLine line(data + 1, size - 1, (setup & kCloses) != 0);
    CheckingStore store(setup);
    binkp::Call call;
    if (setup & kPassword) call.password = kPasswordText;
    if (setup & kRequest) call.requestFile = kRequestName;
    if (setup & kCheckNode) {
        call.net = 5020;
        call.node = 1;
    }
    binkp::runCall(line, store, call);
    if (store.isOpen()) broken("the call ended with a file still open");
    checkSent(line.sent, store);
    // The password never crosses the line or reaches the console.
    for (const std::string* text : {&line.sent, &console, &errors, &shown})
        if (text->find(kPasswordText) != std::string::npos) broken("the password shown or sent");

    summaryEnd(0);
    // Replaying one input by hand: ZARNO_FUZZ_ECHO=1 shows what the run said.
    static const bool echo = std::getenv("ZARNO_FUZZ_ECHO") != nullptr;
    if (echo) std::fprintf(stderr, "%s%s[latched: %s]\n", console.c_str(), errors.c_str(), errorPending ? errorText : "");
    conCapture(nullptr);
    conCaptureErrors(nullptr);
    progressCapture(nullptr);
    summaryCapture(nullptr);
    resetLatch();
    return 0;
}
