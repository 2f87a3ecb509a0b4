#include "diag/console.h"

#include <cstdarg>

#include "diag/progress.h"

namespace {
std::string* captured = nullptr;
std::FILE* input = nullptr;
std::string* capturedErrors = nullptr;
}

int conPrintf(const char* fmt, ...) {
    // A progress line on the screen makes way, so the console line does not
    // run on from it where both share a terminal.
    progressHide();
    va_list ap;
    va_start(ap, fmt);
    int n;
    if (captured) {
        char small[512];
        va_list copy;
        va_copy(copy, ap);
        n = std::vsnprintf(small, sizeof small, fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
            captured->append(small, static_cast<size_t>(n));
        } else if (n >= 0) {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            std::vsnprintf(big.data(), big.size(), fmt, ap);
            captured->append(big.data(), static_cast<size_t>(n));
        }
    } else {
        n = std::vprintf(fmt, ap);
    }
    va_end(ap);
    return n;
}

void conErrorf(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (capturedErrors) {
        capturedErrors->append("zarno: ").append(text).append("\n");
        return;
    }
    progressHide();
    conFlush();
    std::fprintf(stderr, "zarno: %s\n", text);
}

std::FILE* conInput() {
    conFlush();
    return input ? input : stdin;
}

void conStart() {
    // Big enough that a burst of progress lines between two waits costs one
    // write; exit() hands over what is left.
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void conFlush() {
    if (!captured) std::fflush(stdout);
}

void conCapture(std::string* sink) { captured = sink; }
void conSetInput(std::FILE* in) { input = in; }
void conCaptureErrors(std::string* sink) { capturedErrors = sink; }
