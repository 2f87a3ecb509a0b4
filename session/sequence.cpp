#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "platform/platform.h"
#include "session/session.h"
#include "zmodem/receiver.h"
#include "zmodem/sender.h"

const char* portString = nullptr;
ComPort comPort;
ZMEndpoint zmEndpoint;
ZMSession zmSession;

int zarnoMain(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    errorPending = 0;
    parseArguments(argc, argv);
    if (!errorPending) comOpen(&comPort, portString);
    if (!errorPending) {
        runSession();
        comClose(&comPort);
    }
    showError();
    return 0;
}

void parseArguments(int argc, char** argv) {
    if (argc < 2) {
        reportError(kQZR001Usage);
        return;
    }
    portString = argv[1];
    conPrintf("using port string of %s\n", portString);
}

void runSession() {
    attachPort(&zmEndpoint, &comPort);
    initDefaults(&zmSession);
    attach(&zmSession, &zmEndpoint);
    collectRequest();
    dialRemote();
    handshake();
    sendRequest();
    if (!errorPending) receiveSession(&zmSession);
    // A file still open here was cut short: it goes, and a file of its name
    // stays as it was.
    fileRelease(&zmSession, &zmEndpoint);
}

void sendRequest() {
    buildSendList(&zmEndpoint, requestName);
    sendSession(&zmSession);
}

void sleepSeconds(unsigned n) { DosSleep(n * 1000); }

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
}
