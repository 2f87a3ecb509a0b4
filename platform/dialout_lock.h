// SPDX-License-Identifier: MIT
// Dial-out locks as Unix serial programs keep them: a UUCP lock file
// LCK..<device name> in the lock directory, holding the owner's process id
// in ASCII (ten characters and a line feed). A lock whose process is gone is
// taken over; one that cannot be read is taken for a live one. The lock
// directory is $ZARNO_LOCK_DIR when that is set, else /var/lock, else
// /run/lock.
#pragma once

#include <string>

#include "platform/os2.h"

// Takes the lock for the device at `path` before it is opened. NO_ERROR with
// the lock file's path in *lockFile, or with an empty one when no lock
// directory can be written (said in one line: the exclusive open and its
// flock still keep other instances of this program out). EBUSY when a live
// process holds the lock (said in one line with that process).
APIRET takeDialoutLock(const std::string& path, std::string* lockFile);

// Removes a lock file taken by takeDialoutLock (if it is still ours).
void releaseDialoutLock(const std::string& lockFile);
