// SPDX-License-Identifier: MIT
// The live progress line of a file being received, for a person watching
// the call on a terminal: the name, bytes so far out of the size the sender
// announced, the rate and the time left, redrawn in place a few times a
// second and ended when the file ends. It is drawn on standard error and only
// where that is a terminal, so the console on standard output and every log
// made of the program's output stay as they are.
//
// Nothing here reads a clock: every call is given the time in milliseconds
// (from any start; only differences count, and they may wrap).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Draw on standard error if it is a terminal; otherwise draw nothing at all.
void progressToTerminal();
// Draw on this stream (nullptr: nowhere, the default).
void progressTo(std::FILE* terminal);
// Tests only: collect what would be drawn in *sink (nullptr: stop).
void progressCapture(std::string* sink);

// A file starts at `from` bytes (0, or where an interrupted file resumes);
// size is what the sender announced (0: unknown).
void progressBegin(const char* name, std::uint32_t size, std::uint32_t nowMs,
                   std::uint32_t from = 0);
// Bytes so far; redraws only if the last drawing is old enough.
void progressAt(std::uint32_t bytes, std::uint32_t nowMs);
// The file is over (whole: it arrived complete): the last drawing, and a
// line feed, so whatever comes next starts on a line of its own.
void progressEnd(std::uint32_t bytes, std::uint32_t nowMs, bool whole);
// A wait with nothing else to show: the phase and how long it has lasted,
// in whole seconds, out of `limit` (0: none shown), as in
// "waiting for CONNECT  12 s of 30". Drawn in place like a file's line and
// taken away before the next console line. Not drawn while a file's line is
// up, nor while the console's last line is unfinished (the modem's echo),
// which the drawing would cover.
void progressWait(const char* phase, std::uint32_t seconds, std::uint32_t limit);
// Takes a drawn line off the screen before the console writes a line; the
// next drawing puts it back. True when there was one. `echoed`: columns the
// terminal drew after it (its echo of a key), rubbed out with it.
bool progressHide(std::size_t echoed = 0);

// The shortest time between two drawings.
constexpr std::uint32_t kProgressIntervalMs = 250;

// What the line says about the file: still arriving, arrived whole, or
// broken off.
enum class ProgressState { Running, Whole, Stopped };

// A name as a terminal can show it: a name offered by the far side may hold
// any byte, and control characters would act on the terminal, so each byte
// outside printable ASCII is shown as '?'.
std::string printableName(const char* name);
// How long something took, in the one form every finished time is shown in:
// minutes, seconds and tenths (0:00.4, 0:21.0, 1:02:03.5 from an hour on).
std::string durationText(std::uint32_t ms);

// The text of one drawing, without the carriage return and padding around it.
// The rate counts only the bytes since `from`: those of this call.
std::string progressText(const char* name, std::uint32_t bytes, std::uint32_t size,
                         std::uint32_t elapsedMs, ProgressState state, std::uint32_t from = 0);
