#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "endpoint/fileinfo.h"

namespace {

// The part of an offered name after its last backslash, slash or colon.
const char* lastPart(const char* name) {
    const char* part = name;
    for (const char* p = name; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') part = p + 1;
    }
    return part;
}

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

constexpr char kTemporaryMark[] = ".zarno-";
constexpr unsigned kSuffixLength = 6;

// True for the name of a temporary file this program makes for `local`: a
// dot, the name, ".zarno-" and six letters or digits.
bool isTemporaryOf(const char* entry, const char* local) {
    const size_t n = std::strlen(local);
    if (entry[0] != '.' || std::strncmp(entry + 1, local, n) != 0) return false;
    const char* rest = entry + 1 + n;
    if (std::strncmp(rest, kTemporaryMark, sizeof kTemporaryMark - 1) != 0) return false;
    rest += sizeof kTemporaryMark - 1;
    unsigned letters = 0;
    for (; rest[letters]; ++letters) {
        const unsigned char c = static_cast<unsigned char>(rest[letters]);
        if (!std::isalnum(c) || c > 0x7F) return false;
    }
    return letters == kSuffixLength;
}

enum class Hold { Held, Busy, Gone };

// Takes the lock on an open file and makes sure that `name` still names it.
// A run holds the lock on its temporary file for as long as it writes it,
// and a run that removes a leftover takes the lock first: so no run ever
// removes a file that another live run is writing. A run killed outright
// (SIGKILL) lets go of its lock as it dies.
Hold holdAsNamed(int fd, const char* name) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Hold::Busy;
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0 || ::lstat(name, &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return Hold::Gone;
    return Hold::Held;
}

// Removes what a run that could not clean up (one killed outright) left of a
// file of this name. A file that a live run holds stays, and so does
// anything that is not a regular file: it was not made by this program.
void removeLeftovers(const char* local) {
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(".")) {
        while (const dirent* e = ::readdir(dir)) {
            if (isTemporaryOf(e->d_name, local)) found.emplace_back(e->d_name);
        }
        ::closedir(dir);
    }
    for (const std::string& name : found) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && holdAsNamed(fd, name.c_str()) == Hold::Held)
            ::unlink(name.c_str());
        ::close(fd);
    }
}

// Creates the temporary file for a file to be received as `local` in the
// current directory, and names both in the endpoint. The name never has a
// directory part here; "." and ".." are not names of files, and whatever
// stands under the name and is not a regular file (a symbolic link, a
// directory, a pipe) is left alone: the file is refused.
std::FILE* createPart(ZMEndpoint* endpoint, const char* local) {
    if (local[0] == '\0' || std::strcmp(local, ".") == 0 || std::strcmp(local, "..") == 0)
        return nullptr;
    struct stat st{};
    if (::lstat(local, &st) == 0 && !S_ISREG(st.st_mode)) return nullptr;
    removeLeftovers(local);
    constexpr int kTries = 100;
    int fd = -1;
    for (int i = 0; i < kTries && fd < 0; ++i) {
        char suffix[kSuffixLength + 1];
        randomSuffix(suffix, kSuffixLength);
        std::snprintf(endpoint->partName, sizeof endpoint->partName, ".%s%s%s", local,
                      kTemporaryMark, suffix);
        fd = ::open(endpoint->partName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
        // Between its creation and the lock, another run may have taken the
        // new file for a leftover: then it is gone, and another name is tried.
        if (fd >= 0 && holdAsNamed(fd, endpoint->partName) != Hold::Held) {
            ::close(fd);
            fd = -1;
        }
    }
    std::FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(endpoint->partName);
        }
        endpoint->partName[0] = '\0';
        return nullptr;
    }
    std::snprintf(endpoint->finalName, sizeof endpoint->finalName, "%s", local);
    return f;
}

// Drops the file being received: closed and removed, whatever it holds.
void discardPart(ZMEndpoint* endpoint) {
    if (endpoint->currentFile) std::fclose(endpoint->currentFile);
    endpoint->currentFile = nullptr;
    if (endpoint->partName[0]) ::unlink(endpoint->partName);
    endpoint->partName[0] = '\0';
}

void saveFailed(ZMEndpoint* endpoint, int error) {
    discardPart(endpoint);
    reportError(kZMD011SaveFailed, endpoint->finalName, std::strerror(error ? error : EIO));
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

void closeCurrent(ZMEndpoint* endpoint) {
    if (endpoint->partName[0]) {
        discardPart(endpoint);
        return;
    }
    if (endpoint->currentFile) std::fclose(endpoint->currentFile);
    endpoint->currentFile = nullptr;
}

}  // namespace

void fileCreate(ZMSession*, ZMEndpoint* endpoint, const char* name, const char* information,
                std::uint32_t* position, std::uint32_t* skip) {
    conPrintf("opening file %s\n", name);
    closeCurrent(endpoint);
    endpoint->currentFile = createPart(endpoint, lastPart(name));
    endpoint->fileDate = plausibleDate(information);
    *position = 0;
    *skip = 0;
    // Data for a file that could not be created has nowhere to go: the
    // receiver skips the file instead of taking it.
    if (!endpoint->currentFile) {
        conPrintf("failed to open file %s\n", name);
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
    std::FILE* f = endpoint->currentFile;
    endpoint->currentFile = nullptr;
    errno = 0;
    int error = 0;
    if (std::fflush(f) != 0 || std::ferror(f)) error = errno ? errno : EIO;
    if (error == 0) stampDate(f, endpoint->fileDate);
    // Renamed while still held: an unlocked temporary file is a leftover to
    // any other run that receives this name.
    if (error == 0 && std::rename(endpoint->partName, endpoint->finalName) != 0) error = errno;
    const bool renamed = error == 0;
    if (renamed) endpoint->partName[0] = '\0';
    if (std::fclose(f) != 0 && error == 0) {
        error = errno ? errno : EIO;
        ::unlink(endpoint->finalName);
    }
    if (error != 0) {
        saveFailed(endpoint, error);
        return;
    }
    endpoint->partName[0] = '\0';
}

void fileRelease(ZMSession*, ZMEndpoint* endpoint) { closeCurrent(endpoint); }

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
    conPrintf("opening file %s\n", name);
    std::FILE* f = name[0] ? std::fopen(name, "rb") : nullptr;
    endpoint->currentFile = f;
    if (!f) {
        conPrintf("failed to open file %s\n", name);
        return 0;
    }
    ::fseeko(f, 0, SEEK_END);
    const off_t length = ::ftello(f);
    std::rewind(f);
    if (length < 0 || static_cast<std::uint64_t>(length) > UINT32_MAX) {
        closeCurrent(endpoint);
        conPrintf("failed to open file %s\n", name);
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
