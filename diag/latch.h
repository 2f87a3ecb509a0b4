// SPDX-License-Identifier: MIT
// The one error latch: the first failure reported is kept until it is shown
// or cleared; failures reported meanwhile are dropped.
#pragma once

#include <cstddef>
#include <cstdint>

extern std::uint32_t errorPending;
extern char errorTemplate[300];
extern char errorText[300];

void reportError(const char* tmpl, ...) __attribute__((format(printf, 1, 2)));
// Latches the failure that ends the run, to be printed last: a different one
// latched before it is printed first.
void reportLast(const char* tmpl, ...) __attribute__((format(printf, 1, 2)));
bool isError(const char* tmpl);
void showError();
void clearError();
void* allocOrReport(std::size_t size);

// Tests only: back to the state at program start.
void resetLatch();
