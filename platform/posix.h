// SPDX-License-Identifier: MIT
// The POSIX layer's own declarations, for its files and its tests only: the
// platform object, the directory search, and the table of the system calls
// the layer makes. Like a VFS's system-call table, every entry can be
// replaced, so that a test can make one call fail or stall where a real
// device would not.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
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
    ssize_t (*send)(int fd, const void* bytes, size_t length, int flags);
    // Whether a lock's process lives (signal 0).
    int (*kill)(pid_t pid, int signal);
    // The address lookup of a line over IP: a test gives a name the
    // addresses it wants, in its order, and frees what it gave.
    int (*getaddrinfo)(const char* host, const char* port, const addrinfo* hints,
                       addrinfo** found);
    void (*freeaddrinfo)(addrinfo* found);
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

// Connecting, every address of the name included, takes at most this long.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// The addresses of a name race: each is tried this long after the one
// before it (at once when every attempt before it has failed), the attempts
// under way go on, and the first connection made is the one kept. An address
// that never answers delays the next one by this, not by the whole bound.
constexpr auto kNextAddressAfter = std::chrono::milliseconds(250);
// At most this many attempts are under way at once; the rest wait for one to end.
constexpr unsigned kAttemptsAtOnce = 8;
// The resolver's failures are not errno values: they are returned as this
// plus the resolver's own (negated) code, and told in its words.
constexpr APIRET kResolverError = 0x10000;

// False when the name is not one of the two forms, or is one but unusable
// (no host, a port that is not 1 to 65535). The prefix gives `telnet`.
bool parseNetworkName(const char* name, NetworkName* out);
// The addresses of the name (freed with posixSyscalls().freeaddrinfo), or
// the reason there are none.
APIRET lookUpNetwork(const NetworkName& where, addrinfo** found);
// A connected, non-blocking socket in *fd, or the reason there is none.
APIRET connectNetwork(const NetworkName& where, int* fd);
const char* resolverWords(APIRET rc);
