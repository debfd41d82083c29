// The stop socket's pause after a refused message, on the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon_fixture.h"
#include "run.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(StopPause, RefusedMessageClosesTheSocketFor30Seconds)
{
    enablePushdLog();
    DaemonProcess d;
    ASSERT_TRUE(d.start({pushdPath(), "daemon"}));
    ASSERT_TRUE(d.waitFor("Listening from Killserver")) << d.log();

    ASSERT_EQ(0, sendToStopSocket("hello"));
    ASSERT_TRUE(d.waitFor("receKillMessage end(bKilled=0)")) << d.log();
    auto refused = Clock::now();

    // Within the window nobody listens: the tool cannot connect.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    RunResult early = runProgram({killPath()});
    EXPECT_EQ(1, early.status);
    EXPECT_NE(std::string::npos, early.err.find("cannot connect to the server (")) << early.err;
    std::this_thread::sleep_for(std::chrono::seconds(25));
    EXPECT_EQ(1, runProgram({killPath()}).status);
    EXPECT_TRUE(d.running());

    ASSERT_TRUE(d.waitFor("Listening from Killserver", 2, 15000)) << d.log();
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - refused).count();
    EXPECT_GE(pause, 29500);
    EXPECT_LE(pause, 33000);
    RunResult stop = runProgram({killPath()});
    EXPECT_EQ(0, stop.status) << stop.err;
    EXPECT_EQ(0, d.waitExit(10000)) << d.log();
}

}  // namespace
