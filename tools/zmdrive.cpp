// SPDX-License-Identifier: MIT
// A test driver over the ZMODEM engine alone: opens a line as the program
// does and runs only the sending or only the receiving side, without the
// dialogue, the dialling or the greeting.
//   zmdrive LINE send PATTERN    send the files that match PATTERN
//   zmdrive LINE receive         receive files into the current directory
#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/progress.h"
#include "endpoint/endpoint.h"
#include "serial/comport.h"
#include "zmodem/receiver.h"
#include "zmodem/sender.h"
#include "zmodem/zmsession.h"

namespace {
ComPort port;
ZMEndpoint endpoint;
ZMSession session;
}  // namespace

int main(int argc, char** argv) {
    conStart();
    progressToTerminal();
    bool send = argc == 4 && std::strcmp(argv[2], "send") == 0;
    bool receive = argc == 3 && std::strcmp(argv[2], "receive") == 0;
    if (!send && !receive) {
        std::fprintf(stderr, "usage: zmdrive LINE send PATTERN | zmdrive LINE receive\n");
        return 2;
    }
    comOpen(&port, argv[1]);
    if (errorPending) {
        showError();
        return 1;
    }
    attachPort(&endpoint, &port);
    initDefaults(&session);
    attach(&session, &endpoint);
    if (send) {
        buildSendList(&endpoint, argv[3]);
        sendSession(&session);
    } else {
        receiveSession(&session);
    }
    int failed = errorPending ? 1 : 0;
    comClose(&port);
    showError();
    return failed;
}
