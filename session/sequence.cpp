#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "diag/progress.h"
#include "diag/summary.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "session/session.h"
#include "zmodem/receiver.h"
#include "zmodem/sender.h"

const char* portString = nullptr;

const char kHelpText[] =
    "Usage: zarno <port string>\n"
    "port string: COM2, 2, /dev/ttyUSB0 or ttyUSB0, with :19200 to set the bit rate\n"
    "zarno asks for the net, node and telephone number and the files wanted, dials,\n"
    "requests the files and receives them into the current directory.\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "See zarno(1).\n";
ComPort comPort;
ZMEndpoint zmEndpoint;
ZMSession zmSession;

int zarnoMain(int argc, char** argv) {
    conStart();
    errorPending = 0;
    catchEndSignals();
    const bool call = parseArguments(argc, argv);
    if (call && !errorPending) comOpen(&comPort, portString);
    if (call && !errorPending) {
        runSession();
        comClose(&comPort);
    }
    // A signal ends the run however far it got; its line comes last.
    int signal = endSignal();
    if (signal) noteEndSignal();
    // Ctrl-C shows as ^C where the cursor stood: the line that says why the
    // call ended starts on a line of its own.
    if (signal == SIGINT) conStartOwnLine();
    showError();
    // What the call brought, for a person at a terminal, after its last line.
    summaryEnd(linkMsCount(&zmSession, &zmEndpoint));
    if (signal) endBySignal(signal);
    restoreEndSignals();
    return 0;
}

bool parseArguments(int argc, char** argv) {
    if (argc < 2) {
        reportError(kQZR001Usage);
        return true;
    }
    const char* first = argv[1];
    if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
        conPrintf("%s", kHelpText);
        return false;
    }
    if (std::strcmp(first, "--version") == 0 || std::strcmp(first, "-V") == 0) {
        conPrintf("zarno %s\n", ZARNO_VERSION);
        return false;
    }
    // No port name starts with '-': this is an option we do not have.
    if (first[0] == '-') {
        conErrorf("unknown option %s (zarno --help lists the options)", first);
        reportError(kQZR001Usage);
        return true;
    }
    portString = first;
    conPrintf("using port string of %s\n", portString);
    return true;
}

void runSession() {
    attachPort(&zmEndpoint, &comPort);
    // Only the operator lets a called system append to a file that stands
    // here; by default none can grow a local file.
    const char* append = std::getenv("ZARNO_ALLOW_APPEND");
    zmEndpoint.appendAllowed = append && std::strcmp(append, "1") == 0;
    initDefaults(&zmSession);
    attach(&zmSession, &zmEndpoint);
    // A signal that ends the program ends the call after the phase it came in.
    collectRequest();
    // Without the destination there is nothing to call.
    if (noteEndSignal() || isError(kQZR004NoAnswer)) return;
    summaryBegin(linkMsCount(&zmSession, &zmEndpoint));
    // A dial attempt that the modem reported as failed ends the call.
    dialRemote();
    if (noteEndSignal() || isError(kQZR003DialFailed)) return;
    handshake();
    if (noteEndSignal()) return;
    sendRequest();
    if (!errorPending) receiveSession(&zmSession);
    // A file still open here was cut short: it goes, and a file of its name
    // stays as it was.
    fileRelease(&zmSession, &zmEndpoint);
}

void sendRequest() {
    buildSendList(&zmEndpoint, requestWritten ? requestName : "");
    sendSession(&zmSession);
}

void sleepSeconds(unsigned n) { DosSleep(n * 1000); }

bool pauseShown(const char* phase, unsigned seconds, unsigned* elapsed, unsigned total) {
    for (unsigned i = 0; i < seconds; ++i, ++*elapsed) {
        progressWait(phase, *elapsed, total);
        sleepSeconds(1);
        if (endSignal()) return false;
    }
    return true;
}

void resetSession() {
    portString = nullptr;
    comPort = ComPort{};
    fileRelease(&zmSession, &zmEndpoint);
    zmEndpoint = ZMEndpoint{};
    std::free(zmSession.bufStart);
    zmSession = ZMSession{};
    destNet = destNode = 0;
    phoneNumber[0] = '\0';
    requestName[0] = '\0';
    requestWritten = false;
}
