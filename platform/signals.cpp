/*
 * Keeps the first SIGINT, SIGTERM or SIGHUP in a flag that the rest of the program polls, and
 * later lets the process die by that signal. catchEndSignals saves each old action in the table
 * that restoreEndSignals puts back. endBySignal comes last, since it does not return.
 */
#include "platform/signals.h"

#include <cstdio>
#include <cstdlib>

#include "diag/latch.h"
#include "diag/messages.h"

volatile std::sig_atomic_t endSignalCaught = 0;

void releaseOpenLines();  // the POSIX layer

namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction before[sizeof kEndSignals / sizeof kEndSignals[0]];
bool installed = false;

// Stores a flag and nothing else, as it may interrupt any code; a second signal does not replace
// the first.
extern "C" void onEndSignal(int signal) {
    if (endSignalCaught == 0) endSignalCaught = signal;
}

}  // namespace

void catchEndSignals() {
    for (unsigned i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
        sigaction(kEndSignals[i], nullptr, &before[i]);
        if (before[i].sa_handler == SIG_IGN) continue;
        struct sigaction sa{};
        sa.sa_handler = onEndSignal;
        sigemptyset(&sa.sa_mask);
        // No SA_RESTART: a read of the operator's answer comes back at once.
        sa.sa_flags = 0;
        sigaction(kEndSignals[i], &sa, nullptr);
    }
    installed = true;
}

void restoreEndSignals() {
    if (!installed) return;
    for (unsigned i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i)
        sigaction(kEndSignals[i], &before[i], nullptr);
    installed = false;
}

const char* endSignalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "unknown";
    }
}

bool latchEndSignal() {
    reportLast(kQZR002Signal, endSignalName(endSignalCaught));
    return true;
}

void endBySignal(int signal) {
    releaseOpenLines();
    // Death by a signal and _Exit both skip stdio's own flush.
    std::fflush(nullptr);
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    // Reached only if raise returns; SIGINT, which is 2, would give status 130.
    std::_Exit(128 + signal);
}
