// SPDX-License-Identifier: MIT
// The account of a call for the person who placed it, shown on standard
// error after the call where that is a terminal: each file received with its
// size, each offer skipped and why, each file resumed, each file cut short,
// and how long the call took. The parts of the program that learn these
// things record them here as they happen; nothing is shown without a
// terminal, and the console on standard output is not touched.
//
// Like the progress line, nothing here reads a clock: the call's start and
// end are given in milliseconds from any start (only the difference counts).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Show on standard error if it is a terminal; otherwise show nothing.
void summaryToTerminal();
// Show on this stream (nullptr: nowhere, the default).
void summaryTo(std::FILE* terminal);
// Tests only: collect what would be shown in *sink (nullptr: stop).
void summaryCapture(std::string* sink);

// How many entries the summary lists; what comes after them is only counted,
// so that neither the record nor the text grows with what a far side sends.
constexpr int kSummaryListed = 100;

// The call begins: every record from before is dropped.
void summaryBegin(std::uint32_t nowMs);
// A file arrived whole under this name, `bytes` long.
void summaryReceived(const char* name, std::uint64_t bytes);
// An offer was passed over; the reason is a few words ("name too long").
void summarySkipped(const char* name, const char* reason);
// A file is taken up where an earlier call left it, from this byte on. Its
// end is recorded as for any other file (received or cut short) and shown
// with it.
void summaryResumed(const char* name, std::uint64_t fromByte);
// A file ended before it was whole: `bytes` had come of `announced` (0: the
// sender gave no length). Nothing of it was kept under its name; `kept`: what
// came is kept hidden for the next call to resume.
void summaryCutShort(const char* name, std::uint64_t bytes, std::uint64_t announced,
                     bool kept = false);
// The names the operator asked for (the first word of each request line).
// One without a wildcard that did not arrive in any form is listed as not
// received.
void summaryRequested(const std::vector<std::string>& names);
// Whether the called system's batch began (as a call begins, it is taken to):
// an empty batch is said to have offered nothing; a call that never got
// that far says nothing of offers.
void summaryReceiving(bool begun);
// The names of the files that arrived whole, in the order they came.
std::vector<std::string> summaryReceivedNames();
// A line of the called system's own report on the request, shown under
// "the called system says:".
void summaryReport(const std::string& line);
// The call is over: the summary is shown, if a call was begun and there is
// somewhere to show it. The verdict follows it on standard output.
void summaryEnd(std::uint32_t nowMs);

// The text shown for what was recorded, for a call of this length.
std::string summaryText(std::uint32_t elapsedMs);
