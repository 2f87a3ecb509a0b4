/*
 * Opens a pseudo-terminal pair in raw mode and owns both descriptors, which close or the
 * destructor releases.
 */
#include "rig/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rig {

Pty::~Pty() { close(); }

bool Pty::open(std::string* error) {
    char name[128] = {};
    termios raw{};
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    // VMIN 1 with VTIME 0 makes a blocking read wait for at least one byte, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        if (error) *error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    slaveName = name;
    return true;
}

void Pty::closeSlave() {
    if (slave >= 0) ::close(slave);
    // The -1 makes a later close, such as the destructor's, skip this descriptor.
    slave = -1;
}

void Pty::close() {
    closeSlave();
    if (master >= 0) ::close(master);
    master = -1;
}

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace rig
