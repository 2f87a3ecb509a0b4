/*
 * Formats a failure into fixed buffers and holds it until showError prints it through conPrintf.
 * The unformatted template is kept beside the text, so isError can recognise a failure whatever
 * its arguments were.
 */
#include "diag/latch.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/console.h"
#include "diag/messages.h"

std::uint32_t errorPending = 0;
char errorTemplate[300];
char errorText[300];

namespace {
void latch(const char* tmpl, va_list ap) {
    std::snprintf(errorTemplate, sizeof errorTemplate, "%s", tmpl);
    const int n = std::vsnprintf(errorText, sizeof errorText, tmpl, ap);
    // A message cut short by a long argument (a name of escaped bytes) still
    // ends its line, so the next console line does not run on from it.
    const size_t length = std::strlen(tmpl);
    // vsnprintf returns the length it wanted: from 300 on, only 299 characters were kept, and the
    // last, at index 298, gives way to the line feed.
    if (n >= static_cast<int>(sizeof errorText) && length > 0 && tmpl[length - 1] == '\n')
        errorText[sizeof errorText - 2] = '\n';
    errorPending = 1;
}
}  // namespace

void reportError(const char* tmpl, ...) {
    if (errorPending) return;
    va_list ap;
    va_start(ap, tmpl);
    latch(tmpl, ap);
    va_end(ap);
}

void reportLast(const char* tmpl, ...) {
    // The same failure already pending keeps its first arguments.
    if (isError(tmpl)) return;
    showError();
    va_list ap;
    va_start(ap, tmpl);
    latch(tmpl, ap);
    va_end(ap);
}

bool isError(const char* tmpl) {
    return errorPending && std::strcmp(errorTemplate, tmpl) == 0;
}

void showError() {
    if (!errorPending) return;
    // Through "%s", since the finished text may itself hold percent signs.
    conPrintf("%s", errorText);
    errorPending = 0;
}

void clearError() { errorPending = 0; }

void* allocOrReport(std::size_t size) {
    void* p = std::malloc(size);
    // malloc may return null for size 0, which is no failure.
    if (!p && size != 0) reportError(kESL001NoMemory, static_cast<unsigned long>(size));
    return p;
}

void resetLatch() {
    errorPending = 0;
    errorTemplate[0] = '\0';
    errorText[0] = '\0';
}
