#include <fcntl.h>
#include <signal.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix.h"

namespace {

// open and ioctl take their last argument as "...": these give them a shape
// that a pointer can hold.
int openLine(const char* path, int flags) { return ::open(path, flags); }
int ioctlLine(int fd, unsigned long request, void* argument) {
    return ::ioctl(fd, request, argument);
}

constexpr PosixSyscalls kReal = {
    openLine, ::close, ::read, ::write, ::poll, ioctlLine, ::tcgetattr, ::tcsetattr, ::flock,
    ::nanosleep, ::send, ::kill, ::getaddrinfo, ::freeaddrinfo,
};

constinit PosixSyscalls inUse = kReal;

}  // namespace

PosixSyscalls& posixSyscalls() { return inUse; }
const PosixSyscalls& realSyscalls() { return kReal; }
