// SPDX-License-Identifier: MIT
// Pseudo-terminal plumbing for tests against real ZMODEM peers.
//
// A "line" is two pseudo-terminal pairs whose master sides are joined by a
// relay thread: each end of the line is a real terminal (a pty slave) with its
// own modes, as a serial port would be. The far side (rz or sz) gets one slave
// as its standard input and output; our side opens the other slave by name,
// in-process or as a child program. The relay keeps a copy of what passed in
// each direction, for the failure report.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rig/child.h"
#include "rig/pty.h"

namespace peers {

using Pty = rig::Pty;

// Copies bytes both ways between the masters of two pairs until stopped.
// Both slaves stay open in this process for the relay's lifetime, so the
// masters never see a hang-up when a program on a slave exits.
class Relay {
public:
    Relay(int masterA, int masterB);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void stop();
    // Flips the low bit of the byte at this offset of one direction (counted
    // from the first byte the relay moved that way), once: a line hit.
    void damageAtoB(std::uint64_t offset) { damageAB_ = static_cast<std::int64_t>(offset); }
    void damageBtoA(std::uint64_t offset) { damageBA_ = static_cast<std::int64_t>(offset); }
    bool damaged() const { return damaged_; }
    // What went from A to B and from B to A so far (the first kTraceLimit
    // bytes of each direction), and the full counts.
    std::string traceAtoB() const;
    std::string traceBtoA() const;
    std::uint64_t countAtoB() const { return countAB_; }
    std::uint64_t countBtoA() const { return countBA_; }

    static constexpr size_t kTraceLimit = 1 << 20;

private:
    void run();

    int a_;
    int b_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> countAB_{0};
    std::atomic<std::uint64_t> countBA_{0};
    std::atomic<std::int64_t> damageAB_{-1};
    std::atomic<std::int64_t> damageBA_{-1};
    std::atomic<bool> damaged_{false};
    mutable std::mutex traceLock_;
    std::string traceAB_;
    std::string traceBA_;
    std::thread thread_;
};

// A line: pair A for the far side, pair B for our side, joined by a relay.
struct Line {
    Pty farEnd;
    Pty ourEnd;
    Relay* relay = nullptr;

    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line();
    bool open(std::string* error);
    void close();
};

// A child in a session of its own; its pid, or -1 with *error set.
using ChildSetup = rig::ChildSetup;
using ChildExit = rig::ChildExit;
using rig::waitChild;
inline pid_t spawn(const ChildSetup& child, std::string* error) {
    return rig::spawn(child, error).pid;
}

// A peer on the far end of a line (sz or rz, with its arguments): the line is
// its terminal and controlling terminal, it runs in cwd, its standard error
// goes to log.
ChildSetup farEndChild(const Line& line, std::vector<std::string> argv, const std::string& cwd,
                       const std::string& log);

// Kills a child's process group at a deadline unless cancelled first: bounds
// a test whose own side cannot be interrupted (the engine in-process), whose
// waits end once the far side is gone and the line is silent.
class Watchdog {
public:
    Watchdog(pid_t pid, std::chrono::steady_clock::time_point deadline);
    ~Watchdog();
    void cancel();
    bool fired() const { return fired_; }

private:
    pid_t pid_;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> fired_{false};
    std::mutex lock_;
    std::thread thread_;
};

// A fresh directory under TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const;  // creates the subdirectory
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

bool writeFile(const std::string& path, const std::string& bytes);
bool readFile(const std::string& path, std::string* bytes);
std::string readFileOr(const std::string& path, const std::string& fallback);
// The names of the entries of a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);
// Where two byte strings first differ, and a short description, for reports.
std::string describeDifference(const std::string& expected, const std::string& actual);
std::string lastLines(const std::string& text, int lines);
std::string hexTail(const std::string& bytes, size_t count);

}  // namespace peers
