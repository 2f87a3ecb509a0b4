// SPDX-License-Identifier: MIT
// A file request over binkp: we present ourselves, send the request file,
// and take every file the called system sends, batch after batch, until a
// batch in which neither side had anything. The engine reaches the line and
// the files only through the two interfaces below; failures are latched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace binkp {

// The connection to the called system.
class Line {
public:
    virtual ~Line() = default;
    // Writes every byte; false when the line failed.
    virtual bool write(const void* bytes, std::size_t length) = 0;
    // Takes what is waiting, up to `room` bytes, waiting at most `waitMs`
    // for the first: the count (0 when nothing came in time), or -1 once
    // the connection is closed or has failed.
    virtual long read(void* buffer, std::size_t room, std::uint32_t waitMs) = 0;
    // Milliseconds from any start; only differences count.
    virtual std::uint32_t nowMs() = 0;
};

// Where received files go, and where the request file comes from. One
// received file is open at a time.
class Store {
public:
    virtual ~Store() = default;
    // Why no file is made here under this name, in a few words; nullptr
    // where one may be.
    virtual const char* refusal(const char* name) = 0;
    // Begins an empty file to receive under this name, announced `size`
    // bytes long and dated `unixTime`; false when it could not be made.
    virtual bool create(const char* name, std::uint64_t size, std::int64_t unixTime) = 0;
    virtual bool write(const void* bytes, std::size_t length) = 0;
    // The file begun has arrived whole: it takes its name. False when it
    // could not be kept.
    virtual bool closeWhole() = 0;
    // The file begun is not whole: it does not take its name. What arrived
    // may be kept as a partial, by the store's rules: true when it is.
    virtual bool drop() = 0;
    // The request file: opened by name, with its size and date; false when
    // it cannot be read.
    virtual bool openRequest(const char* name, std::uint64_t* size, std::int64_t* unixTime) = 0;
    // Reads up to `length` bytes of it from `offset`: the count, or -1.
    virtual long readRequest(std::uint64_t offset, void* buffer, std::size_t length) = 0;
};

// Who we are and what we ask for.
struct Call {
    std::string_view address = "666:666/666@fidonet";
    std::string_view systemName = "Zarno Dialer";
    std::string_view sysop = "The Zarno";
    std::string_view location = "Unknown";
    // Empty: none, and M_PWD says "-". Never shown, never sent in clear.
    std::string_view password;
    // The request file's name, as it is sent; empty: nothing is sent.
    std::string_view requestFile;
    // The node asked for, to check the called system's addresses against;
    // -1: not checked.
    int net = -1;
    int node = -1;
};

// What came of the request besides the files.
struct Outcome {
    bool requestTaken = false;    // the far side said M_GOT for it
    bool requestRefused = false;  // it said M_SKIP
};

Outcome runCall(Line& line, Store& store, const Call& call);

// Limits of a call.
constexpr std::uint32_t kSilenceMs = 60'000;      // no frame this long ends the call
constexpr std::uint32_t kIdleFramesMax = 100;     // frames in a row that bring no file data
constexpr std::uint32_t kFilesMax = 10'000;       // files offered in one call
// Data passed over, free of the budget, for a file we skipped or asked for
// again: what was on its way before the far side read our answer. The
// sockets' buffers bound it (Linux: 4 MiB to send and, by default, 6 MiB to
// receive, which hosts raise to 32 MiB); this is well above both. Counted
// in bytes, not time: a slow line takes long to drain them.
constexpr std::uint64_t kPassOverMax = std::uint64_t{64} << 20;

}  // namespace binkp
