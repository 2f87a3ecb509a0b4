#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "endpoint/endpoint.h"

// The sender's half of the file adapter: the files of the send list, read
// in blocks.

void closeSentFile(ZMEndpoint* endpoint) {
    if (endpoint->currentFile) std::fclose(endpoint->currentFile);
    endpoint->currentFile = nullptr;
}

int fileOpenNext(ZMEndpoint* endpoint, char* name, std::uint32_t* size) {
    // The file sent before is done with once the batch moves on, and so is
    // a file being received that did not end.
    endpoint->store.drop();
    closeSentFile(endpoint);
    name[0] = '\0';
    if (endpoint->sendIndex < kSendListEntries) {
        const char* entry = endpoint->sendNames[endpoint->sendIndex];
        size_t n = strnlen(entry, kSendNameSize - 1);
        std::memcpy(name, entry, n);
        name[n] = '\0';
    }
    ++endpoint->sendIndex;
    conPrintf("opening file %s\n", VisibleName(name).text);
    std::FILE* f = name[0] ? std::fopen(name, "rb") : nullptr;
    if (f) std::setvbuf(f, endpoint->fileBuffer, _IOFBF, sizeof endpoint->fileBuffer);
    endpoint->currentFile = f;
    if (!f) {
        conPrintf("failed to open file %s\n", VisibleName(name).text);
        return 0;
    }
    ::fseeko(f, 0, SEEK_END);
    const off_t length = ::ftello(f);
    std::rewind(f);
    if (length < 0 || static_cast<std::uint64_t>(length) > UINT32_MAX) {
        closeSentFile(endpoint);
        conPrintf("failed to open file %s\n", VisibleName(name).text);
        return 0;
    }
    *size = static_cast<std::uint32_t>(length);
    return 1;
}

void fileSeek(ZMEndpoint* endpoint, std::uint32_t offset) {
    if (endpoint->currentFile) ::fseeko(endpoint->currentFile, static_cast<off_t>(offset), SEEK_SET);
    conPrintf("seeking to offset %lu\n", static_cast<unsigned long>(offset));
}

int fileReadBlock(ZMEndpoint* endpoint, void* buffer, ULONG length,
                  std::uint32_t* count) {
    size_t n = endpoint->currentFile ? std::fread(buffer, 1, length, endpoint->currentFile) : 0;
    *count = static_cast<std::uint32_t>(n);
    conPrintf("read %d bytes\n", static_cast<int>(n));
    return n != 0;
}
