#include <fcntl.h>
#include <unistd.h>

#include "diag/progress.h"
#include "diag/summary.h"
#include "session/session.h"

int main(int argc, char** argv) {
    // Started with standard input, output or error closed (cron may do
    // that): /dev/null takes its place, so that the port or a file opened
    // later never becomes one of them.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return kExitRefused;
    // Live progress and the summary for a person at a terminal; the tests,
    // which run the program's phases without this entry point, show none.
    progressToTerminal();
    summaryToTerminal();
    return zarnoMain(argc, argv);
}
