// SPDX-License-Identifier: MIT
// Our own declarations of the operating-system services that the serial,
// link and file code calls, with the call shapes of the OS/2 base API that the
// program was designed around. Nothing here is tied to one system: the
// services sit behind the table in platform.h.
#pragma once

#include <cstdint>

using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using UCHAR = std::uint8_t;
using APIRET = ULONG;
using HFILE = ULONG;
using HDIR = ULONG;

// DosOpen
constexpr ULONG FILE_NORMAL = 0x0000;
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;

// DosDevIOCtl, category 1: the asynchronous (serial) port functions.
constexpr ULONG IOCTL_ASYNC = 0x0001;
constexpr ULONG ASYNC_SETLINECTRL = 0x0042;
constexpr ULONG ASYNC_EXTSETBAUDRATE = 0x0043;
constexpr ULONG ASYNC_SETBREAKOFF = 0x0045;
constexpr ULONG ASYNC_SETMODEMCTRL = 0x0046;
constexpr ULONG ASYNC_SETBREAKON = 0x004B;
constexpr ULONG ASYNC_GETINQUECOUNT = 0x0068;

// DosQuerySysInfo: the one value asked for, milliseconds since an arbitrary
// start (it wraps after about 49 days; only differences are used).
constexpr ULONG QSV_MS_COUNT = 14;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;

// DosFindFirst/Next/Close
constexpr HDIR HDIR_CREATE = 0xFFFFFFFFu;
constexpr ULONG FIL_STANDARD = 1;
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_NO_MORE_FILES = 18;

// The result record of a directory search at the standard information level:
// 286 bytes, the found name NUL-terminated in achName without a directory.
#pragma pack(push, 1)
struct FILEFINDBUF3 {
    ULONG oNextEntryOffset;
    USHORT fdateCreation, ftimeCreation;
    USHORT fdateLastAccess, ftimeLastAccess;
    USHORT fdateLastWrite, ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
    UCHAR cchName;
    char achName[257];
};
#pragma pack(pop)
static_assert(sizeof(FILEFINDBUF3) == 286, "the search record is 286 bytes");
