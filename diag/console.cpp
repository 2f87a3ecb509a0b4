#include "diag/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "diag/progress.h"

namespace {
std::string* captured = nullptr;
std::FILE* input = nullptr;
std::string* capturedErrors = nullptr;
bool atLineStart = true;
bool quiet = false;
bool tracing = false;

// In quiet mode, what the trace prints is left off: all but the system's
// return codes. The failures it recovers from go too; the one that ends the
// call is printed after the trace.
bool leftOff(const char* fmt) {
    if (!quiet || !tracing) return false;
    return std::strncmp(fmt, "rc from ", 8) != 0 && std::strncmp(fmt, "only wrote ", 11) != 0;
}
}

VisibleName::VisibleName(const char* name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t n = 0;
    for (const char* p = name; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (n + (control ? 4 : 1) >= sizeof text) break;
        if (!control) {
            text[n++] = static_cast<char>(c);
            continue;
        }
        text[n++] = '\\';
        text[n++] = 'x';
        text[n++] = kHex[c >> 4];
        text[n++] = kHex[c & 0xF];
    }
    text[n] = '\0';
}

namespace {
int logFd = -1;
std::string logLine;  // the line being printed, until its line feed
bool logFailed = false;

void logWrite(const std::string& line) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    const std::string text = stamp + line;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(logFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!logFailed) {
                logFailed = true;
                std::fprintf(stderr, "zarno: the log could not be written: %s\n",
                             std::strerror(n < 0 ? errno : EIO));
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The console's text, cut into lines for the log.
void logText(const char* text, std::size_t n) {
    for (std::size_t at = 0; at < n;) {
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', n - at));
        const std::size_t upto = end ? static_cast<std::size_t>(end - text) + 1 : n;
        logLine.append(text + at, upto - at);
        if (end) {
            logWrite(logLine);
            logLine.clear();
        }
        at = upto;
    }
}

int conText(const char* text, int n) {
    if (n <= 0) return n;
    if (logFd >= 0) logText(text, static_cast<std::size_t>(n));
    if (captured)
        captured->append(text, static_cast<size_t>(n));
    else
        std::fwrite(text, 1, static_cast<size_t>(n), stdout);
    // Where the next drawing may go: only at the start of a line.
    atLineStart = text[n - 1] == '\n';
    return n;
}
}  // namespace

int conPrintf(const char* fmt, ...) {
    if (leftOff(fmt)) return 0;
    // A progress line on the screen makes way, so the console line does not
    // run on from it where both share a terminal.
    progressHide();
    // A text with nothing to fill in (the trace's lines mostly) goes as it is.
    if (std::strchr(fmt, '%') == nullptr) return conText(fmt, std::strlen(fmt));
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    const char* text = small;
    std::string big;
    if (n >= 0 && static_cast<size_t>(n) >= sizeof small) {
        big.assign(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, ap);
        text = big.data();
    }
    va_end(ap);
    return conText(text, n);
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

bool conAtLineStart() { return atLineStart; }

void conSetQuiet(bool on) { quiet = on; }
void conTrace(bool on) { tracing = on; }


void conStartOwnLine(std::size_t echoed) {
    if (captured) return;
    // Taking a drawn line away leaves the cursor at the start of the line.
    if (progressHide(echoed)) return;
    conFlush();
    if (isatty(STDERR_FILENO))
        std::fputs("\n", stderr);
    else if (isatty(STDOUT_FILENO))
        conPrintf("\n");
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
    // The operator's answers are taken a character at a time, and none is
    // read ahead into a buffer: a wait for input then looks at the terminal
    // itself, and a line typed ahead stays there for the questions after.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
}

void conFlush() {
    if (!captured) std::fflush(stdout);
}

void conCapture(std::string* sink) { captured = sink; }
void conSetInput(std::FILE* in) { input = in; }
void conCaptureErrors(std::string* sink) { capturedErrors = sink; }

void conLogTo(int fd) {
    if (logFd >= 0) {
        if (!logLine.empty()) logWrite(logLine + "\n");
        ::close(logFd);
    }
    logLine.clear();
    logFailed = false;
    logFd = fd;
}
