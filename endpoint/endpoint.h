// SPDX-License-Identifier: MIT
// The engine's attachment to the outside world: the serial link and the file
// system, reached only through this record and the operations below.
#pragma once

#include <cstdint>
#include <cstdio>

#include "endpoint/store.h"
#include "serial/comport.h"

struct ZMSession;

constexpr unsigned kSendListEntries = 40;
constexpr unsigned kSendNameSize = 80;

struct ZMEndpoint {
    // The file being sent.
    std::FILE* currentFile;
    ComPort* port;
    char sendNames[kSendListEntries][kSendNameSize];
    std::uint32_t sendIndex;
    // Given to currentFile, which is closed before it is given to another.
    char fileBuffer[kFileBufferSize];
    // Where received files go.
    FileStore store;
};

// The sender's management option, ZF1 of its ZFILE header: what to do where
// a file of the offered name stands here already. The low five bits choose;
// kManageSkipNoLocal may be added.
constexpr unsigned kManageMask = 0x1F;
constexpr unsigned ZMNEWL = 1;  // only if newer or longer than ours
constexpr unsigned ZMCRC = 2;   // only if its CRC or length differ from ours
constexpr unsigned ZMAPND = 3;  // append to ours
constexpr unsigned ZMCLOB = 4;  // replace ours
constexpr unsigned ZMNEW = 5;   // only if newer than ours
constexpr unsigned ZMDIFF = 6;  // only if its length or date differ from ours
constexpr unsigned ZMPROT = 7;  // never replace ours
constexpr unsigned ZMCHNG = 8;  // under another name where ours stands
constexpr unsigned kManageSkipNoLocal = 0x80;  // only where ours stands

enum class Manage { Receive, Append, Skip };
struct ManageVerdict {
    Manage action;
    const char* reason;  // for a skip: a few words for the person, else nullptr
};

// Link adapter.
void attachPort(ZMEndpoint* endpoint, ComPort* port);
void linkReadTimed(ZMEndpoint* endpoint, void* buffer, ULONG length,
                   ULONG* count);
// As linkReadTimed, but waiting about half a second.
void linkReadBrief(ZMEndpoint* endpoint, void* buffer, ULONG length,
                   ULONG* count);
void linkReadNow(ZMEndpoint* endpoint, void* buffer, ULONG length,
                 ULONG* count);
// The received bytes waiting, shown without taking them (see comPeek).
ULONG linkPeek(ZMEndpoint* endpoint, const unsigned char** bytes);
void linkPurge(ZMEndpoint* endpoint);
// Waits up to this many milliseconds for received bytes, taking none; the
// count waiting (0: none came).
ULONG linkAwaitInput(ZMEndpoint* endpoint, ULONG milliseconds);
ULONG linkWrite(ZMEndpoint* endpoint, const void* bytes, ULONG length);
// A pause in what we send, of this many milliseconds.
void linkPause(ZMEndpoint* endpoint, ULONG milliseconds);
// A break of this many milliseconds on the line, or a pause as long where
// the line cannot send one (see comSendBreak).
void linkBreak(ZMEndpoint* endpoint, ULONG milliseconds);
// Milliseconds from an arbitrary start, for the progress a person watches.
ULONG linkMsCount(ZMEndpoint* endpoint);

// File adapter: the receiver's files go to the endpoint's store (see
// endpoint/store.h), the sender's come from the send list.
// Creates the file for an offer. An offer that announces its length and
// date is written into its partial file; the position given back is what
// that file held already (0: nothing, or nothing of use), to be appended to
// once the sender agrees. What a file cut short received stays in its
// partial; other hidden files of the name (leftovers) that no live run holds
// are removed.
void fileCreate(ZMEndpoint* endpoint, const char* name,
                const char* information, std::uint32_t* position, std::uint32_t* skip);
// Decides an offer by the sender's management option `zf1` against the
// file that stands here under the name the offer would be received as, and
// against the files received whole in this call. Looks only: nothing is
// created, printed or changed.
ManageVerdict fileManage(ZMEndpoint* endpoint, const char* name,
                         const char* information, unsigned zf1);
// A batch of files to receive begins: the names received whole before are
// forgotten (see fileManage).
void fileBeginBatch(ZMEndpoint* endpoint);
// The file being received (just created) is to be appended, once whole, to
// the file of its final name; see fileManage.
void fileAppendWhenWhole(ZMEndpoint* endpoint);
// A write that fails latches "ZMD011 Could not save %s: %s\n" and drops the
// file.
void fileWriteBlock(ZMEndpoint* endpoint, const void* bytes, ULONG length);
// Ends a file received whole: flushed, closed and renamed to its final name,
// replacing a file of that name. A failure on the way latches ZMD011.
void fileClose(ZMEndpoint* endpoint);
// Closes the current file without a word: the sender lets go of the file it
// sent when its batch ends. A file being received that was not closed with
// fileClose is not whole: it is removed (or, a partial file, kept with what
// it holds; see fileCreate), and a file of its name stays as it was.
void fileRelease(ZMEndpoint* endpoint);
// 1 when what the file being received holds would be kept (in its partial
// file) if it were cut short now, else 0.
int fileKeepsWhatArrived(ZMEndpoint* endpoint);
// Reads up to `length` bytes of the file being received from position `at`,
// without moving its position; stores how many. Returns 0 when none could be
// read (no such file, its end, an error).
int fileReadAt(ZMEndpoint* endpoint, std::uint32_t at, void* buffer,
               ULONG length, std::uint32_t* count);
// Keeps only the first `length` bytes of the file being received (0: none,
// to take it from the start) and sets the position there. A failure latches
// ZMD011.
void fileKeepFirst(ZMEndpoint* endpoint, std::uint32_t length,
                   std::uint32_t* position);
// Lets go of the file being sent, if any.
void closeSentFile(ZMEndpoint* endpoint);
// A file of 4 GiB or more is not opened: its length cannot be announced.
int fileOpenNext(ZMEndpoint* endpoint, char* name, std::uint32_t* size);
void fileSeek(ZMEndpoint* endpoint, std::uint32_t offset);
int fileReadBlock(ZMEndpoint* endpoint, void* buffer, ULONG length,
                  std::uint32_t* count);

// Send list.
void buildSendList(ZMEndpoint* endpoint, const char* pattern);
int addToSendList(const char* fullName, void* endpoint);
int forEachMatch(const char* pattern, int (*callback)(const char* fullName, void* context),
                 void* context);
