// The daemon's end while it is busiest: a registration pass waits on a
// silent scanner, the check of another silent scanner's scan notice waits
// for its answer, and a USB device's take-back timer runs. The daemon runs
// in a child of this test, with the libusb stand-in linked in; once its main
// function has returned, the child lists its own threads: only those it had
// before may be left.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "joblaunch.h"
#include "netdev.h"
#include "portfile.h"
#include "pushdchild.h"
#include "run.h"
#include "states.h"
#include "stopreq.h"
#include "usblab.h"

namespace {

const std::string kSim = "/tmp/usbend";
// The sender address that leads a relay record.
constexpr size_t kAddrSize = 16;
const char* const kDevice = "/dev/bus/usb/001/002";
// Scanners that take requests and never answer them: one asks to be
// registered with, the other sends a scan notice.
const char* const kSilentScanner = "127.0.0.77";
const char* const kSilentSender = "127.0.0.78";
constexpr uint16_t kCommandPort = 3892;
constexpr uint16_t kSnmpPort = 161;

// The listener's relay record of a notice from `from`: the sender's
// address, the command header, then `params` bytes of parameters (zero).
std::string relayedNotice(const char* from, uint8_t app, uint8_t cmd, uint8_t params)
{
    std::string rec(kAddrSize, '\0');
    uint16_t family = AF_INET;
    memcpy(&rec[0], &family, 2);
    in_addr_t a = inet_addr(from);
    memcpy(&rec[4], &a, 4);
    const unsigned char header[20] = {'M', 'F', 'P', 'P', '0', '2', '0', '0', 'M', 'L', '0', '1',
                                      0,   1,   app, cmd, params, 0, 0, 0};
    return rec + std::string(reinterpret_cast<const char*>(header), sizeof header) + std::string(params, '\0');
}

// A UDP socket bound to addr:port that never answers.
Fd silentSocket(const char* addr, uint16_t port)
{
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(addr);
    if (s.ok() && bind(s.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0)
        s.reset();
    return s;
}

bool receivesWithin(const Fd& s, int ms)
{
    struct pollfd p = {s.get(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

TEST(End, WithinHalfASecondOfSigtermWhileARegistrationAndATakeBackWait)
{
    std::string why;
    if (!usblab::setUp(&why))
        GTEST_SKIP() << why;
    usblab::clearDevices();
    sh("rm -rf " + kSim + " /var/tmp/com.quillmont.dxr.* && mkdir -p " + kSim);
    writeFile("/etc/sane.d/quildxr.conf", "usb 0x1a2b 0x0042\nnetwork ML01\n");
    sh("mkdir -p /tmp/home/.QuillmontDXR");
    writeFile("/tmp/home/.QuillmontDXR/dxrtools.conf", "scanpath=\"/tmp/home\"\nocrpath=\"\"\npcname=\"desk\"\npcListUp=\"1\"\n");
    usblab::addDevice("001", "002", qdxrusbsim::scannerDevice(0x1a2b, 0x0042));
    ASSERT_EQ(0, mkfifo((kSim + "/001-002.int").c_str(), 0600));
    setenv("QDXR_USBSIM_DIR", kSim.c_str(), 1);

    Fd silent = silentSocket(kSilentScanner, kCommandPort);
    Fd silentSnmp = silentSocket(kSilentSender, kSnmpPort);
    ASSERT_TRUE(silent.ok() && silentSnmp.ok()) << strerror(errno);
    usblab::HotplugRelay relay(LPD_PORT_FILE);
    ASSERT_TRUE(relay.start());

    PushdChild d;
    ASSERT_TRUE(d.start());
    const pid_t pid = d.pid();

    // The push client attached; one scanner asks to be registered and the
    // pass sends to it and waits, the other's scan notice is checked (its
    // address asked over SNMP) and the check waits.
    ASSERT_EQ(1, relay.accept(15000));
    ASSERT_TRUE(relay.send(relayedNotice(kSilentScanner, APCODE_CLIENTREG, CMD_CLRG_DEVICE_NOTE, 0)));
    ASSERT_TRUE(relay.send(relayedNotice(kSilentSender, APCODE_KEYSTATUS, 0, PUSHSCAN_RECORD_SIZE)));
    ASSERT_TRUE(receivesWithin(silent, 15000)) << "no registration reached the silent scanner";
    ASSERT_TRUE(receivesWithin(silentSnmp, 15000)) << "the scan notice's sender was not asked";
    // The device let go while another program has it open, and its
    // take-back timer running once that program closed it.
    ASSERT_TRUE(waitUntil([&] { return usblab::watching(pid, kDevice); }));
    int fd = open(kDevice, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitUntil([&] { return !holdsOpen(pid, kDevice); }));
    close(fd);
    ASSERT_TRUE(waitUntil([&] { return hasThread(pid, "usb-waitopen0"); }));

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = -1;
    ASSERT_TRUE(d.waitEnd(20000, &status));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 0.5) << "the end took " << took << " s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ("", d.leftThreads()) << "threads still running after the daemon's end";
}

}  // namespace
