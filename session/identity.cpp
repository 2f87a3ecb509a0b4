// SPDX-License-Identifier: MIT
// Who we are to the called system: our FidoNet address, and the session
// password a system that lists us knows us by.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/console.h"
#include "session/session.h"

OurAddress ourAddress;
std::string sessionPassword;

namespace {

// Digits only, at most `top`; *at moves past them.
bool takeNumber(const char** at, unsigned long top, std::uint16_t* value) {
    const char* p = *at;
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9' && p - *at < 6) v = v * 10 + static_cast<unsigned long>(*p++ - '0');
    if (p == *at || v > top || (*p >= '0' && *p <= '9')) return false;
    *value = static_cast<std::uint16_t>(v);
    *at = p;
    return true;
}

// A domain as 5D addresses carry it: a letter or digit first, then letters,
// digits, '.', '-' and '_'.
bool domainText(const char* text) {
    const std::size_t n = std::strlen(text);
    if (n == 0 || n >= sizeof OurAddress{}.domain) return false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && (p == text || (c != '.' && c != '-' && c != '_'))) return false;
    }
    return true;
}

}  // namespace

bool addressText(const char* text, OurAddress* out) {
    OurAddress a;
    const char* p = text;
    if (!takeNumber(&p, 65535, &a.zone) || a.zone == 0 || *p++ != ':') return false;
    if (!takeNumber(&p, 65535, &a.net) || *p++ != '/') return false;
    if (!takeNumber(&p, 65535, &a.node)) return false;
    if (*p == '.' && (++p, !takeNumber(&p, 65535, &a.point))) return false;
    if (*p == '@') {
        if (!domainText(p + 1)) return false;
        std::snprintf(a.domain, sizeof a.domain, "%s", p + 1);
    } else if (*p != '\0') {
        return false;
    }
    *out = a;
    return true;
}

std::string addressShown(const OurAddress& a, const char* defaultDomain) {
    char text[64];
    const char* domain = a.domain[0] ? a.domain : defaultDomain;
    int n = std::snprintf(text, sizeof text, "%u:%u/%u", a.zone, a.net, a.node);
    if (a.point != 0) n += std::snprintf(text + n, sizeof text - n, ".%u", a.point);
    if (domain && domain[0]) std::snprintf(text + n, sizeof text - n, "@%s", domain);
    return text;
}

// The first line of the file, its CR and LF dropped. The file's bytes are
// read into a bounded buffer and wiped there; nothing of them is shown.
bool readPasswordFile(const char* path, std::string* password, const char** why) {
    const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "not a regular file";
        return false;
    }
    // A secret others can read is no secret: said, and used all the same.
    if (st.st_mode & (S_IRGRP | S_IROTH))
        conErrorf("--password-file %s can be read by other users (chmod 600 it)", path);
    char buffer[kPasswordMax + 2];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    const int error = errno;
    ::close(fd);
    if (n < 0) {
        *why = std::strerror(error);
        return false;
    }
    std::size_t length = 0;
    while (length < static_cast<std::size_t>(n) && buffer[length] != '\n') ++length;
    const bool ended = length < static_cast<std::size_t>(n) || n < static_cast<ssize_t>(sizeof buffer);
    if (length > 0 && buffer[length - 1] == '\r') --length;
    *why = nullptr;
    if (!ended || length > kPasswordMax)
        *why = "its first line is longer than the 64 characters a password may have";
    else if (length == 0)
        *why = "its first line is empty";
    else if (std::memchr(buffer, '\0', length))
        *why = "its first line holds a NUL byte";
    if (!*why) password->assign(buffer, length);
    // The stack keeps no copy once the call is over.
    volatile char* wipe = buffer;
    for (std::size_t i = 0; i < sizeof buffer; ++i) wipe[i] = 0;
    return *why == nullptr;
}

void forgetPassword() {
    std::fill(sessionPassword.begin(), sessionPassword.end(), '\0');
    sessionPassword.clear();
}
