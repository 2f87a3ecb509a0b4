// SPDX-License-Identifier: MIT
// The POSIX layer's own declarations, for its files and its tests only: the
// platform object, the directory search, and the table of the system calls
// the layer makes. Like a VFS's system-call table, every entry can be
// replaced, so that a test can make one call fail or stall where a real
// device would not.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>

#include <ctime>

#include "platform/platform.h"

struct PosixSyscalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t length);
    ssize_t (*write)(int fd, const void* bytes, size_t length);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    int (*tcgetattr)(int fd, termios* settings);
    int (*tcsetattr)(int fd, int when, const termios* settings);
    int (*flock)(int fd, int operation);
    int (*nanosleep)(const timespec* asked, timespec* left);
};

// The calls in use; the real ones unless a test has replaced some.
PosixSyscalls& posixSyscalls();
// The real calls, to put back.
const PosixSyscalls& realSyscalls();

Platform& posixPlatform();

// The directory search: DosFindFirst, DosFindNext and DosFindClose on POSIX.
APIRET posixFindFirst(const char* pattern, HDIR* dir, void* result, ULONG resultLen,
                      ULONG* count);
APIRET posixFindNext(HDIR dir, void* result, ULONG resultLen, ULONG* count);
APIRET posixFindClose(HDIR dir);
