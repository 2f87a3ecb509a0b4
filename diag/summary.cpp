#include "diag/summary.h"

#include <strings.h>
#include <unistd.h>

#include <vector>

#include "diag/console.h"
#include "diag/progress.h"

namespace {

enum class Outcome { Received, Skipped, CutShort, Resumed };

struct Entry {
    Entry(Outcome o, const char* n) : outcome(o), name(n) {}
    Outcome outcome;
    std::string name;
    std::uint64_t bytes = 0;      // received, or had come when cut short
    std::uint64_t announced = 0;  // cut short: of how many (0: unknown)
    std::uint64_t resumedAt = 0;  // taken up from this byte
    bool resumed = false;
    bool kept = false;            // cut short: kept to resume
    std::string reason;           // skipped
};

struct Summary {
    std::FILE* terminal = nullptr;
    std::string* sink = nullptr;
    bool begun = false;  // a call was placed
    std::uint32_t startMs = 0;
    std::vector<Entry> entries;  // at most kSummaryListed
    std::uint64_t unlisted = 0;  // files and offers past the list
    std::vector<std::string> requested;
    std::vector<bool> requestedPastList;  // offered among the files past the list
    bool receiving = true;  // the called system's batch began
    std::vector<std::string> report;
};
Summary summary;

// A new entry, or nullptr once the list is full: the entry is then counted,
// and a requested name among them is known to have come.
Entry* newEntry(Outcome outcome, const char* name) {
    if (summary.entries.size() >= static_cast<std::size_t>(kSummaryListed)) {
        ++summary.unlisted;
        for (std::size_t i = 0; i < summary.requested.size(); ++i)
            if (strcasecmp(summary.requested[i].c_str(), name) == 0)
                summary.requestedPastList[i] = true;
        return nullptr;
    }
    return &summary.entries.emplace_back(outcome, name);
}

// A file recorded as resumed and not yet ended takes its end in its entry.
Entry* entryFor(const char* name, Outcome outcome) {
    for (auto& e : summary.entries)
        if (e.outcome == Outcome::Resumed && e.name == name) {
            e.outcome = outcome;
            return &e;
        }
    return newEntry(outcome, name);
}

bool wildcard(const std::string& name) { return name.find_first_of("*?[") != std::string::npos; }

// Whether a requested name came in any form: received, skipped, resumed or
// cut short. A called system may give a name in another case than asked.
bool offered(const std::string& name) {
    for (const auto& e : summary.entries)
        if (strcasecmp(e.name.c_str(), name.c_str()) == 0) return true;
    return false;
}

std::string bytesText(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

void summaryToTerminal() { summaryTo(isatty(STDERR_FILENO) ? stderr : nullptr); }
void summaryTo(std::FILE* terminal) { summary.terminal = terminal; }
void summaryCapture(std::string* sink) { summary.sink = sink; }

void summaryBegin(std::uint32_t nowMs) {
    summary.begun = true;
    summary.startMs = nowMs;
    summary.entries.clear();
    summary.unlisted = 0;
    summary.requested.clear();
    summary.requestedPastList.clear();
    summary.receiving = true;
    summary.report.clear();
}

void summaryRequested(const std::vector<std::string>& names) {
    summary.requested = names;
    summary.requestedPastList.assign(names.size(), false);
}

void summaryReceiving(bool begun) { summary.receiving = begun; }

std::vector<std::string> summaryReceivedNames() {
    std::vector<std::string> names;
    for (const auto& e : summary.entries)
        if (e.outcome == Outcome::Received) names.push_back(e.name);
    return names;
}

void summaryReport(const std::string& line) { summary.report.push_back(line); }

void summaryReceived(const char* name, std::uint64_t bytes) {
    if (Entry* e = entryFor(name, Outcome::Received)) e->bytes = bytes;
}

void summarySkipped(const char* name, const char* reason) {
    if (Entry* e = newEntry(Outcome::Skipped, name)) e->reason = reason;
}

// Past the list, a resumed file is counted once, by its end.
void summaryResumed(const char* name, std::uint64_t fromByte) {
    if (summary.entries.size() >= static_cast<std::size_t>(kSummaryListed)) return;
    Entry* e = newEntry(Outcome::Resumed, name);
    e->resumed = true;
    e->resumedAt = fromByte;
}

void summaryCutShort(const char* name, std::uint64_t bytes, std::uint64_t announced, bool kept) {
    Entry* e = entryFor(name, Outcome::CutShort);
    if (!e) return;
    e->bytes = bytes;
    e->announced = announced;
    e->kept = kept;
}

void summaryEnd(std::uint32_t nowMs) {
    if (!summary.begun) return;
    summary.begun = false;
    if (!summary.terminal && !summary.sink) return;
    const std::string text = summaryText(nowMs - summary.startMs);
    if (summary.sink) {
        summary.sink->append(text);
        return;
    }
    // After the console's last lines, on a line of its own.
    progressHide();
    conFlush();
    std::fputs(text.c_str(), summary.terminal);
    std::fflush(summary.terminal);
}

std::string summaryText(std::uint32_t elapsedMs) {
    std::string t = "call summary, " + durationText(elapsedMs) + ":\n";
    if (summary.entries.empty() && summary.receiving) t += "  no file offered\n";
    for (const auto& e : summary.entries) {
        const std::string name = printableName(e.name.c_str());
        switch (e.outcome) {
            case Outcome::Received:
                t += "  received   " + name + "  " + bytesText(e.bytes);
                break;
            case Outcome::Skipped:
                t += "  skipped    " + name + "  " + e.reason;
                break;
            case Outcome::CutShort:
                t += "  cut short  " + name + "  " + bytesText(e.bytes) +
                     (e.announced ? " of " + std::to_string(e.announced) : std::string()) +
                     (e.kept ? ", kept to resume" : ", not kept");
                break;
            case Outcome::Resumed:  // and never ended: the call broke off first
                t += "  resumed    " + name;
                break;
        }
        if (e.resumed) t += ", resumed from byte " + std::to_string(e.resumedAt);
        t += "\n";
    }
    if (summary.unlisted) t += "  and " + std::to_string(summary.unlisted) + " more not listed\n";
    for (std::size_t i = 0; i < summary.requested.size(); ++i) {
        const std::string& name = summary.requested[i];
        if (!wildcard(name) && !offered(name) && !summary.requestedPastList[i])
            t += "  not received  " + printableName(name.c_str()) + "\n";
    }
    if (!summary.report.empty()) {
        t += "the called system says:\n";
        for (const auto& line : summary.report) t += "  " + printableName(line.c_str()) + "\n";
    }
    return t;
}
