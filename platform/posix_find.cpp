// SPDX-License-Identifier: MIT
// The directory search on POSIX: the pattern's directory part is opened, its
// last part matched against each name with fnmatch, and only regular files
// are delivered, one per call, at the standard information level.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "platform/posix.h"

namespace {

struct Search {
    DIR* dir = nullptr;
    std::string directory;
    std::string pattern;
};

// Searches in use, by handle. Built on first use: a search happens once per
// run, and nothing here should run before main.
std::map<HDIR, Search>& searches() {
    static auto* open = new std::map<HDIR, Search>;
    return *open;
}
HDIR nextSearch = 1;

}  // namespace

APIRET posixFindFirst(const char* pattern, HDIR* dir, void* result, ULONG resultLen,
                      ULONG* count) {
    std::string p(pattern);
    size_t slash = p.rfind('/');
    Search s;
    if (slash == std::string::npos) {
        s.directory = ".";
        s.pattern = p;
    } else {
        s.directory = slash == 0 ? "/" : p.substr(0, slash);
        s.pattern = p.substr(slash + 1);
    }
    s.dir = opendir(s.directory.c_str());
    if (!s.dir) return errno;
    HDIR h = nextSearch++;
    searches()[h] = s;
    *dir = h;
    return posixFindNext(h, result, resultLen, count);
}

APIRET posixFindNext(HDIR dir, void* result, ULONG resultLen, ULONG* count) {
    auto it = searches().find(dir);
    if (it == searches().end()) return EBADF;
    if (!result || resultLen < sizeof(FILEFINDBUF3)) return EINVAL;
    Search& s = it->second;
    while (dirent* e = readdir(s.dir)) {
        if (fnmatch(s.pattern.c_str(), e->d_name, 0) != 0) continue;
        std::string full = s.directory + "/" + e->d_name;
        struct stat st{};
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        FILEFINDBUF3* r = static_cast<FILEFINDBUF3*>(result);
        std::memset(r, 0, sizeof *r);
        r->cbFile = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<ULONG>(st.st_size);
        r->cbFileAlloc = r->cbFile;
        size_t len = std::strlen(e->d_name);
        if (len > sizeof r->achName - 1) len = sizeof r->achName - 1;
        std::memcpy(r->achName, e->d_name, len);
        r->cchName = static_cast<UCHAR>(len);
        if (count) *count = 1;
        return NO_ERROR;
    }
    if (count) *count = 0;
    return ERROR_NO_MORE_FILES;
}

APIRET posixFindClose(HDIR dir) {
    auto it = searches().find(dir);
    if (it == searches().end()) return EBADF;
    closedir(it->second.dir);
    searches().erase(it);
    return NO_ERROR;
}
