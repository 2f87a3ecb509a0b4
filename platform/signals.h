// SPDX-License-Identifier: MIT
// The signals that end a run early: SIGINT, SIGTERM and SIGHUP. The handler
// only notes which one came. Every wait of the program (a pause, the wait for
// a full line to take more, the wait for output to drain) ends as soon as it
// sees the note, and the program winds down through its usual ends: the file
// being received is dropped, the port closed and its settings given back, a
// line naming the signal printed last. Then the signal is raised again, so
// that whoever started the program sees it end by that signal.
#pragma once

#include <csignal>

extern volatile std::sig_atomic_t endSignalCaught;

// Installs the handler (a signal ignored when the program started stays
// ignored); restoreEndSignals puts back what was there before.
void catchEndSignals();
void restoreEndSignals();

// The signal that came, or 0.
inline int endSignal() { return endSignalCaught; }
const char* endSignalName(int signal);

// When an end signal has come: latches "QZR002 Call ended by signal %s\n" as
// the failure the run ends with (one latched before it is printed first) and
// returns true.
bool latchEndSignal();
inline bool noteEndSignal() { return endSignalCaught != 0 && latchEndSignal(); }

// Gives back every line still open (settings, exclusive mode, locks), then
// ends the program by the signal.
[[noreturn]] void endBySignal(int signal);

// Tests only: no signal noted.
inline void resetEndSignal() { endSignalCaught = 0; }
