#include "platform/dialout_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "diag/console.h"
#include "platform/posix.h"

namespace {

// The lock files this process holds: a lock with our own process id that is
// not among them was left by an earlier process that had the same id.
// Never destroyed: the lines still open at exit give their locks back from
// a destructor that may run after this would have gone.
std::set<std::string>& held() {
    static auto* files = new std::set<std::string>;
    return *files;
}

std::vector<std::string> lockDirectories() {
    if (const char* dir = std::getenv("ZARNO_LOCK_DIR"); dir && *dir) return {dir};
    return {"/var/lock", "/run/lock"};
}

// What a lock file says about its owner.
struct Owner {
    enum Kind { Gone, Unreadable, Unknown, Pid } kind;
    long pid;  // for Pid
};

// The process id in a lock file. A lock that is there but cannot be read (a
// mode that keeps us out, another user's) may well be live: it is never
// taken for stale. One that holds no process id is left by a program that
// died while writing it, and is.
Owner lockOwner(const std::string& lockFile) {
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {errno == ENOENT ? Owner::Gone : Owner::Unreadable, 0};
    char text[32] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n < 0) return {Owner::Unreadable, 0};
    if (n == 0) return {Owner::Unknown, 0};
    // Some programs still write the binary form: four bytes of a native int.
    if (n == 4 && !std::isdigit(static_cast<unsigned char>(text[3])) && text[3] != ' ') {
        int pid = 0;
        std::memcpy(&pid, text, sizeof pid);
        return pid > 0 ? Owner{Owner::Pid, pid} : Owner{Owner::Unknown, 0};
    }
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? Owner{Owner::Pid, pid} : Owner{Owner::Unknown, 0};
}

bool alive(long pid) {
    return posixSyscalls().kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

enum class Outcome { Taken, Held, Unwritable };

// Makes the lock file appear whole at once: written under a name of our own,
// then linked to the lock's name, which fails while another lock is there.
// The name of our own is unpredictable and created exclusively, so that no
// one can plant a file or a link there in a shared lock directory.
Outcome tryLock(const std::string& dir, const std::string& lockFile, long* owner) {
    const long self = static_cast<long>(::getpid());
    char content[16];
    std::snprintf(content, sizeof content, "%10ld\n", self);
    std::string temp = dir + "/LTMP.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Outcome::Unwritable;
    // Readable by all, as every program that checks a lock reads its owner.
    bool written = ::fchmod(fd, 0644) == 0;
    const size_t length = std::strlen(content);
    written = written && ::write(fd, content, length) == static_cast<ssize_t>(length);
    if (::close(fd) != 0) written = false;
    if (!written) {
        ::unlink(temp.c_str());
        return Outcome::Unwritable;
    }
    constexpr int kTries = 3;
    Outcome outcome = Outcome::Held;
    for (int i = 0; i < kTries; ++i) {
        if (::link(temp.c_str(), lockFile.c_str()) == 0) {
            outcome = Outcome::Taken;
            break;
        }
        if (errno != EEXIST) {
            outcome = Outcome::Unwritable;
            break;
        }
        Owner found = lockOwner(lockFile);
        *owner = found.kind == Owner::Pid ? found.pid : 0;
        if (found.kind == Owner::Unreadable) break;
        if (found.kind == Owner::Gone) continue;  // removed meanwhile: try again
        bool ours = *owner == self && held().count(lockFile) != 0;
        if (ours || (*owner > 0 && *owner != self && alive(*owner))) break;
        ::unlink(lockFile.c_str());  // stale: its process is gone
    }
    ::unlink(temp.c_str());
    return outcome;
}

}  // namespace

APIRET takeDialoutLock(const std::string& path, std::string* lockFile) {
    lockFile->clear();
    // The device by its own name, whatever link led to it; a device that is
    // not there is left to the open to refuse.
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) return NO_ERROR;
    const char* slash = std::strrchr(real, '/');
    const std::string name = slash ? slash + 1 : real;
    for (const std::string& dir : lockDirectories()) {
        const std::string candidate = dir + "/LCK.." + name;
        long owner = 0;
        switch (tryLock(dir, candidate, &owner)) {
            case Outcome::Taken:
                held().insert(candidate);
                *lockFile = candidate;
                return NO_ERROR;
            case Outcome::Held:
                if (owner > 0)
                    conPrintf("line %s is locked by process %ld (%s)\n", path.c_str(), owner,
                              candidate.c_str());
                else
                    conPrintf("line %s is locked (%s)\n", path.c_str(), candidate.c_str());
                return EBUSY;
            case Outcome::Unwritable:
                break;
        }
    }
    conPrintf("no lock directory can be written: line %s used without a lock file\n", path.c_str());
    return NO_ERROR;
}

void releaseDialoutLock(const std::string& lockFile) {
    if (lockFile.empty()) return;
    Owner owner = lockOwner(lockFile);
    if (owner.kind == Owner::Pid && owner.pid == static_cast<long>(::getpid()))
        ::unlink(lockFile.c_str());
    held().erase(lockFile);
}
