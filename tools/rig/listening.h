// SPDX-License-Identifier: MIT
// The port a child listens on, read back from /proc: a listener started on
// port 0 gets a port the system chose, so that far sides running side by
// side never meet, and nobody has to guess a free port beforehand.
#pragma once

#include <sys/types.h>

namespace rig {

// The IPv4 port a process listens on, or 0 while it listens on none.
int listeningPort(pid_t pid);

}  // namespace rig
