// SPDX-License-Identifier: MIT
// The failures that end a binkp call, latched as every other failure is. The
// far side's own words are shown escaped, as its file names are.
#pragma once

inline constexpr const char kBKP001Refused[] = "BKP001 The called system refused the session: %s\n";
inline constexpr const char kBKP002Busy[] = "BKP002 The called system is busy: %s\n";
inline constexpr const char kBKP003NoCram[] =
    "BKP003 The called system offers no CRAM-MD5, and the password is not sent in the clear\n";
inline constexpr const char kBKP004Silent[] =
    "BKP004 The called system sent no frame for %lu seconds\n";
inline constexpr const char kBKP005Closed[] = "BKP005 The called system closed the connection %s\n";
inline constexpr const char kBKP006NoFileData[] =
    "BKP006 Remote sent %lu frames in a row without file data, the last %s\n";
inline constexpr const char kBKP007TooLong[] =
    "BKP007 Remote sent more than the %llu bytes it announced for %s\n";
inline constexpr const char kBKP008Damaged[] = "BKP008 Remote broke the protocol: %s\n";
inline constexpr const char kBKP009SaveFailed[] = "BKP009 Could not save %s\n";
inline constexpr const char kBKP010LineFailed[] = "BKP010 The connection failed while sending\n";
inline constexpr const char kBKP011TooManyFiles[] = "BKP011 Remote offered more than %lu files\n";
inline constexpr const char kBKP012NoRequest[] = "BKP012 Could not read the request file %s\n";
