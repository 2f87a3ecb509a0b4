#include "diag/progress.h"
#include "diag/summary.h"
#include "session/session.h"

int main(int argc, char** argv) {
    // Live progress and the summary for a person at a terminal; the tests,
    // which run the program's phases without this entry point, show none.
    progressToTerminal();
    summaryToTerminal();
    return zarnoMain(argc, argv);
}
