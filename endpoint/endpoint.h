// SPDX-License-Identifier: MIT
// The engine's attachment to the outside world: the serial link and the file
// system, reached only through this record and the operations below.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "serial/comport.h"

struct ZMSession;

constexpr unsigned kSendListEntries = 40;
constexpr unsigned kSendNameSize = 80;
// A received file's hidden name beside its final one: a dot, the final name
// (less than kSendNameSize), ".zarno-" and a random suffix or "part-", the
// announced length and date in decimal.
constexpr unsigned kPartNameSize = 160;
// The stream buffer of the file being received or sent: a write or read of
// the disk per 64 KiB, not per 4 KiB.
constexpr unsigned kFileBufferSize = 64 * 1024;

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
    // While partName is the partial file of an offer: the length the offer
    // announced (else 0). What the partial holds, if less, is kept when the
    // file is cut short, for the next offer of the same file.
    std::uint32_t partialLength;
    // While the file being received has no name in the directory yet: it
    // takes its final name (or, cut short, partName) only by a link once it
    // is whole (or kept). partName is then the name it would be kept under.
    bool unnamed;
    // The modification time the sender gave the file being received, in
    // seconds since 1970; 0 when it gave none that can be the file's.
    std::int64_t fileDate;
    // Given to currentFile, which is closed before it is given to another.
    char fileBuffer[kFileBufferSize];
    // The operator lets a sender append to a file that stands here (the
    // sender's ZMAPND); without that, no far side can grow a local file.
    bool appendAllowed;
    // While the file being received is to be appended to the file of its
    // final name rather than replace it.
    bool appending;
    // The final names of the files received whole in this batch, so that a
    // second file of one name does not replace the first unseen. At most
    // kTakenNamesMax are kept.
    std::set<std::string> takenNames;
};

constexpr std::size_t kTakenNamesMax = 10000;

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
// Waits up to this many milliseconds for received bytes, taking none; the
// count waiting (0: none came).
ULONG linkAwaitInput(ZMSession* session, ZMEndpoint* endpoint, ULONG milliseconds);
ULONG linkWrite(ZMSession* session, ZMEndpoint* endpoint, const void* bytes, ULONG length);
// A pause in what we send, of this many milliseconds.
void linkPause(ZMSession* session, ZMEndpoint* endpoint, ULONG milliseconds);
// A break of this many milliseconds on the line, or a pause as long where
// the line cannot send one (see comSendBreak).
void linkBreak(ZMSession* session, ZMEndpoint* endpoint, ULONG milliseconds);
// Milliseconds from an arbitrary start, for the progress a person watches.
ULONG linkMsCount(ZMSession* session, ZMEndpoint* endpoint);

// File adapter.
// The part of an offered name after its last backslash, slash or colon: the
// name a received file is made under, in the current directory.
const char* fileLocalName(const char* name);
// Creates the file for an offer. An offer that announces its length and
// date is written into its partial file; the position given back is what
// that file held already (0: nothing, or nothing of use), to be appended to
// once the sender agrees. What a file cut short received stays in its
// partial; other hidden files of the name (leftovers) that no live run holds
// are removed.
void fileCreate(ZMSession* session, ZMEndpoint* endpoint, const char* name,
                const char* information, std::uint32_t* position, std::uint32_t* skip);
// Decides an offer by the sender's management option `zf1` against the
// file that stands here under the name the offer would be received as, and
// against the files received whole in this call. Looks only: nothing is
// created, printed or changed.
ManageVerdict fileManage(ZMSession* session, ZMEndpoint* endpoint, const char* name,
                         const char* information, unsigned zf1);
// A batch of files to receive begins: the names received whole before are
// forgotten (see fileManage).
void fileBeginBatch(ZMSession* session, ZMEndpoint* endpoint);
// The file being received (just created) is to be appended, once whole, to
// the file of its final name; see fileManage.
void fileAppendWhenWhole(ZMSession* session, ZMEndpoint* endpoint);
// A write that fails latches "ZMD011 Could not save %s: %s\n" and drops the
// file.
void fileWriteBlock(ZMSession* session, ZMEndpoint* endpoint, const void* bytes, ULONG length);
// Ends a file received whole: flushed, closed and renamed to its final name,
// replacing a file of that name. A failure on the way latches ZMD011.
void fileClose(ZMSession* session, ZMEndpoint* endpoint);
// Closes the current file without a word: the sender lets go of the file it
// sent when its batch ends. A file being received that was not closed with
// fileClose is not whole: it is removed (or, a partial file, kept with what
// it holds; see fileCreate), and a file of its name stays as it was.
void fileRelease(ZMSession* session, ZMEndpoint* endpoint);
// 1 when what the file being received holds would be kept (in its partial
// file) if it were cut short now, else 0.
int fileKeepsWhatArrived(ZMSession* session, ZMEndpoint* endpoint);
// Reads up to `length` bytes of the file being received from position `at`,
// without moving its position; stores how many. Returns 0 when none could be
// read (no such file, its end, an error).
int fileReadAt(ZMSession* session, ZMEndpoint* endpoint, std::uint32_t at, void* buffer,
               ULONG length, std::uint32_t* count);
// Keeps only the first `length` bytes of the file being received (0: none,
// to take it from the start) and sets the position there. A failure latches
// ZMD011.
void fileKeepFirst(ZMSession* session, ZMEndpoint* endpoint, std::uint32_t length,
                   std::uint32_t* position);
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
