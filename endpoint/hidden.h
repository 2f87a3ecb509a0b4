// SPDX-License-Identifier: MIT
// The hidden names a file being received lives under beside its final name,
// and the index of those names in the receiving directory.
#pragma once

#include <set>
#include <string>

// Beside its final name NAME, a file being received lives under one of two
// hidden names until it is whole:
//   .NAME.zarno-XXXXXX             a temporary file (six random letters or
//                                  digits): removed when the file is cut short;
//   .NAME.zarno-part-LENGTH-DATE   the partial file of an offer that announced
//                                  this length and date (both in decimal):
//                                  kept when the file is cut short, and taken
//                                  up again by the next offer of the same file.
// What the offer said is kept in the partial's own name rather than in a
// record beside it: the two can never disagree or be parted, the partial
// bears it from the moment it is created (so even what a run killed
// outright leaves is known), and it needs nothing of the file system but
// names.
constexpr char kHiddenMark[] = ".zarno-";
constexpr char kPartialMark[] = "part-";
constexpr unsigned kSuffixLength = 6;

enum class Hidden { None, Temporary, Partial };

// Which of our hidden names for `local` the entry is, if any.
Hidden hiddenOf(const char* entry, const char* local);

// Whether a name may be one of our hidden names, of whatever file.
bool mayBeHidden(const char* name);

// The names in directory `dir` (AT_FDCWD: the current one) that may be our
// hidden names, as it holds them now.
const std::set<std::string>& hiddenNamesIn(int dir);
