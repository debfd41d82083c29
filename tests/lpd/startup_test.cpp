// The listener's start-up, single instance, signals and the hot-plug relay,
// on the sandbox's loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lab.h"
#include "exitcodes.h"
#include "portfile.h"
#include "run.h"
#include "states.h"

namespace {

class Startup : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts with the scanner bin directory and QuillmontDXRlpd.err present; touch
        // creates the file empty or leaves an existing one's content alone.
        sh("mkdir -p /usr/local/share/quillmont/scanner/bin && "
           "touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRlpd.err");
    }
    // Lock files matching the listener's lock pattern are removed after every test, so a lock left
    // by a stopped or failed listener does not make the next start look like a second instance.
    void TearDown() override { sh("rm -f /var/tmp/com.quillmont.dxr.lpd*.lock"); }
};

// The same path is the program's first argument in runProgram, which is why the already-running
// message below is expected to begin with it.
std::string lpdPath() { return buildDir() + "/lpd/QuillmontDXRlpd"; }

TEST_F(Startup, SecondListenerSaysAlreadyRunningAndLeavesTheFirstAlone)
{
    Listener first;
    ASSERT_TRUE(first.start());
    std::string before = readFile(LPD_PORT_FILE);
    RunResult r = runProgram({lpdPath(), "daemon"}, {}, 10);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(lpdPath() + " already running\n"), std::string::npos) << r.err;
    // Compared with the snapshot taken before, so the second instance must neither remove the port
    // file nor write another port into it.
    EXPECT_EQ(readFile(LPD_PORT_FILE), before);
    // The first listener must still accept a push client on its published port after the refused
    // second start.
    int c = pushClient(first.port());
    EXPECT_GE(c, 0);
    close(c);
}

TEST_F(Startup, SignalsEndItWithTheSignalNumberAndRemoveThePortFiles)
{
    // Each signal gets a fresh listener, and SCOPED_TRACE names the signal in any failure.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Listener l;
        ASSERT_TRUE(l.start());
        // Ended through its handler: the signal's number as exit status.
        EXPECT_EQ(l.stop(sig), sig);
        // access returns nonzero once a file is gone, so both the push and the hot-plug port files
        // must be removed by the time the process has ended.
        EXPECT_NE(access(LPD_PORT_FILE, F_OK), 0);
        EXPECT_NE(access(LPD_HOTPLUG_PORT_FILE, F_OK), 0);
    }
}

TEST_F(Startup, RestartPublishesTheNewPorts)
{
    Listener a;
    ASSERT_TRUE(a.start());
    std::string hot = readFile(LPD_HOTPLUG_PORT_FILE);
    // The port file holds the decimal port followed by one newline.
    EXPECT_EQ(readFile(LPD_PORT_FILE), std::to_string(a.port()) + "\n");
    a.stop();
    // Hold the old port so the new listener cannot get it back.
    int hold = connectLocal(a.port());
    Listener b;
    ASSERT_TRUE(b.start());
    EXPECT_EQ(readFile(LPD_PORT_FILE), std::to_string(b.port()) + "\n");
    uint16_t p;
    // bonjour_resolve reads the hot-plug port from that file for the service type and returns it
    // in network order, hence the ntohs before comparing it with the file's text.
    ASSERT_EQ(bonjour_resolve(LPD_HOTPLUG_PORT_FILE, LPD_SERVICE_TYPE, &p), 0);
    EXPECT_EQ(readFile(LPD_HOTPLUG_PORT_FILE), std::to_string(ntohs(p)) + "\n");
    // connectLocal may fail when nothing listens on the old port; only a real descriptor is
    // closed.
    if (hold >= 0)
        close(hold);
}

TEST_F(Startup, Port3892TakenIsAFatalStartFailure)
{
    // Port 3892 is taken once over TCP and once over UDP; either one alone must keep the listener
    // from starting.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int s = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3892);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Only a stream socket can listen; the datagram socket is just bound.
        if (type == SOCK_STREAM)
            listen(s, 1);
        // Started without the daemon argument; both the start-up failure code and the message in
        // stderr are required.
        RunResult r = runProgram({lpdPath()}, {}, 10);
        EXPECT_EQ(r.status, QDXR_EXIT_STARTUP_FAILED) << (type == SOCK_STREAM ? "tcp" : "udp");
        EXPECT_NE(r.err.find("LPD exits with error"), std::string::npos) << r.err;
        close(s);
        // The failed run's lock is removed inside the loop, so the UDP round does not meet a lock
        // left by the TCP round.
        sh("rm -f /var/tmp/com.quillmont.dxr.lpd*.lock");
    }
}

// A kernel-format hot-plug event, broadcast by the kernel to group 1.
void injectUevent(const std::string& devpath)
{
    int s = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(s, 0);
    // Kernel uevent layout: an action@devpath header, then KEY=VALUE fields, each ending in a NUL
    // byte.
    std::string payload = "add@" + devpath + std::string(1, '\0') + "ACTION=add" + std::string(1, '\0') +
                          "DEVPATH=" + devpath + std::string(1, '\0') + "SUBSYSTEM=usb" + std::string(1, '\0') +
                          std::string();
    char buf[1024] = {};
    nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf);
    // NLMSG_LENGTH adds the aligned netlink header size to the payload size; this total is also
    // what sendto sends from buf.
    h->nlmsg_len = NLMSG_LENGTH(payload.size());
    h->nlmsg_type = 0x10;
    h->nlmsg_flags = NLM_F_REQUEST;  // the kernel ignores anything else
    memcpy(NLMSG_DATA(h), payload.data(), payload.size());
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    sendto(s, buf, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
}

// Returns the hot-plug port in host order, or 0 when the port file cannot be resolved, in which
// case a caller's connectLocal and its ASSERT_GE fail.
uint16_t hotplugPort()
{
    uint16_t p = 0;
    if (bonjour_resolve(LPD_HOTPLUG_PORT_FILE, LPD_SERVICE_TYPE, &p) != 0)
        return 0;
    return ntohs(p);
}

bool relaysEvent(int c, const std::string& devpath)
{
    // Real events of the machine may come in between: look for ours.
    std::string want = "add@" + devpath + std::string(1, '\0');
    std::string got;
    // At most 40 rounds, each injecting the event again and reading for 100 through recvToEnd; the
    // loop ends once the wanted header is among the collected bytes or the listener closes the
    // connection.
    for (int i = 0; i < 40 && got.find(want) == std::string::npos; ++i) {
        injectUevent(devpath);
        bool closed = false;
        std::vector<uint8_t> d = recvToEnd(c, 100, &closed);
        got.append(d.begin(), d.end());
        if (closed)
            break;
    }
    return got.find(want) != std::string::npos;
}

TEST_F(Startup, HotplugEventsAreRelayedUntilAClientSaysItReadsThemItself)
{
    Listener l;
    ASSERT_TRUE(l.start());
    int c = connectLocal(hotplugPort());
    ASSERT_GE(c, 0);
    // The first byte a hot-plug client sends chooses its mode: 1 asks for events to be relayed, 0
    // below does not.
    uint8_t one = 1;
    ASSERT_EQ(send(c, &one, 1, 0), 1);
    EXPECT_TRUE(relaysEvent(c, "/devices/qdxr-test/usb9/9-1")) << l.log();
    close(c);

    // Relaying stops once sending to the gone client fails (the second
    // event after its close); then the next client is served.
    int zero = connectLocal(hotplugPort());
    ASSERT_GE(zero, 0);
    uint8_t z = 0;
    ASSERT_EQ(send(zero, &z, 1, 0), 1);
    bool closed = false;
    std::vector<uint8_t> got;
    // Up to 50 events are injected until the listener closes this connection; no event byte may
    // arrive before that.
    for (int i = 0; i < 50 && !closed; ++i) {
        injectUevent("/devices/qdxr-test/usb9/9-2");
        std::vector<uint8_t> d = recvToEnd(zero, 100, &closed);
        got.insert(got.end(), d.begin(), d.end());
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.empty());
    close(zero);
    // The relay's thread named lpd-hotplug must leave the listener process within 10000, in
    // waitUntil's unit.
    ASSERT_TRUE(waitUntil([&] { return !hasThread(l.pid(), "lpd-hotplug"); }, 10000)) << l.log();

    // Nobody serves the relay any more.
    int late = connectLocal(hotplugPort());
    ASSERT_GE(late, 0);
    ASSERT_EQ(send(late, &one, 1, 0), 1);
    injectUevent("/devices/qdxr-test/usb9/9-3");
    // The port still accepts a connection and the mode byte, but no event arrives within 500.
    EXPECT_TRUE(quiet(late, 500));
    close(late);
}

}  // namespace
