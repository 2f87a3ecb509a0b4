#include "diag/progress.h"

#include <unistd.h>

#include <cinttypes>

#include "diag/console.h"

namespace {

// Longer names are cut so that the line fits an 80-column terminal.
constexpr std::size_t kNameShown = 24;

struct Line {
    std::FILE* terminal = nullptr;
    std::string* sink = nullptr;
    bool active = false;  // a file is under way
    std::string name;
    std::uint32_t size = 0, bytes = 0, from = 0;
    std::uint32_t startMs = 0, lastDrawMs = 0;
    std::size_t shownWidth = 0;  // columns of the drawing on the screen; 0: none
};
Line line;

std::string shownName(const char* name) {
    std::string out = printableName(name);
    if (out.size() > kNameShown) out = out.substr(0, kNameShown - 3) + "...";
    return out;
}

std::string rateText(double bytesPerSecond) {
    char b[32];
    if (bytesPerSecond < 1024)
        std::snprintf(b, sizeof b, "%.0f B/s", bytesPerSecond);
    else if (bytesPerSecond < 1024 * 1024.0)
        std::snprintf(b, sizeof b, "%.1f KiB/s", bytesPerSecond / 1024);
    else
        std::snprintf(b, sizeof b, "%.1f MiB/s", bytesPerSecond / (1024 * 1024));
    return b;
}

// m:ss, or h:mm:ss from an hour on.
std::string clockText(std::uint64_t seconds) {
    char b[32];
    if (seconds >= 3600)
        std::snprintf(b, sizeof b, "%" PRIu64 ":%02u:%02u", seconds / 3600,
                      unsigned(seconds / 60 % 60), unsigned(seconds % 60));
    else
        std::snprintf(b, sizeof b, "%u:%02u", unsigned(seconds / 60), unsigned(seconds % 60));
    return b;
}

void emit(const std::string& text) {
    if (line.sink) {
        line.sink->append(text);
    } else if (line.terminal) {
        std::fputs(text.c_str(), line.terminal);
        std::fflush(line.terminal);
    }
}

// The text drawn over the line shown before, padded to rub out the rest of it.
std::string placed(const std::string& text) {
    std::string out = "\r" + text;
    if (text.size() < line.shownWidth) out.append(line.shownWidth - text.size(), ' ');
    return out;
}

void draw(std::uint32_t nowMs, ProgressState state) {
    const std::string text =
        progressText(line.name.c_str(), line.bytes, line.size, nowMs - line.startMs, state,
                     line.from);
    std::string out = placed(text);
    if (state == ProgressState::Running) {
        line.shownWidth = text.size();
    } else {
        out += '\n';
        line.shownWidth = 0;
    }
    line.lastDrawMs = nowMs;
    // Console lines gathered so far come out first, each on a line of its
    // own, when both streams share the terminal.
    if (!line.sink) conFlush();
    emit(out);
}

}  // namespace

std::string printableName(const char* name) {
    std::string out;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string durationText(std::uint32_t ms) {
    const std::uint32_t tenths = (ms + 50) / 100;
    return clockText(tenths / 10) + "." + std::to_string(tenths % 10);
}

void progressToTerminal() { progressTo(isatty(STDERR_FILENO) ? stderr : nullptr); }
void progressTo(std::FILE* terminal) { line.terminal = terminal; }
void progressCapture(std::string* sink) { line.sink = sink; }

void progressBegin(const char* name, std::uint32_t size, std::uint32_t nowMs, std::uint32_t from) {
    if (!line.terminal && !line.sink) return;
    progressHide();  // a wait shown until now
    line.active = true;
    line.name = name;
    line.size = size;
    line.bytes = from;
    line.from = from;
    line.startMs = nowMs;
    // The first drawing waits one interval: a file that is over by then gets
    // only its last one, and the console lines before it are out of the way.
    line.lastDrawMs = nowMs;
    line.shownWidth = 0;
}

void progressAt(std::uint32_t bytes, std::uint32_t nowMs) {
    if (!line.active) return;
    line.bytes = bytes;
    if (nowMs - line.lastDrawMs >= kProgressIntervalMs) draw(nowMs, ProgressState::Running);
}

void progressEnd(std::uint32_t bytes, std::uint32_t nowMs, bool whole) {
    if (!line.active) return;
    line.bytes = bytes;
    draw(nowMs, whole ? ProgressState::Whole : ProgressState::Stopped);
    line.active = false;
}

void progressWait(const char* phase, std::uint32_t seconds, std::uint32_t limit) {
    if ((!line.terminal && !line.sink) || line.active || !conAtLineStart()) return;
    std::string text = std::string(phase) + "  " + std::to_string(seconds) + " s";
    if (limit) text += " of " + std::to_string(limit);
    const std::string out = placed(text);
    line.shownWidth = text.size();
    if (!line.sink) conFlush();
    emit(out);
}

bool progressHide(std::size_t echoed) {
    if (line.shownWidth == 0) return false;
    emit("\r" + std::string(line.shownWidth + echoed, ' ') + "\r");
    line.shownWidth = 0;
    return true;
}

std::string progressText(const char* name, std::uint32_t bytes, std::uint32_t size,
                         std::uint32_t elapsedMs, ProgressState state, std::uint32_t from) {
    std::string t = shownName(name) + "  " + std::to_string(bytes);
    // A sender may announce less than it sends; then the size says nothing.
    const bool sized = size > 0 && bytes <= size;
    if (sized) {
        t += "/" + std::to_string(size) + "  " +
             std::to_string(std::uint64_t(bytes) * 100 / size) + "%";
    } else {
        t += " bytes";
    }
    // The first second's rate says more about the start than about the line.
    const std::uint32_t moved = bytes > from ? bytes - from : 0;
    const bool rated = moved > 0 && (elapsedMs >= 1000 ||
                                     (state != ProgressState::Running && elapsedMs > 0));
    if (rated) {
        const double rate = moved * 1000.0 / elapsedMs;
        t += "  " + rateText(rate);
        if (state == ProgressState::Running && sized && bytes < size) {
            const auto left = static_cast<std::uint64_t>((size - bytes) / rate + 0.999);
            t += "  " + clockText(left) + " left";
        }
    }
    if (state == ProgressState::Whole) t += "  in " + durationText(elapsedMs);
    if (state == ProgressState::Stopped) t += "  stopped after " + durationText(elapsedMs);
    return t;
}
