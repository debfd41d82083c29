// Start-up, single instance, the stop socket and the stop tool, with the
// real daemon and tool in the sandbox (only loopback: the start-up
// discovery finds nothing). The stop-socket pause runs on the daemon's
// sped-up clock here; pause_test.cpp shows the real 30 seconds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon_fixture.h"
#include "exitcodes.h"
#include "run.h"
#include "states.h"
#include "stopreq.h"

namespace {

const std::string kLock = "/var/tmp/com.quillmont.dxr.pushserver.lock";
// 30 s of pause become 0.1 s.
const std::string kFastClock = "QDXR_PUSHD_TIME_SCALE=300";

std::string request() { return std::string(KILL_MESSAGE, KILL_MESSAGE_LEN); }

// Waits until the daemon's stop socket listens, seen in the table of local
// sockets (a connection would be a request it must answer); a socket other
// than `old`, when given: a new cycle. Its inode, or 0.
unsigned long waitListening(const DaemonProcess& d, unsigned long old = 0, int timeoutMs = 15000)
{
    unsigned long now = 0;
    waitUntil(
        [&] {
            now = unixListener(KILL_SOCKET_PATH, d.pid());
            return now != 0 && now != old;
        },
        timeoutMs);
    return now != old ? now : 0;
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { enablePushdLog(); }
    void TearDown() override { unlink(kLock.c_str()); }
};

TEST_F(Lifecycle, StopRequestAcceptance)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
        bool accepted;
    } cases[] = {
        {"text and its zero", {"daemon"}, request(), true},
        {"text without the zero", {}, KILL_MESSAGE, true},
        {"padded to 128 as the tool sends it", {"anything", "else"}, request() + std::string(104, '\0'), true},
        {"bytes after the 24th are ignored", {"daemon"}, request() + std::string(1000, 'x'), true},
        {"longer than one read", {"daemon"}, request() + std::string(4000, 'y'), true},
        {"a 24th character", {"daemon"}, std::string(KILL_MESSAGE) + "!", false},
        {"capital first letter", {"daemon"}, std::string("X") + (KILL_MESSAGE + 1), false},
        {"22 characters", {"daemon"}, std::string(KILL_MESSAGE, 22), false},
        {"nothing at all", {"daemon"}, "", false},
        {"binary noise", {"daemon"}, std::string("\x00\xff\x80\n%s%n", 9) + std::string(2000, '\xfe'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonProcess d;
        std::vector<std::string> argv{pushdPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(d.start(argv, {kFastClock}));
        unsigned long first = waitListening(d);
        ASSERT_NE(0u, first) << d.log();
        ASSERT_EQ(0, sendToStopSocket(c.message));
        if (c.accepted) {
            EXPECT_EQ(0, d.waitExit(10000)) << d.log();
            continue;
        }
        // Refused: the socket goes, and after the pause a new one listens.
        ASSERT_NE(0u, waitListening(d, first)) << d.log();
        EXPECT_TRUE(d.running());
        ASSERT_EQ(0, sendToStopSocket(request()));
        EXPECT_EQ(0, d.waitExit(10000)) << d.log();
    }
    // Every cycle removes its socket file.
    EXPECT_NE(0, access(KILL_SOCKET_PATH, F_OK));
}

TEST_F(Lifecycle, SecondInstanceEndsWith255)
{
    DaemonProcess first;
    ASSERT_TRUE(first.start({pushdPath(), "daemon"}));
    ASSERT_NE(0u, waitListening(first)) << first.log();
    EXPECT_TRUE(lockedBy(kLock, first.pid()));
    EXPECT_EQ(std::to_string(first.pid()) + "\n", readFile(kLock));

    // Its own program name, as invoked, is in the message.
    std::string other = "/tmp/qdxr-other-name";
    ASSERT_EQ(0, symlink(pushdPath().c_str(), other.c_str()));
    RunResult second = runProgram({other, "daemon"});
    unlink(other.c_str());
    EXPECT_EQ(255, second.status);
    EXPECT_NE(std::string::npos, second.err.find(other + " already running\n")) << second.err;

    EXPECT_TRUE(first.running());
    EXPECT_EQ(std::to_string(first.pid()) + "\n", readFile(kLock));
    RunResult stop = runProgram({killPath()});
    EXPECT_EQ(0, stop.status);
    EXPECT_EQ(std::string(KILL_MESSAGE) + " \n", stop.err);
    EXPECT_EQ(0, first.waitExit(10000)) << first.log();
}

TEST_F(Lifecycle, LockFile)
{
    // An older, longer id is overwritten at the start, not truncated; the
    // mode of a file the daemon did not make is left alone.
    writeFile(kLock, "123456789\n", 0600);
    {
        DaemonProcess d;
        ASSERT_TRUE(d.start({pushdPath()}));
        ASSERT_NE(0u, waitListening(d)) << d.log();
        std::string text = readFile(kLock);
        std::string pid = std::to_string(d.pid()) + "\n";
        EXPECT_EQ(pid, text.substr(0, pid.size()));
        EXPECT_EQ(10u, text.size());
        struct stat st;
        ASSERT_EQ(0, stat(kLock.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        ASSERT_EQ(0, sendToStopSocket(request()));
        EXPECT_EQ(0, d.waitExit(10000));
    }
    // A lock file the daemon makes can be locked by nobody else.
    unlink(kLock.c_str());
    {
        DaemonProcess d;
        ASSERT_TRUE(d.start({pushdPath()}));
        ASSERT_NE(0u, waitListening(d)) << d.log();
        struct stat st;
        ASSERT_EQ(0, stat(kLock.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 0777);
        ASSERT_EQ(0, sendToStopSocket(request()));
        EXPECT_EQ(0, d.waitExit(10000));
    }
    // A lock file that cannot be opened ends the start.
    unlink(kLock.c_str());
    ASSERT_EQ(0, mkdir(kLock.c_str(), 0755));
    RunResult r = runProgram({pushdPath()});
    rmdir(kLock.c_str());
    EXPECT_EQ(QDXR_EXIT_STARTUP_FAILED, r.status);
    EXPECT_NE(std::string::npos, r.err.find(pushdPath() + ": lock file creation failed: Is a directory \n"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("QuillmontDXRpushd error end"));
}

TEST_F(Lifecycle, StopToolWithoutDaemon)
{
    RunResult r = runProgram({killPath()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("cannot connect to the server (No such file or directory) \n", r.err);

    // A socket file nobody listens on is stale: refused, and removed.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KILL_SOCKET_PATH);
    ASSERT_EQ(0, bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
    close(s);
    r = runProgram({killPath()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("cannot connect to the server (Connection refused) \n", r.err);
    EXPECT_NE(0, access(KILL_SOCKET_PATH, F_OK));
}

TEST_F(Lifecycle, SilentClientDoesNotBlockTheStop)
{
    DaemonProcess d;
    ASSERT_TRUE(d.start({pushdPath()}, {kFastClock}));
    unsigned long first = waitListening(d);
    ASSERT_NE(0u, first) << d.log();
    // Connected, and never a byte: the cycle gives up on it.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KILL_SOCKET_PATH);
    ASSERT_EQ(0, connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
    EXPECT_NE(0u, waitListening(d, first, 30000)) << d.log();
    close(s);
    EXPECT_EQ(0, runProgram({killPath()}).status);
    EXPECT_EQ(0, d.waitExit(10000)) << d.log();
}

}  // namespace
