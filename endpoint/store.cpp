#include "endpoint/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/hidden.h"

namespace {

int directory = AT_FDCWD;

}  // namespace

bool useReceivingDirectory(const char* path, std::string* reason) {
    if (!path) {
        if (directory != AT_FDCWD) ::close(directory);
        directory = AT_FDCWD;
        return true;
    }
    std::string ignored;
    if (!reason) reason = &ignored;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st{};
        if (error == ENOTDIR || (::stat(path, &st) == 0 && !S_ISDIR(st.st_mode)))
            *reason = "it is not a directory";
        else
            *reason = std::strerror(error);
        return false;
    }
    // Files are made, linked and renamed in it, and their names read.
    if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        *reason = std::string("it cannot be written: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (directory != AT_FDCWD) ::close(directory);
    directory = fd;
    return true;
}

int receivingDirectory() { return directory; }

const char* fileLocalName(const char* name) {
    const char* part = name;
    for (const char* p = name; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') part = p + 1;
    }
    return part;
}

namespace {

// A C0 control or DEL. The C1 bytes may belong to a name in an 8-bit
// character set; they are only shown escaped.
bool holdsControl(const char* name) {
    for (const char* p = name; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

// A name that begins with a dot is no FidoNet name; it would make a hidden
// file (a dotfile of the user's, or a partial file of ours for a later call
// to take up). A file named with a line feed or an escape sequence would act
// on every terminal that lists the directory later.
bool offeredNameRefused(const char* name, bool tooLong, NameRefusal* why) {
    if (tooLong) {
        *why = {"file name too long, skipping %s\n", "name too long"};
    } else if (name[0] == '\0') {
        // Nothing to name a file with; the files after it may be good.
        *why = {"empty file name, skipping\n", "no name"};
    } else if (holdsControl(name)) {
        *why = {"file name holds control characters, skipping %s\n",
                "control characters in the name"};
    } else if (fileLocalName(name)[0] == '.') {
        *why = {"file name begins with a dot, skipping %s\n", "name begins with a dot"};
    } else {
        return false;
    }
    return true;
}

namespace {

// A random suffix for a temporary name; exclusive creation, not the suffix,
// is what keeps it from meeting another file.
void randomSuffix(char* out, unsigned length) {
    static std::mt19937 generator{std::random_device{}()};
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<unsigned> pick(0, sizeof kLetters - 2);
    for (unsigned i = 0; i < length; ++i) out[i] = kLetters[pick(generator)];
    out[length] = '\0';
}

enum class Hold { Held, Busy, Gone };

// Takes the lock on an open file and makes sure that `name` in `dir` still
// names it. A run holds the lock on its temporary or partial file for as
// long as it writes it, and a run that removes or takes up such a file takes
// the lock first: so no run ever touches a file that another live run is
// writing. A run killed outright (SIGKILL) lets go of its lock as it dies.
Hold holdAsNamed(int dir, int fd, const char* name) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Hold::Busy;
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0 || ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return Hold::Gone;
    return Hold::Held;
}

// Removes what earlier runs left of a file of this name: temporary files of
// runs killed outright, and partial files of other offers (the far side's
// file has changed since). `keep` (the partial of this offer) stays, and so
// does anything that is not a regular file: it was not made by this program.
struct Leftovers {
    bool partialHeld;  // a live run holds a partial of this name
    bool keepFound;    // `keep` stands in the directory
};
Leftovers removeLeftovers(int dir, const char* local, const char* keep) {
    std::vector<std::pair<std::string, Hidden>> found;
    for (const std::string& name : hiddenNamesIn(dir)) {
        const Hidden kind = hiddenOf(name.c_str(), local);
        if (kind != Hidden::None) found.emplace_back(name, kind);
    }
    Leftovers left{false, false};
    for (const auto& [name, kind] : found) {
        const bool partial = kind == Hidden::Partial;
        left.keepFound |= name == keep;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (name == keep) {
                left.partialHeld |= ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            } else {
                const Hold hold = holdAsNamed(dir, fd, name.c_str());
                if (hold == Hold::Held) ::unlinkat(dir, name.c_str(), 0);
                left.partialHeld |= partial && hold == Hold::Busy;
            }
        }
        ::close(fd);
    }
    return left;
}

// A file being received is for its owner alone until it is whole (a partial
// may wait for a later run, under another umask); it then takes the mode
// that this run's umask gives an ordinary file.
constexpr mode_t kPartMode = 0600;

// A fresh temporary name for `local`.
void temporaryName(char (&name)[kPartNameSize], const char* local) {
    char suffix[kSuffixLength + 1];
    randomSuffix(suffix, kSuffixLength);
    std::snprintf(name, sizeof name, ".%s%s%s", local, kHiddenMark, suffix);
}

constexpr int kTemporaryTries = 100;

// A file being received that nothing of would reach the disk before its
// end (it fits the stream buffer) is made without a name: a run killed
// outright leaves nothing of it behind, and it costs the directory one new
// entry (its final name) where a named file costs three (its own, then the
// rename's two). Where the kernel does not link a file by its descriptor
// alone, it is linked through its entry in /proc/self/fd.
bool canLinkUnnamed() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

// Creates a file without a name in `dir`, held, or -1 where the file system
// or the kernel cannot make one.
int createUnnamed(int dir) {
    if (!canLinkUnnamed()) return -1;
    const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kPartMode);
    if (fd < 0) return -1;
    // Nobody else can reach it yet; held, the names it takes later are ours
    // from the moment they appear.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives the file of `fd` (without a name) the name `name` in `dir`, which
// must not stand yet. 0 or the error. The descriptor itself names the file
// where the kernel lets this process do so, which spares the walk through
// /proc; a kernel that does not says ENOENT (or EPERM), and /proc is used
// from then on.
int linkUnnamed(int dir, int fd, const char* name) {
    static bool byDescriptor = true;
    if (byDescriptor) {
        if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return errno;
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW) != 0) return errno;
    byDescriptor = false;
    return 0;
}

// How far ahead of our clock a sender's date may be: its clock may be set a
// little differently, but a date years ahead is not the file's.
constexpr long long kDateAheadLimit = 24 * 60 * 60;

// The date an offer gives the file, when it can be the file's.
std::int64_t plausibleDate(const StoreOffer& offer) {
    if (offer.date <= 0) return 0;
    if (offer.date > static_cast<long long>(std::time(nullptr)) + kDateAheadLimit) return 0;
    return offer.date;
}

// Gives a whole file the sender's date. Its last bytes go out first: a
// write after the date would set the time of arrival again.
void stampDate(std::FILE* f, std::int64_t date) {
    if (date <= 0 || std::fflush(f) != 0) return;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(date), 0}};
    futimens(fileno(f), times);
}

}  // namespace

int createTemporaryBeside(int dir, const char* name, char (&hidden)[kPartNameSize]) {
    for (int i = 0; i < kTemporaryTries; ++i) {
        temporaryName(hidden, name);
        const int fd =
            ::openat(dir, hidden, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPartMode);
        if (fd < 0 && errno != EEXIST) break;
        if (fd < 0) continue;
        // Between its creation and the lock, another run may have taken the
        // new file for a leftover: then it is gone, and another name is tried.
        if (holdAsNamed(dir, fd, hidden) == Hold::Held) return fd;
        ::close(fd);
        errno = EEXIST;
    }
    hidden[0] = '\0';
    return -1;
}

mode_t ordinaryFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool FileStore::standing(const char* local, bool* regular, struct stat* st) const {
    struct stat own{};
    struct stat* s = st ? st : &own;
    if (::fstatat(receivingDirectory(), local, s, AT_SYMLINK_NOFOLLOW) != 0) return false;
    *regular = S_ISREG(s->st_mode);
    return true;
}

bool FileStore::refuses(const char* local) const {
    if (local[0] == '\0' || std::strcmp(local, ".") == 0 || std::strcmp(local, "..") == 0 ||
        std::strchr(local, '/') != nullptr)
        return true;
    bool regular = false;
    return standing(local, &regular) && !regular;
}

// Creates a temporary file for `local`, held; its name goes to partName_.
int FileStore::createTemporary(const char* local) {
    return createTemporaryBeside(receivingDirectory(), local, partName_);
}

// Opens the partial file named in partName_, or creates it exclusively,
// held; stores its length. `exists`: the directory showed the name. -1 when
// it is held by a live run or is not a regular file of ours: a symbolic link
// is not followed, and a file with a second name or another owner, or one
// that group or others may write (so someone else may have changed it), is
// not written into.
int FileStore::openPartial(bool exists, std::uint32_t* length) {
    constexpr int kTries = 10;
    const int dir = receivingDirectory();
    const char* name = partName_;
    for (int i = 0; i < kTries; ++i) {
        int fd = exists ? ::openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
        if (fd < 0 && exists && errno != ENOENT) return -1;
        const bool made = fd < 0;
        if (made)
            fd = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPartMode);
        if (fd < 0 && errno == EEXIST) {
            exists = true;
            continue;
        }
        if (fd < 0) return -1;
        // A file this open created is ours, regular and empty; one that
        // stood there is proved ours first.
        struct stat st{};
        const bool trusted = made || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                                      st.st_nlink == 1 && st.st_uid == ::geteuid() &&
                                      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
        const Hold hold = trusted ? holdAsNamed(dir, fd, name) : Hold::Busy;
        if (hold == Hold::Held && st.st_size <= 0xFFFFFFFF) {
            *length = static_cast<std::uint32_t>(st.st_size);
            return fd;
        }
        ::close(fd);
        if (hold != Hold::Gone) return -1;
    }
    return -1;
}

// Gives the whole file of `fd` (without a name) its final name. Where a file
// of that name stands (the one it replaces, or one made since the offer) it
// is replaced as a named file replaces it: linked under a temporary name,
// held, and renamed into place. 0 or the error.
int FileStore::nameWhole(int fd) {
    const int dir = receivingDirectory();
    int error = linkUnnamed(dir, fd, finalName_);
    if (error != EEXIST) return error;
    for (int i = 0; i < kTemporaryTries; ++i) {
        char temporary[kPartNameSize];
        temporaryName(temporary, finalName_);
        error = linkUnnamed(dir, fd, temporary);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        if (::renameat(dir, temporary, dir, finalName_) == 0) return 0;
        error = errno;
        ::unlinkat(dir, temporary, 0);
        return error;
    }
    return EEXIST;
}

// Creates the file for a file to be received as `local`, and names it and
// the final name. Whatever stands under the name and is not a regular file
// is left alone: the file is refused.
//
// An offer that announces its length and a date (not 0: a sender without
// one says 0) is received into its partial file: *held is what that file
// holds already, to be taken up when it is shorter than the announced length
// and resuming is allowed (else it is emptied). Any other offer, and one
// whose partial another live run holds, gets a temporary file.
std::FILE* FileStore::openPart(const char* local, const StoreOffer& offer, Resume resume,
                               std::uint32_t* held) {
    *held = 0;
    partialLength_ = 0;
    unnamed_ = false;
    if (refuses(local)) return nullptr;
    const int dir = receivingDirectory();
    const bool resumable = offer.hasLength && offer.length > 0 && offer.length <= 0xFFFFFFFF &&
                           offer.date > 0;
    char partial[kPartNameSize] = "";
    if (resumable)
        std::snprintf(partial, sizeof partial, ".%s%s%s%lld-%lld", local, kHiddenMark,
                      kPartialMark, offer.length, offer.date);
    int fd = -1;
    const Leftovers left = removeLeftovers(dir, local, partial);
    if (!left.partialHeld && resumable) {
        std::snprintf(partName_, sizeof partName_, "%s", partial);
        // With no partial to take up, a file that fits the buffer needs no
        // name until it is whole or kept.
        if (!left.keepFound && offer.length <= kFileBufferSize) {
            fd = createUnnamed(dir);
            unnamed_ = fd >= 0;
            if (fd >= 0) partialLength_ = static_cast<std::uint32_t>(offer.length);
        }
        std::uint32_t length = 0;
        if (fd < 0) fd = openPartial(left.keepFound, &length);
        if (fd >= 0 && !unnamed_) {
            partialLength_ = static_cast<std::uint32_t>(offer.length);
            // A partial as long as the file or longer is not this file's;
            // nor is any partial one that may not be taken up.
            const bool usable = length < offer.length && resume == Resume::Allowed;
            if (length > 0 && !usable && ::ftruncate(fd, 0) != 0) {
                ::close(fd);
                ::unlinkat(dir, partName_, 0);
                fd = -1;
            } else {
                *held = usable ? length : 0;
            }
        }
    }
    if (fd < 0) {
        partialLength_ = 0;
        fd = createTemporary(local);
    }
    std::FILE* f = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
    if (f) std::setvbuf(f, fileBuffer_, _IOFBF, sizeof fileBuffer_);
    // A file just opened stands at its start.
    if (f && *held > 0 && std::fseek(f, *held, SEEK_SET) != 0) {
        std::fclose(f);
        f = nullptr;
        fd = -1;
        if (!unnamed_) ::unlinkat(dir, partName_, 0);
    }
    if (!f) {
        if (fd >= 0) {
            ::close(fd);
            if (!unnamed_) ::unlinkat(dir, partName_, 0);
        }
        partName_[0] = '\0';
        partialLength_ = 0;
        unnamed_ = false;
        *held = 0;
        return nullptr;
    }
    std::snprintf(finalName_, sizeof finalName_, "%s", local);
    return f;
}

// Drops the file being received: closed and removed, whatever it holds.
void FileStore::discardPart() {
    // Removed while still held, so that no other run takes it up meanwhile.
    // A file without a name goes with its close.
    if (partName_[0] && !unnamed_) ::unlinkat(receivingDirectory(), partName_, 0);
    if (file_) std::fclose(file_);
    file_ = nullptr;
    partName_[0] = '\0';
    partialLength_ = 0;
    unnamed_ = false;
    appending_ = false;
}

void FileStore::saveFailed(int error) {
    discardPart();
    reportError(kZMD011SaveFailed, VisibleName(finalName_).text,
                std::strerror(error ? error : EIO));
}

// A partial file cut short is kept when it holds some of the file and less
// than all of it.
bool FileStore::worthKeeping(long held) const {
    return held > 0 && held < static_cast<long>(partialLength_);
}

// A file without a name takes its partial's name, while still held; one
// with a name has it already. False where that name stands already
// (another run kept this file first): that one stays and this one goes.
bool FileStore::takePartialName() {
    if (!unnamed_) return true;
    if (linkUnnamed(receivingDirectory(), fileno(file_), partName_) != 0) return false;
    unnamed_ = false;
    return true;
}

// Lets go of a partial file cut short with what it holds, once all of that
// is written out. A partial that holds nothing, or all the file and more
// (but never its end), or whose last bytes could not be written, goes.
void FileStore::keepPartial() {
    std::FILE* f = file_;
    const long held = f && std::fflush(f) == 0 && !std::ferror(f) ? std::ftell(f) : 0;
    if (!worthKeeping(held) || !takePartialName()) {
        discardPart();
        return;
    }
    file_ = nullptr;
    partName_[0] = '\0';
    partialLength_ = 0;
    unnamed_ = false;
    // Its bytes are written out: the close only lets go of the file and its
    // lock. Whatever the partial holds is proved again before it is used.
    std::fclose(f);
}

// A file received whole under its final name, for taken.
void FileStore::remember() {
    if (takenNames_.size() < kTakenNamesMax) takenNames_.insert(finalName_);
}

// Appends the whole file being received to the regular file of its final
// name (never through a symbolic link) and drops it. A failure latches
// ZMD011; what was appended before it stays.
bool FileStore::appendToFinal() {
    std::FILE* f = file_;
    int error = std::fflush(f) != 0 || std::ferror(f) ? (errno ? errno : EIO) : 0;
    const int out = error ? -1
                          : ::openat(receivingDirectory(), finalName_,
                                     O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (!error && out < 0) error = errno;
    if (!error && (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode))) error = EINVAL;
    char block[16384];
    for (off_t at = 0; !error;) {
        const ssize_t n = ::pread(fileno(f), block, sizeof block, at);
        if (n < 0) error = errno;
        if (n <= 0) break;
        for (ssize_t put = 0; put < n && !error;) {
            const ssize_t w = ::write(out, block + put, static_cast<size_t>(n - put));
            if (w < 0 && errno != EINTR) error = errno;
            if (w > 0) put += w;
        }
        at += n;
    }
    if (out >= 0 && ::close(out) != 0 && !error) error = errno;
    if (error) {
        saveFailed(error);
        return false;
    }
    discardPart();
    remember();
    return true;
}

void FileStore::drop() {
    if (!partName_[0]) {
        // A file that never had a name of ours is only let go.
        if (file_) std::fclose(file_);
        file_ = nullptr;
        return;
    }
    if (partialLength_)
        keepPartial();
    else
        discardPart();
}

bool FileStore::create(const char* local, const StoreOffer& offer, Resume resume,
                       std::uint32_t* held) {
    drop();
    appending_ = false;
    file_ = openPart(local, offer, resume, held);
    fileDate_ = plausibleDate(offer);
    return file_ != nullptr;
}

void FileStore::appendWhenWhole() {
    if (partName_[0]) appending_ = true;
}

bool FileStore::write(const void* bytes, std::size_t length) {
    if (!file_ || length == 0) return true;
    errno = 0;
    if (std::fwrite(bytes, 1, length, file_) == length) return true;
    saveFailed(errno);
    return false;
}

bool FileStore::finish() {
    if (!partName_[0]) {
        drop();
        return true;
    }
    if (appending_) return appendToFinal();
    const int dir = receivingDirectory();
    std::FILE* f = file_;
    file_ = nullptr;
    errno = 0;
    int error = 0;
    if (std::fflush(f) != 0 || std::ferror(f)) error = errno ? errno : EIO;
    if (error == 0 && ::fchmod(fileno(f), ordinaryFileMode()) != 0) error = errno;
    if (error == 0) stampDate(f, fileDate_);
    // Renamed while still held: an unlocked temporary file is a leftover to
    // any other run that receives this name.
    if (error == 0 && unnamed_)
        error = nameWhole(fileno(f));
    else if (error == 0 && ::renameat(dir, partName_, dir, finalName_) != 0)
        error = errno;
    if (error == 0) {
        partName_[0] = '\0';
        unnamed_ = false;
    }
    if (std::fclose(f) != 0 && error == 0) {
        error = errno ? errno : EIO;
        ::unlinkat(dir, finalName_, 0);
    }
    if (error != 0) {
        saveFailed(error);
        return false;
    }
    partName_[0] = '\0';
    remember();
    return true;
}

bool FileStore::keepsWhatArrived() {
    std::FILE* f = partName_[0] && partialLength_ ? file_ : nullptr;
    // Only what is written out counts: bytes a full disk would refuse are not kept.
    const long held = f && std::fflush(f) == 0 && !std::ferror(f) ? std::ftell(f) : 0;
    // A file without a name is kept only if it can take its partial's name:
    // it takes it now, so that the answer holds.
    return worthKeeping(held) && takePartialName();
}

bool FileStore::readAt(std::uint32_t at, void* buffer, std::size_t length, std::uint32_t* count) {
    *count = 0;
    std::FILE* f = partName_[0] ? file_ : nullptr;
    if (!f || std::fflush(f) != 0) return false;
    const ssize_t n = ::pread(fileno(f), buffer, length, static_cast<off_t>(at));
    if (n <= 0) return false;
    *count = static_cast<std::uint32_t>(n);
    return true;
}

bool FileStore::keepFirst(std::uint32_t length) {
    if (!file_) return true;
    errno = 0;
    if (std::fflush(file_) == 0 && ::ftruncate(fileno(file_), static_cast<off_t>(length)) == 0 &&
        std::fseek(file_, static_cast<long>(length), SEEK_SET) == 0)
        return true;
    saveFailed(errno);
    return false;
}
