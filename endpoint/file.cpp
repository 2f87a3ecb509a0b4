#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "endpoint/endpoint.h"

namespace {

// The part of an offered name after its last backslash, slash or colon.
const char* lastPart(const char* name) {
    const char* part = name;
    for (const char* p = name; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') part = p + 1;
    }
    return part;
}

// Creates (or empties) a regular file in the current directory for writing.
// The name never has a directory part here; a symbolic link in its place is
// not followed, and "." and ".." are not names of files.
std::FILE* createLocal(const char* local) {
    if (local[0] == '\0' || std::strcmp(local, ".") == 0 || std::strcmp(local, "..") == 0)
        return nullptr;
    int fd = ::open(local, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* f = fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

void closeCurrent(ZMEndpoint* endpoint) {
    if (endpoint->currentFile) std::fclose(endpoint->currentFile);
    endpoint->currentFile = nullptr;
}

}  // namespace

void fileCreate(ZMSession*, ZMEndpoint* endpoint, const char* name, const char*,
                std::int32_t* position, std::uint32_t* skip) {
    conPrintf("opening file %s\n", name);
    closeCurrent(endpoint);
    endpoint->currentFile = createLocal(lastPart(name));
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
    if (endpoint->currentFile && length > 0) std::fwrite(bytes, 1, length, endpoint->currentFile);
}

void fileClose(ZMSession*, ZMEndpoint* endpoint) {
    conPrintf("closing file\n");
    closeCurrent(endpoint);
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
    std::fseek(f, 0, SEEK_END);
    long length = std::ftell(f);
    *size = length < 0 ? 0 : static_cast<std::uint32_t>(length);
    std::rewind(f);
    return 1;
}

void fileSeek(ZMSession*, ZMEndpoint* endpoint, std::int32_t offset) {
    if (endpoint->currentFile) std::fseek(endpoint->currentFile, offset, SEEK_SET);
    conPrintf("seeking to offset %lu\n", static_cast<unsigned long>(offset));
}

int fileReadBlock(ZMSession*, ZMEndpoint* endpoint, void* buffer, ULONG length,
                  std::uint32_t* count) {
    size_t n = endpoint->currentFile ? std::fread(buffer, 1, length, endpoint->currentFile) : 0;
    *count = static_cast<std::uint32_t>(n);
    conPrintf("read %d bytes\n", static_cast<int>(n));
    return n != 0;
}
