// SPDX-License-Identifier: MIT
// The scripted platform: records every service call with its packets, plays
// back scripted return codes and received bytes, and keeps a fake clock so
// that DosSleep returns at once and every pause can be read back.
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/platform_scope.h"

struct ScriptedCall {
    std::string service;             // "DosOpen", "DosDevIOCtl", "DosRead", ...
    std::string name;                // DosOpen: device name; DosFindFirst: pattern
    HFILE handle = 0;
    ULONG category = 0, function = 0;
    std::vector<std::uint8_t> parm;  // DosDevIOCtl parameter packet; DosWrite: the bytes
    ULONG dataLen = 0;               // DosDevIOCtl data length; DosRead: length asked
    bool parmNull = false, dataNull = false;
    ULONG milliseconds = 0;          // DosSleep, waitForInput: the time asked
    APIRET rc = 0;
};

class ScriptedPlatform : public Platform {
public:
    // --- scripting ---
    // The next calls of a service return these codes (then 0 again). For
    // DosDevIOCtl the key may name a function: "DosDevIOCtl:0x68".
    void failNext(const std::string& service, APIRET rc, int times = 1);
    // Bytes that arrive on the line once the fake clock reaches atMs.
    void arrive(const std::vector<std::uint8_t>& bytes, std::uint64_t atMs = 0);
    void arrive(const std::string& bytes, std::uint64_t atMs = 0);
    // The next DosWrite accepts at most this many bytes (reports rc 0).
    void shortWrite(ULONG accepted) { shortWrites_.push_back(accepted); }
    // Called after every DosWrite with its bytes (a scripted peer may answer).
    std::function<void(const std::vector<std::uint8_t>&)> onWrite;
    // Names that DosFindFirst/Next deliver, in order, with their sizes.
    std::vector<std::pair<std::string, ULONG>> files;

    // --- what happened ---
    std::vector<ScriptedCall> calls;
    std::vector<std::uint8_t> written;              // every byte written, in order
    std::vector<std::vector<std::uint8_t>> writes;  // one entry per DosWrite
    // Every pause, in ms as it lasted on the fake clock: each DosSleep, and
    // each waitForInput, which ends when a byte arrives.
    std::vector<ULONG> sleeps;
    std::uint64_t now = 0;                          // fake clock, ms
    std::size_t waiting() const;                    // bytes arrived and not yet read
    std::vector<const ScriptedCall*> callsOf(const std::string& service) const;
    unsigned long totalSleptMs() const;

    // --- the services ---
    APIRET DosOpen(const char* name, HFILE* handle, ULONG* action, ULONG size, ULONG attribute,
                   ULONG openFlags, ULONG openMode, void* eaop) override;
    APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmLen,
                       ULONG* parmLenInOut, void* data, ULONG dataLen,
                       ULONG* dataLenInOut) override;
    APIRET DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual) override;
    APIRET DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual) override;
    APIRET DosClose(HFILE handle) override;
    APIRET DosSleep(ULONG milliseconds) override;
    APIRET waitForInput(HFILE handle, ULONG milliseconds) override;
    APIRET peekInput(HFILE handle, const UCHAR** bytes, ULONG* count) override;
    APIRET DosFindFirst(const char* pattern, HDIR* dir, ULONG attribute, void* result,
                        ULONG resultLen, ULONG* count, ULONG level) override;
    APIRET DosFindNext(HDIR dir, void* result, ULONG resultLen, ULONG* count) override;
    APIRET DosFindClose(HDIR dir) override;
    // Over IP: the names looked up, in order, with failNext("lookUpNetworkName")
    // for one that does not resolve. Not recorded as a call: nothing is opened.
    std::vector<std::string> lookedUp;
    APIRET lookUpNetworkName(const char* name) override {
        lookedUp.push_back(name);
        return scripted("lookUpNetworkName");
    }
    // The far side closes the line once the fake clock reaches this (never,
    // unless set); not recorded as a call.
    std::uint64_t farSideGoneAtMs = UINT64_MAX;
    APIRET lineEnd(HFILE) override { return now >= farSideGoneAtMs ? ENOTCONN : NO_ERROR; }
    // The fake clock; not recorded as a call, since it touches no line or file.
    ULONG msCount() override { return static_cast<ULONG>(now); }

    static constexpr HFILE kHandle = 7;
    static constexpr HDIR kDir = 3;

private:
    APIRET scripted(const std::string& key);
    std::map<std::string, std::deque<APIRET>> rcs_;
    std::deque<std::pair<std::uint64_t, std::uint8_t>> incoming_;
    std::deque<ULONG> shortWrites_;
    std::vector<std::uint8_t> shown_;  // what the last peekInput showed
    std::size_t nextFile_ = 0;
    bool firstOfSearch_ = false;
};

// Installs a fresh scripted platform for one test, captures the console and
// clears the error latch; undoes all of it afterwards.
class ScriptedScope {
public:
    ScriptedScope();
    ~ScriptedScope();
    ScriptedPlatform platform;
    std::string console;
    std::string errors;  // the failures in words, standard error's lines

private:
    PlatformScope installed_{platform};
};
