// SPDX-License-Identifier: MIT
// An in-memory line for the fuzz targets: the far side's bytes come from the
// fuzzer's input, time is a counter (each pause counts as long as it asks,
// each byte read as a millisecond: a slow line, on which the header search's
// time limit is reached within the input), and nothing is recorded.
//
// The input is a series of segments, each a length byte followed by that many
// bytes. A segment arrives when the line is empty and our side writes or
// pauses, as a peer's answer would. A length of 0 is silence: nothing arrives
// for longer than a timed read waits, so time-outs are reached too. Purges and
// immediate reads see only what has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/platform.h"

class MemoryLine final : public Platform {
public:
    // A new run: the input to play and the one file the directory search finds.
    void reset(const std::uint8_t* data, std::size_t size, std::string findName);
    std::uint64_t written() const { return written_; }

    APIRET DosOpen(const char*, HFILE* handle, ULONG*, ULONG, ULONG, ULONG, ULONG, void*) override;
    APIRET DosDevIOCtl(HFILE, ULONG, ULONG function, void*, ULONG, ULONG*, void* data,
                       ULONG dataLen, ULONG*) override;
    APIRET DosRead(HFILE, void* buffer, ULONG length, ULONG* actual) override;
    APIRET DosWrite(HFILE, const void*, ULONG length, ULONG* actual) override;
    APIRET DosClose(HFILE) override { return NO_ERROR; }
    APIRET DosSleep(ULONG) override;
    APIRET waitForInput(HFILE, ULONG milliseconds) override { return DosSleep(milliseconds); }
    APIRET peekInput(HFILE, const UCHAR** bytes, ULONG* count) override;
    APIRET DosFindFirst(const char*, HDIR* dir, ULONG, void* result, ULONG, ULONG* count,
                        ULONG) override;
    APIRET DosFindNext(HDIR, void*, ULONG, ULONG* count) override;
    APIRET DosFindClose(HDIR) override { return NO_ERROR; }
    ULONG msCount() override { return static_cast<ULONG>(ms_); }

private:
    void arriveNext();

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0, next_ = 0;
    std::deque<std::uint8_t> line_;
    std::vector<std::uint8_t> shown_;  // what the last peekInput showed
    int silence_ = 0;  // pauses left before anything more arrives
    std::uint64_t written_ = 0;
    std::uint64_t ms_ = 0;
    std::string findName_;
};
