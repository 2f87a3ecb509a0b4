/*
 * Holds the state shared by the simulator and the helpers for its log, waits and hang-ups. The
 * deadline must be set before within() or awaitRelease() is called, since it bounds both. Once
 * passToCaller() has closed the line, awaitRelease() succeeds at once.
 */
#include <cstdarg>

#include "simulator/farside.h"

namespace farside {

Options opt;
Clock::time_point started;
Clock::time_point deadline;
std::FILE* logFile = stderr;
Line line;

void logf(const char* fmt, ...) {
    double t = std::chrono::duration<double>(Clock::now() - started).count();
    std::fprintf(logFile, "[%8.3f] ", t);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(logFile, fmt, ap);
    va_end(ap);
    std::fputc('\n', logFile);
    std::fflush(logFile);
}

// Gives 0 once less than a millisecond is left; the cap keeps the count within an int.
int msUntil(Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    if (left < 0) return 0;
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

Clock::time_point within(int ms) {
    auto t = Clock::now() + std::chrono::milliseconds(ms);
    return t < deadline ? t : deadline;
}

void sleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted sleep leaves the remainder in ts, so it resumes rather than restarts.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool awaitRelease() {
    if (line.fd() < 0) return true;
    auto until = deadline;
    while (!line.hungUp()) {
        // fill() fails on timeout and hang-up alike; hungUp() tells them apart.
        if (!line.fill(until)) {
            if (!line.hungUp()) return false;
            break;
        }
        line.takeBuffered();
    }
    logf("caller released the line");
    return true;
}

bool passToCaller(const char* tool, const char* bytes, size_t n, long long* sent) {
    size_t take = n;
    // With a limit of 1000, 900 sent and n 200, take becomes 100.
    if (opt.hangupAfter >= 0 && *sent + static_cast<long long>(n) >= opt.hangupAfter)
        take = static_cast<size_t>(opt.hangupAfter - *sent);
    line.write(bytes, take);
    *sent += static_cast<long long>(take);
    if (opt.hangupAfter < 0 || *sent < opt.hangupAfter) return false;
    logf("hanging up after %lld bytes from %s", *sent, tool);
    line.close();
    return true;
}

}  // namespace farside
