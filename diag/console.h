// SPDX-License-Identifier: MIT
// Console output and input. Everything the program says goes to standard
// output through conPrintf; tests may capture it instead. The operator's
// answers are read from conInput (standard input unless a test sets it).
#pragma once

#include <cstdio>
#include <string>

int conPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A name as the console shows it. A name the far side offered may hold any
// byte, and the controls among them would act on the operator's terminal
// (retitle it, clear it, forge a line of its own): C0 controls, DEL and the
// C1 controls 0x80 to 0x9F are shown as \xHH, every other byte as it is. A
// name too long for the text is cut before a whole byte.
struct VisibleName {
    explicit VisibleName(const char* name);
    char text[4 * 80 + 1];
};
// Quiet: what conPrintf prints while the trace is on (the greeting and the
// transfer) is left off standard output, but for the system's return codes.
// The line that ends the call is printed after the trace, and still shows.
void conSetQuiet(bool quiet);
void conTrace(bool on);
// True when the last thing printed ended a line (or nothing was printed).
bool conAtLineStart();
// Ends the line the terminal's cursor is on (after the echo of a key such as
// ^C, `echoed` columns wide), on the terminal standard error or else
// standard output is; nothing where neither is one, or while the console is
// captured. A live line on the screen is taken away instead, and the echo
// with it.
void conStartOwnLine(std::size_t echoed = 0);
// A failure in words for a person, on standard error whatever that is:
// "zarno: " and the text, as a line. It comes after the console lines
// printed before it, where both streams share a terminal.
void conErrorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A copy of every console line, each after the local date and time, appended
// to this open file (-1: none, the default). A line left without its line
// feed is written when the copy ends (conLogTo(-1)), which closes the file.
void conLogTo(int fd);

// The operator's answers; asking for one hands over the lines printed so far,
// the questions among them.
std::FILE* conInput();

// Lines are gathered and handed to standard output in one go: before every
// wait (a pause, a read that finds nothing, the operator's answer) and at
// exit. conStart sets that up at the start of a program; conFlush is the
// hand-over, for those waits and for a way out that skips exit().
void conStart();
void conFlush();

// Tests only: collect output in *sink (nullptr: back to standard output), and
// read the dialogue from another stream (nullptr: standard input).
void conCapture(std::string* sink);
void conSetInput(std::FILE* in);
// Tests only: collect the lines of conErrorf in *sink (nullptr: standard error).
void conCaptureErrors(std::string* sink);
