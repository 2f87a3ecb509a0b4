#include "endpoint/fileinfo.h"

namespace {

// One field of digits in the given base, ended by a space or the string's
// end. Anything else (a sign, a letter, an overflow) makes the field unknown.
bool field(const char*& p, int base, long long* value) {
    while (*p == ' ') ++p;
    const char* start = p;
    unsigned long long v = 0;
    constexpr unsigned long long kLimit = 1ULL << 62;
    while (*p >= '0' && *p < '0' + base) {
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(*p - '0');
        if (v >= kLimit) return false;
        ++p;
    }
    if (p == start || (*p != ' ' && *p != '\0')) return false;
    *value = static_cast<long long>(v);
    return true;
}

}  // namespace

OfferedFileInfo parseFileInfo(const char* information) {
    OfferedFileInfo info;
    if (!information) return info;
    const char* p = information;
    info.hasLength = field(p, 10, &info.length);
    if (info.hasLength) info.hasDate = field(p, 8, &info.date);
    return info;
}
