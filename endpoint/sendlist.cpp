#include <cassert>
#include <cstring>

#include "endpoint/endpoint.h"
#include "platform/platform.h"

namespace {

constexpr unsigned kNameBuffer = 80;  // prefix and full name, NUL included

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void buildSendList(ZMEndpoint* endpoint, const char* pattern) {
    endpoint->sendIndex = 0;
    forEachMatch(pattern, addToSendList, endpoint);
    assert(endpoint->sendIndex < kSendListEntries);  // addToSendList keeps the last entry free
    endpoint->sendNames[endpoint->sendIndex][0] = '\0';
    endpoint->sendIndex = 0;
}

// Keeps one entry free for the end marker: when the list is full the walk
// stops. A name that does not fit an entry is passed over, since a shortened
// name would be another file's.
int addToSendList(const char* fullName, void* context) {
    ZMEndpoint* endpoint = static_cast<ZMEndpoint*>(context);
    if (endpoint->sendIndex >= kSendListEntries - 1) return 0;
    size_t n = std::strlen(fullName);
    if (n >= kSendNameSize) return 1;
    std::memcpy(endpoint->sendNames[endpoint->sendIndex], fullName, n + 1);
    ++endpoint->sendIndex;
    return 1;
}

int forEachMatch(const char* pattern, int (*callback)(const char* fullName, void* context),
                 void* context) {
    const char* sep = std::strrchr(pattern, '\\');
    if (!sep) sep = std::strrchr(pattern, '/');
    if (!sep) sep = std::strrchr(pattern, ':');
    size_t prefixLen = sep ? static_cast<size_t>(sep - pattern) + 1 : 0;
    // A directory part that does not fit the prefix matches nothing.
    if (prefixLen >= kNameBuffer) return 1;

    char prefix[kNameBuffer];
    std::memcpy(prefix, pattern, prefixLen);
    prefix[prefixLen] = '\0';
    bool lowerCase = false;
    for (const char* p = pattern; *p; ++p) lowerCase = lowerCase || (*p >= 'a' && *p <= 'z');
    if (lowerCase) {
        for (size_t i = 0; i < prefixLen; ++i) prefix[i] = lower(prefix[i]);
    }

    FILEFINDBUF3 found;
    HDIR dir = HDIR_CREATE;
    ULONG count = 1;
    APIRET rc = DosFindFirst(pattern, &dir, 0, &found, sizeof found, &count, FIL_STANDARD);
    while (rc == NO_ERROR) {
        found.achName[sizeof found.achName - 1] = '\0';
        size_t nameLen = std::strlen(found.achName);
        // A full name that does not fit is passed over rather than shortened.
        if (prefixLen + nameLen < kNameBuffer) {
            char fullName[kNameBuffer];
            std::memcpy(fullName, prefix, prefixLen);
            std::memcpy(fullName + prefixLen, found.achName, nameLen + 1);
            if (lowerCase) {
                for (size_t i = prefixLen; i < prefixLen + nameLen; ++i) fullName[i] = lower(fullName[i]);
            }
            if (callback(fullName, context) == 0) return 0;
        }
        count = 1;
        rc = DosFindNext(dir, &found, sizeof found, &count);
    }
    if (rc == ERROR_NO_MORE_FILES) DosFindClose(dir);
    return 1;
}
