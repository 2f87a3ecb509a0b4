// SPDX-License-Identifier: MIT
// The end of a call on a real pseudo-terminal whose far side lets go of the
// line right after its last bytes: the hang-up then finds the line gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "endpoint/endpoint.h"
#include "platform/posix.h"
#include "serial/comport.h"
#include "support/platform_scope.h"
#include "support/pty_far_side.h"
#include "support/temp_cwd.h"
#include "zmodem/receiver.h"
#include "zmodem/zmsession.h"

namespace {

using namespace zmf;

// An empty batch that ends as it should: the far side answers our ZRINIT
// with ZFIN, our ZFIN with "OO", and closes its end at once. The batch
// stands: nothing is latched, the close says on standard error that the line
// had gone, and standard output has no failure on it, in every one of 20
// calls.
TEST(HangUp, AFarSideThatClosesRightAfterItsOOLeavesTheCallWhole) {
    TempCwd dir;
    ASSERT_TRUE(dir.ok());
    PlatformScope platform(posixPlatform());
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        PtyFarSide far;
        std::string error;
        ASSERT_TRUE(far.open(&error)) << error;
        far.onFrame = [&](const Frame& f) {
            if (f.kind != Frame::Header) return;
            if (f.type == ZRINIT) far.send(hexHeader(ZFIN));
            if (f.type == ZFIN) {
                far.send(bytesOf("OO"));
                far.hangUp();
            }
        };
        far.start();

        std::string console, errors;
        conCapture(&console);
        conCaptureErrors(&errors);
        resetLatch();
        ComPort port{};
        ZMEndpoint endpoint{};
        ZMSession s{};
        comOpen(&port, far.line().c_str());
        ASSERT_EQ(errorPending, 0u) << console;
        attachPort(&endpoint, &port);
        initDefaults(&s);
        attach(&s, &endpoint);
        receiveSession(&s);
        const bool batchEnded = errorPending == 0;
        // The hang-up comes after the far side has closed its end.
        far.stop();
        comClose(&port);
        std::free(s.bufStart);
        conCapture(nullptr);
        conCaptureErrors(nullptr);

        EXPECT_TRUE(batchEnded) << console;
        EXPECT_EQ(errorPending, 0u) << errorText << console << errors;
        EXPECT_EQ(console.find("rc from "), std::string::npos) << console;
        // The far side's end was closed before ours let go: the hang-up met
        // the line gone, every time.
        EXPECT_NE(errors.find(": the far side had gone when DTR was dropped, after the call "
                              "had ended (Input/output error)\n"),
                  std::string::npos)
            << errors;
    }
}

}  // namespace
