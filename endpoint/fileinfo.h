// SPDX-License-Identifier: MIT
// The fields of a ZFILE offer's information string that this program uses:
// the length in decimal, then the modification date in octal seconds since
// 1970, separated by spaces. Senders may stop after any field, so each one is
// taken only when it is there and well formed.
#pragma once

struct OfferedFileInfo {
    bool hasLength = false;
    long long length = 0;
    bool hasDate = false;
    long long date = 0;  // seconds since 1970
};

OfferedFileInfo parseFileInfo(const char* information);
