#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "endpoint/fileinfo.h"

const char* fileLocalName(const char* name) {
    const char* part = name;
    for (const char* p = name; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') part = p + 1;
    }
    return part;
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

// Beside its final name NAME, a file being received lives under one of two
// hidden names until it is whole:
//   .NAME.zarno-XXXXXX             a temporary file (six random letters or
//                                  digits): removed when the file is cut short;
//   .NAME.zarno-part-LENGTH-DATE   the partial file of an offer that announced
//                                  this length and date (both in decimal):
//                                  kept when the file is cut short, and taken
//                                  up again by the next offer of the same file.
// What the offer said is kept in the partial's own name rather than in a
// record beside it: the two can never disagree or be parted, the partial
// bears it from the moment it is created (so even what a run killed
// outright leaves is known), and it needs nothing of the file system but
// names.
constexpr char kHiddenMark[] = ".zarno-";
constexpr char kPartialMark[] = "part-";
constexpr unsigned kSuffixLength = 6;

enum class Hidden { None, Temporary, Partial };

// Decimal digits up to the end or `stop`, at most 19 of them.
bool digitsUpTo(const char*& p, char stop, unsigned long long* value) {
    unsigned n = 0;
    unsigned long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++n) {
        if (n == 19) return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    if (n == 0 || *p != stop) return false;
    *value = v;
    return true;
}

// Which of our hidden names for `local` the entry is, if any. The part after
// ".zarno-" holds no dot, so no name is taken for one of another file.
Hidden hiddenOf(const char* entry, const char* local) {
    const size_t n = std::strlen(local);
    if (entry[0] != '.' || std::strncmp(entry + 1, local, n) != 0) return Hidden::None;
    const char* rest = entry + 1 + n;
    if (std::strncmp(rest, kHiddenMark, sizeof kHiddenMark - 1) != 0) return Hidden::None;
    rest += sizeof kHiddenMark - 1;
    if (std::strncmp(rest, kPartialMark, sizeof kPartialMark - 1) == 0) {
        const char* p = rest + sizeof kPartialMark - 1;
        unsigned long long l = 0, d = 0;
        if (!digitsUpTo(p, '-', &l) || !digitsUpTo(++p, '\0', &d)) return Hidden::None;
        return Hidden::Partial;
    }
    unsigned letters = 0;
    for (; rest[letters]; ++letters) {
        const unsigned char c = static_cast<unsigned char>(rest[letters]);
        if (!std::isalnum(c) || c > 0x7F) return Hidden::None;
    }
    return letters == kSuffixLength ? Hidden::Temporary : Hidden::None;
}

enum class Hold { Held, Busy, Gone };

// Takes the lock on an open file and makes sure that `name` still names it.
// A run holds the lock on its temporary or partial file for as long as it
// writes it, and a run that removes or takes up such a file takes the lock
// first: so no run ever touches a file that another live run is writing. A
// run killed outright (SIGKILL) lets go of its lock as it dies.
Hold holdAsNamed(int fd, const char* name) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Hold::Busy;
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0 || ::lstat(name, &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return Hold::Gone;
    return Hold::Held;
}

// Whether a name may be one of our hidden names, of whatever file.
bool mayBeHidden(const char* name) {
    return name[0] == '.' && std::strstr(name, kHiddenMark) != nullptr;
}

void hiddenNamesLeftInChild();

// The names in the current directory that may be our hidden names. The
// directory is read once, when the index is first used in it; after that the
// kernel reports each name created, moved in, removed or moved out (inotify),
// so a leftover that appears during the call (another run in the directory
// killed meanwhile) is known as surely as by reading the directory again,
// at a cost per file that does not grow with the directory. Where the kernel
// cannot report every change (no watch to be had, or a file system that
// other machines change too, such as a network one) the directory is read
// again at each sweep.
class HiddenNames {
public:
    HiddenNames() = default;
    HiddenNames(const HiddenNames&) = delete;
    HiddenNames& operator=(const HiddenNames&) = delete;
    ~HiddenNames() { stopWatching(); }

    // The names as the current directory holds them now.
    const std::set<std::string>& current() {
        struct stat here{};
        if (::stat(".", &here) != 0) {
            stopWatching();
            names_.clear();
            return names_;
        }
        if (watch_ < 0 || here.st_dev != dev_ || here.st_ino != ino_ || !takeReports())
            readAgain(here);
        return names_;
    }

private:
    // Local file systems, whose every change this machine makes.
    static bool reportsEveryChange() {
        struct statfs fs{};
        if (::statfs(".", &fs) != 0) return false;
        switch (static_cast<unsigned long>(fs.f_type)) {
            case EXT4_SUPER_MAGIC:
            case XFS_SUPER_MAGIC:
            case BTRFS_SUPER_MAGIC:
            case TMPFS_MAGIC:
            case F2FS_SUPER_MAGIC:
                return true;
            default:
                return false;
        }
    }

    // The watch first, then the read: a name made in between is seen by
    // both, and no name is missed.
    void readAgain(const struct stat& here) {
        stopWatching();
        names_.clear();
        if (reportsEveryChange()) {
            // A child forked from this process would share the watch's
            // queue: whatever it read (the report that a directory went,
            // say) would be lost to us. It keeps none of ours.
            static const bool forkHandled =
                ::pthread_atfork(nullptr, nullptr, [] { hiddenNamesLeftInChild(); }) == 0;
            if (!forkHandled) return readDirectory(here);
            watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                              IN_DELETE_SELF | IN_ONLYDIR;
            if (watch_ >= 0 && ::inotify_add_watch(watch_, ".", kEvents) < 0) stopWatching();
        }
        readDirectory(here);
    }

    void readDirectory(const struct stat& here) {
        if (DIR* dir = ::opendir(".")) {
            while (const dirent* e = ::readdir(dir))
                if (mayBeHidden(e->d_name)) names_.insert(e->d_name);
            ::closedir(dir);
        }
        dev_ = here.st_dev;
        ino_ = here.st_ino;
    }

    // Applies the reports that have come in. False when they may not be
    // whole: the kernel's queue overflowed, the directory went, or more came
    // than a sweep is worth reading through.
    bool takeReports() {
        constexpr int kMostReads = 64;
        alignas(inotify_event) char buffer[16384];
        for (int i = 0; i < kMostReads; ++i) {
            const ssize_t n = ::read(watch_, buffer, sizeof buffer);
            if (n < 0) return errno == EAGAIN;
            if (n == 0) return false;
            // A read that left room for the longest report took all there was.
            const bool drained =
                static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) return false;
                if (e->len == 0 || !mayBeHidden(e->name)) continue;
                if (e->mask & (IN_CREATE | IN_MOVED_TO))
                    names_.insert(e->name);
                else
                    names_.erase(e->name);
            }
            if (drained) return true;
        }
        return false;
    }

public:
    // In a child just forked: the watch inherited is let go unread.
    void leftInChild() { stopWatching(); }

private:
    void stopWatching() {
        if (watch_ >= 0) ::close(watch_);
        watch_ = -1;
    }

    int watch_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::set<std::string> names_;
};

HiddenNames& hiddenNames() {
    static HiddenNames names;
    return names;
}

void hiddenNamesLeftInChild() { hiddenNames().leftInChild(); }

// Removes what earlier runs left of a file of this name: temporary files of
// runs killed outright, and partial files of other offers (the far side's
// file has changed since). `keep` (the partial of this offer) stays, and so
// does anything that is not a regular file: it was not made by this program.
struct Leftovers {
    bool partialHeld;  // a live run holds a partial of this name
    bool keepFound;    // `keep` stands in the directory
};
Leftovers removeLeftovers(const char* local, const char* keep) {
    std::vector<std::pair<std::string, Hidden>> found;
    for (const std::string& name : hiddenNames().current()) {
        const Hidden kind = hiddenOf(name.c_str(), local);
        if (kind != Hidden::None) found.emplace_back(name, kind);
    }
    Leftovers left{false, false};
    for (const auto& [name, kind] : found) {
        const bool partial = kind == Hidden::Partial;
        left.keepFound |= name == keep;
        const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (name == keep) {
                left.partialHeld |= ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            } else {
                const Hold hold = holdAsNamed(fd, name.c_str());
                if (hold == Hold::Held) ::unlink(name.c_str());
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

mode_t wholeFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A fresh temporary name for `local`.
void temporaryName(char (&name)[kPartNameSize], const char* local) {
    char suffix[kSuffixLength + 1];
    randomSuffix(suffix, kSuffixLength);
    std::snprintf(name, sizeof name, ".%s%s%s", local, kHiddenMark, suffix);
}

constexpr int kTemporaryTries = 100;

// Creates a temporary file for `local`, held; its name goes to the endpoint.
int createTemporary(ZMEndpoint* endpoint, const char* local) {
    for (int i = 0; i < kTemporaryTries; ++i) {
        temporaryName(endpoint->partName, local);
        const int fd =
            ::open(endpoint->partName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPartMode);
        if (fd < 0 && errno != EEXIST) return -1;
        if (fd < 0) continue;
        // Between its creation and the lock, another run may have taken the
        // new file for a leftover: then it is gone, and another name is tried.
        if (holdAsNamed(fd, endpoint->partName) == Hold::Held) return fd;
        ::close(fd);
    }
    return -1;
}

// Opens the partial file named in the endpoint, or creates it exclusively,
// held; stores its length. `exists`: the directory showed the name. -1 when
// it is held by a live run or is not a regular file of ours: a symbolic link
// is not followed, and a file with a second name or another owner, or one
// that group or others may write (so someone else may have changed it), is
// not written into.
int openPartial(ZMEndpoint* endpoint, bool exists, std::uint32_t* length) {
    constexpr int kTries = 10;
    const char* name = endpoint->partName;
    for (int i = 0; i < kTries; ++i) {
        int fd = exists ? ::open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
        if (fd < 0 && exists && errno != ENOENT) return -1;
        const bool made = fd < 0;
        if (made)
            fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPartMode);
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
        const Hold hold = trusted ? holdAsNamed(fd, name) : Hold::Busy;
        if (hold == Hold::Held && st.st_size <= 0xFFFFFFFF) {
            *length = static_cast<std::uint32_t>(st.st_size);
            return fd;
        }
        ::close(fd);
        if (hold != Hold::Gone) return -1;
    }
    return -1;
}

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

// Creates a file without a name in the current directory, held, or -1
// where the file system or the kernel cannot make one.
int createUnnamed() {
    if (!canLinkUnnamed()) return -1;
    const int fd = ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, kPartMode);
    if (fd < 0) return -1;
    // Nobody else can reach it yet; held, the names it takes later are ours
    // from the moment they appear.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives the file of `fd` (without a name) the name `name`, which must not
// stand yet. 0 or the error. The descriptor itself names the file where the
// kernel lets this process do so, which spares the walk through /proc; a
// kernel that does not says ENOENT (or EPERM), and /proc is used from then on.
int linkUnnamed(int fd, const char* name) {
    static bool byDescriptor = true;
    if (byDescriptor) {
        if (::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return errno;
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) return errno;
    byDescriptor = false;
    return 0;
}

// Gives the whole file of `fd` (without a name) its final name. Where a file
// of that name stands (the one it replaces, or one made since the offer) it
// is replaced as a named file replaces it: linked under a temporary name,
// held, and renamed into place. 0 or the error.
int nameWhole(ZMEndpoint* endpoint, int fd) {
    int error = linkUnnamed(fd, endpoint->finalName);
    if (error != EEXIST) return error;
    for (int i = 0; i < kTemporaryTries; ++i) {
        char temporary[kPartNameSize];
        temporaryName(temporary, endpoint->finalName);
        error = linkUnnamed(fd, temporary);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        if (std::rename(temporary, endpoint->finalName) == 0) return 0;
        error = errno;
        ::unlink(temporary);
        return error;
    }
    return EEXIST;
}

// Gives a stream just opened the endpoint's buffer. Whatever it holds is
// written out before the file is renamed, kept as a partial, read back for
// its proof, cut back or said to be worth keeping; a write that fails on the
// way is reported as one of the file's own.
std::FILE* withBuffer(ZMEndpoint* endpoint, std::FILE* f) {
    if (f) std::setvbuf(f, endpoint->fileBuffer, _IOFBF, sizeof endpoint->fileBuffer);
    return f;
}

// Creates the file for a file to be received as `local` in the current
// directory, and names it and the final name in the endpoint. The name never
// has a directory part here; "." and ".." are not names of files, and
// whatever stands under the name and is not a regular file (a symbolic link,
// a directory, a pipe) is left alone: the file is refused.
//
// An offer that announces its length and a date (not 0: a sender without
// one says 0) is received into its partial file: *held is what that file holds already, to be taken up when it is
// shorter than the announced length (else it is emptied). Any other offer,
// and one whose partial another live run holds, gets a temporary file.
std::FILE* createPart(ZMEndpoint* endpoint, const char* local, const OfferedFileInfo& offer,
                      std::uint32_t* held) {
    *held = 0;
    endpoint->partialLength = 0;
    endpoint->unnamed = false;
    if (local[0] == '\0' || std::strcmp(local, ".") == 0 || std::strcmp(local, "..") == 0)
        return nullptr;
    struct stat st{};
    if (::lstat(local, &st) == 0 && !S_ISREG(st.st_mode)) return nullptr;
    const bool resumable = offer.hasLength && offer.hasDate && offer.length > 0 &&
                           offer.length <= 0xFFFFFFFF && offer.date > 0;
    char partial[kPartNameSize] = "";
    if (resumable)
        std::snprintf(partial, sizeof partial, ".%s%s%s%lld-%lld", local, kHiddenMark,
                      kPartialMark, offer.length, offer.date);
    int fd = -1;
    const Leftovers left = removeLeftovers(local, partial);
    if (!left.partialHeld && resumable) {
        std::snprintf(endpoint->partName, sizeof endpoint->partName, "%s", partial);
        // With no partial to take up, a file that fits the buffer needs no
        // name until it is whole or kept.
        if (!left.keepFound && offer.length <= kFileBufferSize) {
            fd = createUnnamed();
            endpoint->unnamed = fd >= 0;
            if (fd >= 0) endpoint->partialLength = static_cast<std::uint32_t>(offer.length);
        }
        std::uint32_t length = 0;
        if (fd < 0) fd = openPartial(endpoint, left.keepFound, &length);
        if (fd >= 0 && !endpoint->unnamed) {
            endpoint->partialLength = static_cast<std::uint32_t>(offer.length);
            // A partial as long as the file or longer is not this file's.
            if (length >= offer.length && ::ftruncate(fd, 0) != 0) {
                ::close(fd);
                ::unlink(endpoint->partName);
                fd = -1;
            } else {
                *held = length < offer.length ? length : 0;
            }
        }
    }
    if (fd < 0) {
        endpoint->partialLength = 0;
        fd = createTemporary(endpoint, local);
    }
    std::FILE* f = fd >= 0 ? withBuffer(endpoint, fdopen(fd, "r+b")) : nullptr;
    // A file just opened stands at its start.
    if (f && *held > 0 && std::fseek(f, *held, SEEK_SET) != 0) {
        std::fclose(f);
        f = nullptr;
        fd = -1;
        if (!endpoint->unnamed) ::unlink(endpoint->partName);
    }
    if (!f) {
        if (fd >= 0) {
            ::close(fd);
            if (!endpoint->unnamed) ::unlink(endpoint->partName);
        }
        endpoint->partName[0] = '\0';
        endpoint->partialLength = 0;
        endpoint->unnamed = false;
        *held = 0;
        return nullptr;
    }
    std::snprintf(endpoint->finalName, sizeof endpoint->finalName, "%s", local);
    return f;
}

// Drops the file being received: closed and removed, whatever it holds.
void discardPart(ZMEndpoint* endpoint) {
    // Removed while still held, so that no other run takes it up meanwhile.
    // A file without a name goes with its close.
    if (endpoint->partName[0] && !endpoint->unnamed) ::unlink(endpoint->partName);
    if (endpoint->currentFile) std::fclose(endpoint->currentFile);
    endpoint->currentFile = nullptr;
    endpoint->partName[0] = '\0';
    endpoint->partialLength = 0;
    endpoint->unnamed = false;
    endpoint->appending = false;
}

void saveFailed(ZMEndpoint* endpoint, int error) {
    discardPart(endpoint);
    reportError(kZMD011SaveFailed, VisibleName(endpoint->finalName).text,
                std::strerror(error ? error : EIO));
}

// How far ahead of our clock a sender's date may be: its clock may be set a
// little differently, but a date years ahead is not the file's.
constexpr long long kDateAheadLimit = 24 * 60 * 60;

// The date the information gives the file, when it can be the file's.
std::int64_t plausibleDate(const char* information) {
    const OfferedFileInfo info = parseFileInfo(information);
    if (!info.hasDate || info.date <= 0) return 0;
    if (info.date > static_cast<long long>(std::time(nullptr)) + kDateAheadLimit) return 0;
    return info.date;
}

// Gives a whole file the sender's date. Its last bytes go out first: a
// write after the date would set the time of arrival again.
void stampDate(std::FILE* f, std::int64_t date) {
    if (date <= 0 || std::fflush(f) != 0) return;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(date), 0}};
    futimens(fileno(f), times);
}

// A partial file cut short is kept when it holds some of the file and less
// than all of it.
bool worthKeeping(const ZMEndpoint* endpoint, long held) {
    return held > 0 && held < static_cast<long>(endpoint->partialLength);
}

// A file without a name takes its partial's name, while still held; one
// with a name has it already. False where that name stands already
// (another run kept this file first): that one stays and this one goes.
bool takePartialName(ZMEndpoint* endpoint, std::FILE* f) {
    if (!endpoint->unnamed) return true;
    if (linkUnnamed(fileno(f), endpoint->partName) != 0) return false;
    endpoint->unnamed = false;
    return true;
}

// Lets go of a partial file cut short with what it holds, once all of that
// is written out. A partial that holds nothing, or all the file and more
// (but never its end), or whose last bytes could not be written, goes.
void keepPartial(ZMEndpoint* endpoint) {
    std::FILE* f = endpoint->currentFile;
    const long held = f && std::fflush(f) == 0 && !std::ferror(f) ? std::ftell(f) : 0;
    if (!worthKeeping(endpoint, held)) {
        discardPart(endpoint);
        return;
    }
    if (!takePartialName(endpoint, f)) {
        discardPart(endpoint);
        return;
    }
    endpoint->currentFile = nullptr;
    endpoint->partName[0] = '\0';
    endpoint->partialLength = 0;
    endpoint->unnamed = false;
    // Its bytes are written out: the close only lets go of the file and its
    // lock. Whatever the partial holds is proved again before it is used.
    std::fclose(f);
}

// A file received whole under its final name, for fileManage.
void remember(ZMEndpoint* endpoint) {
    if (endpoint->takenNames.size() < kTakenNamesMax)
        endpoint->takenNames.insert(endpoint->finalName);
}

// Appends the whole file being received to the regular file of its final
// name (never through a symbolic link) and drops it. A failure latches
// ZMD011; what was appended before it stays.
void appendToFinal(ZMEndpoint* endpoint) {
    std::FILE* f = endpoint->currentFile;
    int error = std::fflush(f) != 0 || std::ferror(f) ? (errno ? errno : EIO) : 0;
    const int out =
        error ? -1 : ::open(endpoint->finalName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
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
        saveFailed(endpoint, error);
        return;
    }
    discardPart(endpoint);
    remember(endpoint);
}

void closeCurrent(ZMEndpoint* endpoint) {
    if (endpoint->partName[0]) {
        if (endpoint->partialLength) {
            keepPartial(endpoint);
        } else {
            discardPart(endpoint);
        }
        return;
    }
    if (endpoint->currentFile) std::fclose(endpoint->currentFile);
    endpoint->currentFile = nullptr;
}

}  // namespace

ManageVerdict fileManage(ZMSession*, ZMEndpoint* endpoint, const char* name,
                         const char* information, unsigned zf1) {
    const char* local = fileLocalName(name);
    // Whatever the sender asks: a name given twice in a batch (say, two
    // directories' files of one name) keeps the first file.
    if (endpoint->takenNames.count(local))
        return {Manage::Skip, "a file of that name came earlier in this batch"};
    struct stat st{};
    const bool ours = ::lstat(local, &st) == 0 && S_ISREG(st.st_mode);
    const unsigned choice = zf1 & kManageMask;
    if (!ours) {
        // What stands under the name and is no regular file is refused
        // when the file is created, whatever the option says.
        if ((zf1 & kManageSkipNoLocal) && ::lstat(local, &st) != 0)
            return {Manage::Skip, "sent only to replace a file, and none is here"};
        return {Manage::Receive, nullptr};
    }
    const OfferedFileInfo offer = parseFileInfo(information);
    const bool newer = offer.hasDate && offer.date > static_cast<long long>(st.st_mtime);
    const bool longer = offer.hasLength && offer.length > static_cast<long long>(st.st_size);
    switch (choice) {
        case ZMPROT:
            return {Manage::Skip, "kept: the sender asked not to replace it"};
        case ZMCHNG:
            // No other name is made up here: ours stays, as with ZMPROT.
            return {Manage::Skip, "kept: the sender asked for another name"};
        case ZMNEW:
            if (newer) return {Manage::Receive, nullptr};
            return {Manage::Skip, "kept: ours is as new"};
        case ZMNEWL:
            if (newer || longer) return {Manage::Receive, nullptr};
            return {Manage::Skip, "kept: ours is as new and as long"};
        case ZMDIFF:
            if (offer.hasLength && offer.hasDate && offer.length == st.st_size &&
                offer.date == static_cast<long long>(st.st_mtime))
                return {Manage::Skip, "kept: the same length and date"};
            return {Manage::Receive, nullptr};
        case ZMAPND:
            if (endpoint->appendAllowed) return {Manage::Append, nullptr};
            return {Manage::Skip, "kept: appending is not allowed"};
        default:
            // ZMCLOB, none, and ZMCRC: a file that is the same is replaced
            // by the same bytes, which costs the time and nothing more.
            return {Manage::Receive, nullptr};
    }
}

void fileBeginBatch(ZMSession*, ZMEndpoint* endpoint) { endpoint->takenNames.clear(); }

void fileAppendWhenWhole(ZMSession*, ZMEndpoint* endpoint) {
    if (endpoint->partName[0]) endpoint->appending = true;
}

void fileCreate(ZMSession*, ZMEndpoint* endpoint, const char* name, const char* information,
                std::uint32_t* position, std::uint32_t* skip) {
    conPrintf("opening file %s\n", VisibleName(name).text);
    closeCurrent(endpoint);
    endpoint->appending = false;
    std::uint32_t held = 0;
    endpoint->currentFile =
        createPart(endpoint, fileLocalName(name), parseFileInfo(information), &held);
    endpoint->fileDate = plausibleDate(information);
    *position = held;
    *skip = 0;
    // Data for a file that could not be created has nowhere to go: the
    // receiver skips the file instead of taking it.
    if (!endpoint->currentFile) {
        conPrintf("failed to open file %s\n", VisibleName(name).text);
        *skip = 1;
    }
}

void fileWriteBlock(ZMSession*, ZMEndpoint* endpoint, const void* bytes, ULONG length) {
    if (!endpoint->currentFile || length == 0) return;
    errno = 0;
    if (std::fwrite(bytes, 1, length, endpoint->currentFile) != length) saveFailed(endpoint, errno);
}

void fileClose(ZMSession*, ZMEndpoint* endpoint) {
    conPrintf("closing file\n");
    if (!endpoint->partName[0]) {
        closeCurrent(endpoint);
        return;
    }
    if (endpoint->appending) {
        appendToFinal(endpoint);
        return;
    }
    std::FILE* f = endpoint->currentFile;
    endpoint->currentFile = nullptr;
    errno = 0;
    int error = 0;
    if (std::fflush(f) != 0 || std::ferror(f)) error = errno ? errno : EIO;
    if (error == 0 && ::fchmod(fileno(f), wholeFileMode()) != 0) error = errno;
    if (error == 0) stampDate(f, endpoint->fileDate);
    // Renamed while still held: an unlocked temporary file is a leftover to
    // any other run that receives this name.
    if (error == 0 && endpoint->unnamed)
        error = nameWhole(endpoint, fileno(f));
    else if (error == 0 && std::rename(endpoint->partName, endpoint->finalName) != 0)
        error = errno;
    const bool renamed = error == 0;
    if (renamed) {
        endpoint->partName[0] = '\0';
        endpoint->unnamed = false;
    }
    if (std::fclose(f) != 0 && error == 0) {
        error = errno ? errno : EIO;
        ::unlink(endpoint->finalName);
    }
    if (error != 0) {
        saveFailed(endpoint, error);
        return;
    }
    endpoint->partName[0] = '\0';
    remember(endpoint);
}

void fileRelease(ZMSession*, ZMEndpoint* endpoint) { closeCurrent(endpoint); }

int fileKeepsWhatArrived(ZMSession*, ZMEndpoint* endpoint) {
    std::FILE* f = endpoint->partName[0] && endpoint->partialLength ? endpoint->currentFile : nullptr;
    // Only what is written out counts: bytes a full disk would refuse are not kept.
    const long held = f && std::fflush(f) == 0 && !std::ferror(f) ? std::ftell(f) : 0;
    // A file without a name is kept only if it can take its partial's name:
    // it takes it now, so that the answer holds.
    return worthKeeping(endpoint, held) && takePartialName(endpoint, f);
}

int fileReadAt(ZMSession*, ZMEndpoint* endpoint, std::uint32_t at, void* buffer, ULONG length,
               std::uint32_t* count) {
    *count = 0;
    std::FILE* f = endpoint->partName[0] ? endpoint->currentFile : nullptr;
    if (!f || std::fflush(f) != 0) return 0;
    const ssize_t n = ::pread(fileno(f), buffer, length, static_cast<off_t>(at));
    if (n <= 0) return 0;
    *count = static_cast<std::uint32_t>(n);
    return 1;
}

void fileKeepFirst(ZMSession*, ZMEndpoint* endpoint, std::uint32_t length,
                   std::uint32_t* position) {
    *position = length;
    std::FILE* f = endpoint->currentFile;
    if (!f) return;
    errno = 0;
    if (std::fflush(f) != 0 || ::ftruncate(fileno(f), static_cast<off_t>(length)) != 0 ||
        std::fseek(f, static_cast<long>(length), SEEK_SET) != 0)
        saveFailed(endpoint, errno);
}

int fileOpenNext(ZMSession*, ZMEndpoint* endpoint, char* name, std::uint32_t* size) {
    // The file sent before is done with once the batch moves on.
    closeCurrent(endpoint);
    name[0] = '\0';
    if (endpoint->sendIndex < kSendListEntries) {
        const char* entry = endpoint->sendNames[endpoint->sendIndex];
        size_t n = strnlen(entry, kSendNameSize - 1);
        std::memcpy(name, entry, n);
        name[n] = '\0';
    }
    ++endpoint->sendIndex;
    conPrintf("opening file %s\n", VisibleName(name).text);
    std::FILE* f = name[0] ? withBuffer(endpoint, std::fopen(name, "rb")) : nullptr;
    endpoint->currentFile = f;
    if (!f) {
        conPrintf("failed to open file %s\n", VisibleName(name).text);
        return 0;
    }
    ::fseeko(f, 0, SEEK_END);
    const off_t length = ::ftello(f);
    std::rewind(f);
    if (length < 0 || static_cast<std::uint64_t>(length) > UINT32_MAX) {
        closeCurrent(endpoint);
        conPrintf("failed to open file %s\n", VisibleName(name).text);
        return 0;
    }
    *size = static_cast<std::uint32_t>(length);
    return 1;
}

void fileSeek(ZMSession*, ZMEndpoint* endpoint, std::uint32_t offset) {
    if (endpoint->currentFile) ::fseeko(endpoint->currentFile, static_cast<off_t>(offset), SEEK_SET);
    conPrintf("seeking to offset %lu\n", static_cast<unsigned long>(offset));
}

int fileReadBlock(ZMSession*, ZMEndpoint* endpoint, void* buffer, ULONG length,
                  std::uint32_t* count) {
    size_t n = endpoint->currentFile ? std::fread(buffer, 1, length, endpoint->currentFile) : 0;
    *count = static_cast<std::uint32_t>(n);
    conPrintf("read %d bytes\n", static_cast<int>(n));
    return n != 0;
}
