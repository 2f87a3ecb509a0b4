/*
 * Checks the failure latch through what it holds and what reaches the console. A report fills the
 * latch, isError matches it by its message template, and showError prints the text and empties the
 * latch. The fixture resets this shared state around each test and captures the console in a
 * string, so a test can also see that nothing was printed.
 */
#include <gtest/gtest.h>

#include <string>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"

namespace {

struct LatchTest : ::testing::Test {
    std::string out;
    void SetUp() override {
        resetLatch();
        conCapture(&out);
    }
    void TearDown() override {
        conCapture(nullptr);
        resetLatch();
    }
};

TEST_F(LatchTest, FirstFailureWinsAndIsShownOnce) {
    reportError(kZMD009Timeout);
    reportError(kZMD004Crc16, 0x1234u, 0x4321u);
    EXPECT_TRUE(isError(kZMD009Timeout));
    EXPECT_FALSE(isError(kZMD004Crc16));
    showError();
    // The second call must add nothing, since the first has already emptied the latch.
    showError();
    EXPECT_EQ(out, "ZMD009 Timeout\n");
    EXPECT_EQ(errorPending, 0u);
}

TEST_F(LatchTest, IdentityIsTheTemplateText) {
    reportError(kZMD004Crc16, 0xbe50u, 0x1u);
    EXPECT_STREQ(errorText, "ZMD004 CRCXM error, ours = be50, theirs = 1\n");
    // The copy lies at another address, so only a comparison of the text can match it.
    std::string copy = "ZMD004 CRCXM error, ours = %x, theirs = %x\n";
    EXPECT_TRUE(isError(copy.c_str()));
    clearError();
    EXPECT_FALSE(isError(kZMD004Crc16));
    reportError(kZMD009Timeout);
    clearError();
    reportError(kCOM001CommsError);
    EXPECT_FALSE(isError(kZMD009Timeout));
    EXPECT_TRUE(isError(kCOM001CommsError));
    EXPECT_TRUE(out.empty());
}

TEST_F(LatchTest, AMessageCutShortStillEndsItsLine) {
    // 400 characters overrun errorText, so the name is cut and the line feed must still take the
    // last place before the NUL.
    const std::string name(400, 'n');
    reportError(kZMD011SaveFailed, name.c_str(), "No space left on device");
    showError();
    ASSERT_EQ(out.size(), sizeof errorText - 1);
    EXPECT_EQ(out.rfind("ZMD011 Could not save nnn", 0), 0u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST_F(LatchTest, ShowWithNothingLatchedPrintsNothing) {
    showError();
    EXPECT_TRUE(out.empty());
}

TEST_F(LatchTest, AllocationFailureIsLatchedButZeroIsNot) {
    // A request for zero bytes may give a null pointer without having failed; free accepts either
    // result.
    void* p = allocOrReport(0);
    std::free(p);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(allocOrReport(static_cast<std::size_t>(-1) / 2), nullptr);
    ASSERT_TRUE(isError(kESL001NoMemory));
    showError();
    EXPECT_EQ(out, "ESL001 Insufficient memory allocating " +
                       std::to_string(static_cast<std::size_t>(-1) / 2) + " bytes\n");
}

// The failure a run ends with is printed last: one latched before it is
// shown first; the same one again changes nothing; later ones are dropped.
TEST_F(LatchTest, ReportLastShowsAnEarlierFailureFirst) {
    reportError(kCOM001CommsError);
    reportLast(kQZR002Signal, "SIGTERM");
    EXPECT_EQ(out, "COM001 A comms error has occured\n");
    // The same template with another argument counts as the same failure, so SIGTERM stays.
    reportLast(kQZR002Signal, "SIGINT");
    reportError(kZMD009Timeout);
    showError();
    EXPECT_EQ(out, "COM001 A comms error has occured\nQZR002 Call ended by signal SIGTERM\n");

    out.clear();
    reportLast(kQZR002Signal, "SIGHUP");  // nothing latched before
    showError();
    EXPECT_EQ(out, "QZR002 Call ended by signal SIGHUP\n");
}

}  // namespace
