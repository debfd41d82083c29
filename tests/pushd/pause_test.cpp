// The stop socket's pause after a refused message, on the daemon's clock
// run 10 times faster: its 30 s are 3 s here.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "daemon_fixture.h"
#include "run.h"
#include "states.h"
#include "stopreq.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScale = 10;

bool waitListening(bool listening, int timeoutMs = 15000)
{
    return waitUntil([&] { return (unixListener(KILL_SOCKET_PATH) != 0) == listening; }, timeoutMs);
}

TEST(StopPause, RefusedMessageClosesTheSocketFor30Seconds)
{
    enablePushdLog();
    DaemonProcess d;
    ASSERT_TRUE(d.start({pushdPath(), "daemon"}, {"QDXR_PUSHD_TIME_SCALE=" + std::to_string(kScale)}));
    ASSERT_TRUE(waitListening(true)) << d.log();

    ASSERT_EQ(0, sendToStopSocket("hello"));
    auto refused = Clock::now();
    ASSERT_TRUE(waitListening(false)) << d.log();

    // Within the window nobody listens: the tool cannot connect.
    RunResult early = runProgram({killPath()});
    EXPECT_EQ(1, early.status);
    EXPECT_NE(std::string::npos, early.err.find("cannot connect to the server (")) << early.err;
    EXPECT_TRUE(d.running());

    ASSERT_TRUE(waitListening(true)) << d.log();
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - refused).count();
    EXPECT_GE(pause, 30000 / kScale * 98 / 100);
    RunResult stop = runProgram({killPath()});
    EXPECT_EQ(0, stop.status) << stop.err;
    EXPECT_EQ(0, d.waitExit(10000)) << d.log();
}

}  // namespace
