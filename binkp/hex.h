// SPDX-License-Identifier: MIT
// Hexadecimal digits, as names and CRAM-MD5 write them.
#pragma once

namespace binkp {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// A digit's value in either case, or -1.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace binkp
