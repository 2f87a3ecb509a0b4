// SPDX-License-Identifier: MIT
// The engine on the scripted line with a transfer buffer owned by the test,
// for tests of single frame operations (a test may shrink the buffer).
#pragma once

#include <vector>

#include "endpoint/endpoint.h"
#include "serial/comport.h"
#include "support/scripted_platform.h"
#include "zmodem/zmsession.h"

struct EngineOnLine {
    ScriptedScope scope;
    ScriptedPlatform& line = scope.platform;
    ComPort port{ScriptedPlatform::kHandle};
    ZMEndpoint endpoint{};
    ZMSession s{};
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kDefaultBufSize);

    EngineOnLine() {
        attachPort(&endpoint, &port);
        initDefaults(&s);
        s.timedReads = 1;
        s.endpoint = &endpoint;
        s.bufStart = buffer.data();
        s.bufCur = buffer.data();
        s.bufEnd = buffer.data() + buffer.size();
    }
};
