// SPDX-License-Identifier: MIT
// The store of received files: each file is written under a hidden name
// beside its final one and takes the final name only once it is whole. It
// knows nothing of the protocol that brings the files; any transfer engine
// offers it names, lengths and dates, and hands it the bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

// A final name, NUL included: at most 79 characters.
constexpr unsigned kStoreNameSize = 80;
// A received file's hidden name beside its final one: a dot, the final name
// (less than kStoreNameSize), ".zarno-" and a random suffix or "part-", the
// announced length and date in decimal.
constexpr unsigned kPartNameSize = 160;
// The stream buffer of the file being received or sent: a write or read of
// the disk per 64 KiB, not per 4 KiB.
constexpr unsigned kFileBufferSize = 64 * 1024;
// At most this many names received whole are remembered in a batch.
constexpr std::size_t kTakenNamesMax = 10000;

// The directory received files land in: the current directory unless this
// is called, once, at start. `path` must name a directory that exists and
// that this process may write in; false, with the reason in words (and the
// directory unchanged), when it does not (`reason` may be nullptr). A
// `path` of nullptr goes back to the current directory.
bool useReceivingDirectory(const char* path, std::string* reason);
// Its descriptor, for the *at calls; AT_FDCWD for the current directory.
int receivingDirectory();

// The part of an offered name after its last backslash, slash or colon: the
// name a received file is made under.
const char* fileLocalName(const char* name);

// Why an offered name makes no file here, whatever stands under it: too
// long (as the engine that read it found), empty, holding a C0 control or
// DEL, or with a local name that begins with a dot. The console's line (its
// %s, where it has one, is the name) and the summary's words; false when the
// name may make a file.
struct NameRefusal {
    const char* line;
    const char* reason;
};
bool offeredNameRefused(const char* name, bool tooLong, NameRefusal* why);

// Creates a new file beside `name` in directory `dir` (AT_FDCWD: the current
// one) under a temporary hidden name, given back in `hidden`: exclusively,
// following no link, for its owner alone, and held (flock), so that no run
// receiving that name takes it for a leftover. The descriptor, or -1 with
// errno.
int createTemporaryBeside(int dir, const char* name, char (&hidden)[kPartNameSize]);
// The mode this run's umask gives an ordinary new file.
mode_t ordinaryFileMode();

// What an offer announces of its file. A length or date it does not give
// is 0 (hasLength says which 0 is a length).
struct StoreOffer {
    bool hasLength = false;
    long long length = 0;
    long long date = 0;  // seconds since 1970; 0: none
};

// Whether an offer may take up what an earlier call left of its file. Only
// an engine that proves a partial before it uses it may say Allowed.
enum class Resume { Allowed, No };

class FileStore {
public:
    // ------------------------------------------------------------ names
    // Whether no file can be received as `local`: it is empty, "." or "..",
    // holds a slash, or names something here that is no regular file (a
    // symbolic link, a directory, a pipe), which is left alone.
    bool refuses(const char* local) const;
    // Whether a file of this name was received whole in this batch.
    bool taken(const char* local) const { return takenNames_.count(local) != 0; }
    // A batch begins: the names received whole before are forgotten.
    void beginBatch() { takenNames_.clear(); }
    // What stands here as `local`, without following a link: false when
    // nothing does; *regular says whether it is a regular file, and *st
    // (when given) is its status.
    bool standing(const char* local, bool* regular, struct stat* st = nullptr) const;

    // The operator lets a sender append to a file that stands here; without
    // that, no far side can grow a local file.
    void allowAppend(bool allowed) { appendAllowed_ = allowed; }
    bool appendAllowed() const { return appendAllowed_; }

    // ---------------------------------------------------- the file received
    // Creates the file for an offer of `local`, dropping (as drop does) any
    // file still being received. An offer that announces its length and a
    // date is written into its partial file: with Resume::Allowed, *held is
    // what that partial holds already, to be appended to once the sender
    // agrees (0: nothing, or nothing of use); with Resume::No it starts from
    // 0 whatever stands. Other hidden files of the name that no live run
    // holds (leftovers) are removed. False, with nothing open, when the file
    // is refused or cannot be made.
    bool create(const char* local, const StoreOffer& offer, Resume resume, std::uint32_t* held);
    // The file being received is to be appended, once whole, to the file of
    // its final name rather than replace it.
    void appendWhenWhole();
    // A file is being received.
    bool receiving() const { return file_ != nullptr; }
    // Writes the next bytes. A write that fails latches
    // "ZMD011 Could not save %s: %s\n" and drops the file: false.
    bool write(const void* bytes, std::size_t length);
    // Ends a file received whole: flushed, given the offer's date, and
    // renamed to its final name (replacing a file of that name) or appended
    // to it. A failure on the way latches ZMD011 and drops the file: false.
    bool finish();
    // Lets go of a file that did not arrive whole: it is removed, or, a
    // partial holding some of the file and less than all of it, kept for a
    // later offer; a file of its final name stays as it was.
    void drop();
    // Whether drop would keep what has arrived now.
    bool keepsWhatArrived();
    // Reads up to `length` bytes of the file being received from `at`,
    // without moving its position; false when none could be read.
    bool readAt(std::uint32_t at, void* buffer, std::size_t length, std::uint32_t* count);
    // Keeps only the first `length` bytes (0: none) and writes on from
    // there. A failure latches ZMD011 and drops the file: false.
    bool keepFirst(std::uint32_t length);

    // What the file being received is, for tests and messages.
    std::FILE* file() const { return file_; }
    const char* finalName() const { return finalName_; }
    const char* hiddenName() const { return partName_; }
    bool unnamed() const { return unnamed_; }

private:
    std::FILE* openPart(const char* local, const StoreOffer& offer, Resume resume,
                        std::uint32_t* held);
    int createTemporary(const char* local);
    int openPartial(bool exists, std::uint32_t* length);
    int nameWhole(int fd);
    void discardPart();
    void saveFailed(int error);
    bool worthKeeping(long held) const;
    bool takePartialName();
    void keepPartial();
    void remember();
    bool appendToFinal();

    std::FILE* file_ = nullptr;
    // The file's hidden name; empty while no file is received.
    char partName_[kPartNameSize] = {};
    char finalName_[kStoreNameSize] = {};
    // While partName_ is the partial file of an offer: the length the offer
    // announced (else 0). What the partial holds, if less, is kept when the
    // file is cut short, for the next offer of the same file.
    std::uint32_t partialLength_ = 0;
    // While the file has no name in the directory yet: it takes its final
    // name (or, cut short, partName_) only by a link once it is whole (or
    // kept). partName_ is then the name it would be kept under.
    bool unnamed_ = false;
    // The modification time the sender gave the file, in seconds since
    // 1970; 0 when it gave none that can be the file's.
    std::int64_t fileDate_ = 0;
    bool appendAllowed_ = false;
    bool appending_ = false;
    // The final names of the files received whole in this batch, so that a
    // second file of one name does not replace the first unseen.
    std::set<std::string> takenNames_;
    // Given to file_, which is closed before it is given to another.
    char fileBuffer_[kFileBufferSize];
};
