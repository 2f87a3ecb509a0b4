#include "diag/progress.h"
#include "session/session.h"

int main(int argc, char** argv) {
    // Live progress for a person at a terminal; the tests, which run the
    // program's phases without this entry point, draw none.
    progressToTerminal();
    return zarnoMain(argc, argv);
}
