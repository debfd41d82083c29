// The daemon's orderly end joins every thread it started. The daemon runs
// in a child of this test, attached to a real listener; once its main
// function has returned, the child lists its own threads: only those it
// had before may be left.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "daemon_fixture.h"
#include "portfile.h"
#include "pushdchild.h"
#include "run.h"
#include "states.h"
#include "stopreq.h"

namespace {

const char* const kLock = "/var/tmp/com.quillmont.dxr.pushserver.lock";

uint16_t portOf(const char* portFile)
{
    uint16_t net = 0;
    return bonjour_resolve(portFile, LPD_SERVICE_TYPE, &net) == 0 ? ntohs(net) : 0;
}

class End : public ::testing::Test {
protected:
    void SetUp() override
    {
        enablePushdLog();
        ASSERT_TRUE(lpd_.start({buildDir() + "/lpd/QuillmontDXRlpd"}));
        ASSERT_TRUE(waitUntil([&] { return portOf(LPD_PORT_FILE) && portOf(LPD_HOTPLUG_PORT_FILE); }))
            << lpd_.log();
    }
    void TearDown() override
    {
        kill(lpd_.pid(), SIGTERM);
        lpd_.waitExit(5000);
        unlink(kLock);
    }

    DaemonProcess lpd_;
};

TEST_F(End, EveryThreadIsJoined)
{
    struct Case {
        const char* what;
        std::function<void(pid_t)> stop;
    } cases[] = {
        {"SIGTERM", [](pid_t pid) { EXPECT_EQ(0, kill(pid, SIGTERM)); }},
        {"SIGHUP", [](pid_t pid) { EXPECT_EQ(0, kill(pid, SIGHUP)); }},
        {"stop tool", [](pid_t) { EXPECT_EQ(0, runProgram({killPath()}).status); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PushdChild d;
        ASSERT_TRUE(d.start());
        const pid_t pid = d.pid();
        // Serving: the stop socket listens and both links to the listener
        // stand (the hot-plug link only while the listener relays events).
        uint16_t port = portOf(LPD_PORT_FILE);
        EXPECT_TRUE(waitUntil([&] { return unixListener(KILL_SOCKET_PATH, pid) && connectedTo(port, pid); }))
            << lpd_.log();

        auto stopAt = std::chrono::steady_clock::now();
        c.stop(pid);
        int status = -1;
        ASSERT_TRUE(d.waitEnd(20000, &status));
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
        EXPECT_LT(took, 3.0) << "the end took " << took << " s";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::string left = d.leftThreads();
        EXPECT_EQ("", left) << "threads still running after the daemon's end";
        EXPECT_NE(0, access(kLock, F_OK));
        EXPECT_EQ(0u, unixListener(KILL_SOCKET_PATH));
    }
}

}  // namespace
