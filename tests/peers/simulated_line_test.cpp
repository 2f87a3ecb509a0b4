// SPDX-License-Identifier: MIT
// The simulated called system's own line: once the caller has let go of it,
// a write that finds the line full ends at once as a hang-up, rather than
// waiting out its bound for a reader that is gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "simulator/farside.h"

namespace {

using farside::Clock;

TEST(SimulatedLine, WriteToALineTheCallerHasLeftEndsAsAHangUp) {
    farside::started = Clock::now();
    // The bound of each write is the whole call's, at most: here 20 s.
    farside::deadline = Clock::now() + std::chrono::seconds(20);
    farside::Line line;
    std::string slave;
    ASSERT_TRUE(line.open(&slave));
    int caller = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(caller, 0);
    ASSERT_EQ(::write(caller, "hi", 2), 2);
    ASSERT_EQ(line.get(Clock::now() + std::chrono::seconds(5)), 'h');
    ::close(caller);

    // More than the line holds, so that the write has to wait for room.
    EXPECT_FALSE(line.write(std::string(1 << 20, 'x')));
    EXPECT_TRUE(line.hungUp()) << "the write ended at its bound, not at the hang-up";
    EXPECT_FALSE(line.write("more"));
    line.close();
}

}  // namespace
