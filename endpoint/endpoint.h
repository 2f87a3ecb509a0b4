// The engine's attachment to the outside world: the serial link and the file
// system, reached only through this record and the operations below.
#pragma once

#include <cstdint>
#include <cstdio>

#include "serial/comport.h"

struct ZMSession;

constexpr unsigned kSendListEntries = 40;
constexpr unsigned kSendNameSize = 80;
// A received file's temporary name: a dot, its final name, a dot and a
// random suffix.
constexpr unsigned kPartNameSize = 128;

struct ZMEndpoint {
    std::FILE* currentFile;
    ComPort* port;
    char sendNames[kSendListEntries][kSendNameSize];
    std::uint32_t sendIndex;
    // A file being received is written under a temporary name beside its
    // final one and takes the final name only once it is whole. partName is
    // empty while currentFile is not a file being received.
    char partName[kPartNameSize];
    char finalName[kSendNameSize];
    // The modification time the sender gave the file being received, in
    // seconds since 1970; 0 when it gave none that can be the file's.
    std::int64_t fileDate;
};

// Link adapter.
void attachPort(ZMEndpoint* endpoint, ComPort* port);
void linkReadTimed(ZMSession* session, ZMEndpoint* endpoint, void* buffer, ULONG length,
                   ULONG* count);
// As linkReadTimed, but waiting about half a second.
void linkReadBrief(ZMSession* session, ZMEndpoint* endpoint, void* buffer, ULONG length,
                   ULONG* count);
void linkReadNow(ZMSession* session, ZMEndpoint* endpoint, void* buffer, ULONG length,
                 ULONG* count);
// The received bytes waiting, shown without taking them (see comPeek).
ULONG linkPeek(ZMSession* session, ZMEndpoint* endpoint, const unsigned char** bytes);
void linkPurge(ZMSession* session, ZMEndpoint* endpoint);
ULONG linkWrite(ZMSession* session, ZMEndpoint* endpoint, const void* bytes, ULONG length);
// Milliseconds from an arbitrary start, for the progress a person watches.
ULONG linkMsCount(ZMSession* session, ZMEndpoint* endpoint);

// File adapter.
void fileCreate(ZMSession* session, ZMEndpoint* endpoint, const char* name,
                const char* information, std::uint32_t* position, std::uint32_t* skip);
// A write that fails latches "ZMD011 Could not save %s: %s\n" and drops the
// file.
void fileWriteBlock(ZMSession* session, ZMEndpoint* endpoint, const void* bytes, ULONG length);
// Ends a file received whole: flushed, closed and renamed to its final name,
// replacing a file of that name. A failure on the way latches ZMD011.
void fileClose(ZMSession* session, ZMEndpoint* endpoint);
// Closes the current file without a word: the sender lets go of the file it
// sent when its batch ends. A file being received that was not closed with
// fileClose is not whole: it is removed, and a file of its name stays as it
// was.
void fileRelease(ZMSession* session, ZMEndpoint* endpoint);
// A file of 4 GiB or more is not opened: its length cannot be announced.
int fileOpenNext(ZMSession* session, ZMEndpoint* endpoint, char* name, std::uint32_t* size);
void fileSeek(ZMSession* session, ZMEndpoint* endpoint, std::uint32_t offset);
int fileReadBlock(ZMSession* session, ZMEndpoint* endpoint, void* buffer, ULONG length,
                  std::uint32_t* count);

// Send list.
void buildSendList(ZMEndpoint* endpoint, const char* pattern);
int addToSendList(const char* fullName, void* endpoint);
int forEachMatch(const char* pattern, int (*callback)(const char* fullName, void* context),
                 void* context);
