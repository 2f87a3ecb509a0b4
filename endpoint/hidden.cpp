#include "endpoint/hidden.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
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

namespace {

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

}  // namespace

// The part after ".zarno-" holds no dot, so no name is taken for one of
// another file.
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

bool mayBeHidden(const char* name) {
    return name[0] == '.' && std::strstr(name, kHiddenMark) != nullptr;
}

namespace {

void hiddenNamesLeftInChild();

// A descriptor of directory `dir` of its own, or -1.
int openDirectory(int dir) { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// The names in the receiving directory that may be our hidden names. The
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

    const std::set<std::string>& current(int dir) {
        struct stat here{};
        if (::fstatat(dir, ".", &here, 0) != 0) {
            stopWatching();
            names_.clear();
            return names_;
        }
        if (watch_ < 0 || here.st_dev != dev_ || here.st_ino != ino_ || !takeReports())
            readAgain(dir, here);
        return names_;
    }

    // In a child just forked: the watch inherited is let go unread.
    void leftInChild() { stopWatching(); }

private:
    // Local file systems, whose every change this machine makes.
    static bool reportsEveryChange(int fd) {
        struct statfs fs{};
        if (::fstatfs(fd, &fs) != 0) return false;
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
    // both, and no name is missed. The watch is put on the directory the
    // descriptor holds, whatever path led to it, and proved to be that one.
    void readAgain(int dir, const struct stat& here) {
        stopWatching();
        names_.clear();
        const int fd = openDirectory(dir);
        if (fd < 0) return;
        if (reportsEveryChange(fd)) {
            // A child forked from this process would share the watch's
            // queue: whatever it read (the report that a directory went,
            // say) would be lost to us. It keeps none of ours.
            static const bool forkHandled =
                ::pthread_atfork(nullptr, nullptr, [] { hiddenNamesLeftInChild(); }) == 0;
            if (forkHandled) watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                              IN_DELETE_SELF | IN_ONLYDIR;
            char path[48];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            struct stat watched{};
            if (watch_ >= 0 && (::inotify_add_watch(watch_, path, kEvents) < 0 ||
                                ::stat(path, &watched) != 0 || watched.st_dev != here.st_dev ||
                                watched.st_ino != here.st_ino))
                stopWatching();
        }
        readDirectory(fd, here);
    }

    // Takes `fd` over.
    void readDirectory(int fd, const struct stat& here) {
        if (DIR* d = ::fdopendir(fd)) {
            while (const dirent* e = ::readdir(d))
                if (mayBeHidden(e->d_name)) names_.insert(e->d_name);
            ::closedir(d);
        } else {
            ::close(fd);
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

}  // namespace

const std::set<std::string>& hiddenNamesIn(int dir) { return hiddenNames().current(dir); }
