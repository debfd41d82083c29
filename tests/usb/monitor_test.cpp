// The USB push-event monitor end to end: the real daemon in the sandbox,
// simulated scanners as descriptor files under the private /dev/bus/usb,
// the libusb stand-in preloaded (key presses come from its script FIFOs),
// hot-plug events injected into the kernel of this network namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <linux/netlink.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "readable.h"
#include "run.h"
#include "states.h"
#include "stopreq.h"
#include "usblab.h"
#include "usbmonitor.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kSim = "/tmp/usbmon";
const std::string kJobs = kSim + "/jobs.log";
constexpr int kVendor = 0x1a2b;
constexpr int kProduct = 0x0042;
const std::string kStopSocket = KILL_SOCKET_PATH;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What a simulated scanner saw: the libusb stand-in's call log, one line per
// call, "<bus>-<dev> <call> [args] <result>".
struct DeviceCalls {
    std::string key;  // "001-002"

    // Lines of `call` whose result passes `ok`.
    int count(const std::string& call, const std::function<bool(const std::string&)>& ok) const
    {
        std::istringstream in(readFile(kSim + "/calls.log"));
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string k, c, result;
            if (!(f >> k >> c) || k != key || c != call)
                continue;
            for (std::string w; f >> w;)
                result = w;
            n += ok(result);
        }
        return n;
    }
    // Opened and its interface claimed: the daemon watches its keys.
    int opened() const { return count("claim_interface", [](const std::string& r) { return r == "0"; }); }
    // Let go: its interface released and the device closed.
    int released() const { return count("release_interface", [](const std::string&) { return true; }); }
    // Key presses read, and reads that failed.
    int presses() const { return count("interrupt_read", [](const std::string& r) { return atoi(r.c_str()) > 0; }); }
    int failedReads() const { return count("interrupt_read", [](const std::string& r) { return atoi(r.c_str()) < 0; }); }
    int haltsCleared() const { return count("clear_halt", [](const std::string&) { return true; }); }
};

const DeviceCalls kDev2{"001-002"};

// True once the process has ended (gone, or a zombie not yet reaped).
bool ended(pid_t pid)
{
    if (pid <= 0)
        return false;
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0;
}

// Event record: 8-byte header with the application code, then the 24-byte
// push-scan parameters (colour, `dpi` (300), A4, "file", TIFF).
std::string eventLine(int appCode, int dpi = 300)
{
    unsigned char lo = static_cast<unsigned char>(dpi & 0xff);
    unsigned char hi = static_cast<unsigned char>(dpi >> 8);
    unsigned char rec[32] = {0x00, 0x01, 1, 0, 0x4d, static_cast<unsigned char>(appCode), 0, 24,
                             3, 3, 3, 0, lo, hi, lo, hi, 1, 0, 0};
    std::string line = "data";
    char hex[4];
    for (unsigned char b : rec) {
        snprintf(hex, sizeof hex, " %02x", b);
        line += hex;
    }
    return line + "\n";
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!usblab::setUp(&why))
            GTEST_SKIP() << why;
        usblab::clearDevices();
        sh("rm -rf /sys/devices/* " + kSim + " && mkdir -p " + kSim + "/bin");
        sh("mkdir -p /usr/local/share/quillmont/scanner/bin && "
           "touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRpushd.err");
        writeFile("/etc/sane.d/quildxr.conf", "usb 0x1a2b 0x0042\nusb 0x1a2b 0x0043\nnetwork ML01\n");
        // Stand-in scan application: records its arguments.
        writeFile(kSim + "/bin/QuillmontDXRscan", "#!/bin/sh\necho \"$*\" >> " + kJobs + "\n", 0755);
    }

    // A stand-in that records its arguments and process id, then runs
    // until the test writes a line to the FIFO `finish`.
    void slowJobs(const std::string& finish)
    {
        ASSERT_EQ(0, mkfifo(finish.c_str(), 0600));
        writeFile(kSim + "/bin/QuillmontDXRscan",
                  "#!/bin/sh\necho $$ > " + kSim + "/job.pid\necho \"$*\" >> " + kJobs + "\nread x < " + finish + "\n",
                  0755);
    }
    pid_t lastJob() { return static_cast<pid_t>(atoi(readFile(kSim + "/job.pid").c_str())); }

    // Sanitizer build: the stand-in is preloaded ahead of the runtime, and
    // a thread ended by cancellation must not touch its alternate signal
    // stack (the forced unwind leaves its frames poisoned). A daemon run as
    // another user preloads a copy it can read.
    std::vector<std::string> env(bool asUser = false)
    {
        std::string sim = buildDir() + "/sim/usb/libqdxr_usbsim.so";
        if (asUser)
            sim = readableCopy(sim);
        EXPECT_FALSE(sim.empty()) << "no copy of the libusb stand-in";
        return {"LD_PRELOAD=" + sim, "ASAN_OPTIONS=verify_asan_link_order=0:use_sigaltstack=0",
                "QDXR_USBSIM_DIR=" + kSim, "PATH=" + kSim + "/bin:/usr/bin:/bin", "DISPLAY="};
    }

    void addScanner(const std::string& bus, const std::string& dev, int product = kProduct)
    {
        usblab::addDevice(bus, dev, qdxrusbsim::scannerDevice(kVendor, uint16_t(product)));
        mkfifo((kSim + "/" + bus + "-" + dev + ".int").c_str(), 0600);
    }

    bool press(const std::string& key, int appCode)
    {
        int fd = open((kSim + "/" + key + ".int").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return false;
        std::string l = eventLine(appCode);
        bool ok = write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
        close(fd);
        return ok;
    }

    std::vector<std::string> jobs()
    {
        std::vector<std::string> out;
        std::string t = readFile(kJobs);
        for (size_t a = 0, b; a < t.size(); a = b + 1) {
            b = t.find('\n', a);
            if (b == std::string::npos)
                b = t.size();
            out.push_back(t.substr(a, b - a));
        }
        return out;
    }

    usblab::Daemon d;
};

TEST_F(Monitor, KeyPressStartsOneJobAndTheDeviceIsReopened)
{
    addScanner("001", "002");
    ASSERT_TRUE(d.start(env()));
    ASSERT_TRUE(waitUntil([] { return kDev2.opened() == 1; })) << d.log();
    ASSERT_TRUE(d.waitForWatch("/dev/bus/usb/001/002")) << d.log();

    struct Case {
        int appCode;
        bool job;
    } cases[] = {{0x37, true}, {0x35, false}};
    int opens = 1;
    int presses = 0;
    size_t jobsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appCode);
        ASSERT_TRUE(press("001-002", c.appCode));
        ASSERT_TRUE(waitUntil([&] { return kDev2.presses() == presses + 1; })) << d.log();
        ++presses;
        auto t0 = Clock::now();
        // Let go at once, opened again about 3 seconds later.
        EXPECT_TRUE(waitUntil([&] { return kDev2.released() == opens; })) << d.log();
        ASSERT_TRUE(waitUntil([&] { return kDev2.opened() == opens + 1; }, 10000)) << d.log();
        ++opens;
        double s = secondsSince(t0);
        EXPECT_GE(s, 2.5);
        EXPECT_LE(s, 7.0);
        if (c.job) {
            for (int i = 0; i < 100 && jobs().size() <= jobsBefore; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::vector<std::string> j = jobs();
            ASSERT_EQ(jobsBefore + 1, j.size());
            EXPECT_EQ(0u, j.back().find("-u usb libusb:001:002 -pushscan yes -brightness 3 -contrast 3 -xdpi 300 "
                                         "-ydpi 300 -scanMode 3 -paperId 0 -app file -fileFormat tiff"))
                << j.back();
            jobsBefore = j.size();
        }
    }
    EXPECT_EQ(1u, jobs().size());
}

// Key presses while the device's job runs start nothing, and the device
// takes a job again once the running one ends.
TEST_F(Monitor, KeyFloodDuringAJobStartsOneJob)
{
    // The stand-in scan application runs until the test lets it end.
    const std::string finish = kSim + "/finish";
    slowJobs(finish);
    auto endJob = [&] {
        // Fails (no reader) until the job waits on it.
        for (int i = 0; i < 200; ++i) {
            int fd = open(finish.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                bool ok = write(fd, "\n", 1) == 1;
                close(fd);
                return ok;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    auto waitJobs = [&](size_t n) {
        for (int i = 0; i < 200 && jobs().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return jobs().size();
    };

    addScanner("001", "002");
    ASSERT_TRUE(d.start(env()));
    ASSERT_TRUE(waitUntil([] { return kDev2.opened() == 1; })) << d.log();
    ASSERT_TRUE(d.waitForWatch("/dev/bus/usb/001/002")) << d.log();
    // Held open here, the script keeps what the daemon has not read yet
    // while it lets the device go: one press is read per reopening.
    int script = open((kSim + "/001-002.int").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(script, 0);
    constexpr int kPresses = 4;
    std::string flood;
    for (int i = 0; i < kPresses; ++i)
        flood += eventLine(0x37);
    ASSERT_EQ(static_cast<ssize_t>(flood.size()), write(script, flood.data(), flood.size()));

    // Every press read, each one letting the device go and taking it back
    // (3 seconds each), while the first job runs: one job.
    EXPECT_TRUE(waitUntil([] { return kDev2.presses() == kPresses && kDev2.opened() == 1 + kPresses; }, 40000))
        << d.log();
    EXPECT_EQ(1u, waitJobs(1));

    pid_t first = lastJob();
    ASSERT_TRUE(endJob());
    ASSERT_TRUE(waitUntil([&] { return ended(first); })) << d.log();
    // The daemon learns of the end a moment after it: a press that comes
    // before is dropped like the others, and the user presses again.
    std::string l = eventLine(0x37);
    for (int tries = 0; tries < 3 && jobs().size() < 2; ++tries) {
        ASSERT_EQ(static_cast<ssize_t>(l.size()), write(script, l.data(), l.size()));
        waitUntil([&] { return jobs().size() >= 2; }, 10000);
    }
    EXPECT_EQ(2u, waitJobs(2)) << d.log();
    pid_t second = lastJob();
    EXPECT_NE(first, second);
    EXPECT_TRUE(endJob());
    EXPECT_TRUE(waitUntil([&] { return ended(second); })) << d.log();
    close(script);
}

// Stopped while one scanner's job runs and the other's device waits to be
// taken back: the daemon joins its threads and ends with status 0, with
// nothing for the sanitizers to report; the job goes on.
TEST_F(Monitor, StopWhileAJobAndAHandOverAreInFlight)
{
    const std::string finish = kSim + "/finish";
    slowJobs(finish);
    struct Case {
        const char* what;
        std::function<void(pid_t)> stop;
    } cases[] = {
        {"stop signal", [](pid_t pid) { EXPECT_EQ(0, kill(pid, SIGTERM)); }},
        {"stop tool", [](pid_t) { EXPECT_EQ(0, runProgram({buildDir() + "/kill/QuillmontDXRkill"}).status); }},
    };
    addScanner("001", "002");
    addScanner("001", "003");
    const char* other = "/dev/bus/usb/001/003";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -f " + kJobs);
        ASSERT_TRUE(d.start(env()));
        ASSERT_TRUE(d.waitForWatch("/dev/bus/usb/001/002")) << d.log();
        ASSERT_TRUE(d.waitForWatch(other)) << d.log();
        ASSERT_TRUE(waitUntil([&] { return unixListener(kStopSocket, d.pid()) != 0; })) << d.log();

        ASSERT_TRUE(press("001-002", 0x37));
        ASSERT_TRUE(waitUntil([&] { return jobs().size() == 1; })) << d.log();
        int fd = open(other, O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(waitUntil([&] { return !d.holds(other); })) << d.log();
        close(fd);
        ASSERT_TRUE(waitUntil([&] { return d.hasThread("usb-waitopen0") || d.hasThread("usb-waitopen1"); }))
            << d.log();

        c.stop(d.pid());
        int status = d.waitEnd(10000);
        ASSERT_NE(-1, status) << "still running\n" << d.log();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << d.log();
        EXPECT_EQ(0, d.count("Sanitizer")) << d.log();
        // The job outlives the daemon; it ends when told.
        pid_t job = lastJob();
        EXPECT_FALSE(ended(job)) << "the job is gone";
        int fifo = open(finish.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(fifo, 0) << "the job does not wait";
        if (fifo >= 0) {
            EXPECT_EQ(1, write(fifo, "\n", 1));
            close(fifo);
        }
        EXPECT_TRUE(waitUntil([&] { return ended(job); }));
    }
}

// The daemon as a desktop user: the scanner whose device file the user may
// open (what the udev rule gives the user at the seat) works as for root;
// one the user may only read is reported with the hint and costs the other
// scanner nothing.
TEST_F(Monitor, DesktopUserWithAndWithoutAccessToTheDeviceFile)
{
    const std::string user = "qdxrseat";
    // The user's lock file would keep the next tests' daemons (root) out.
    struct Cleanup {
        usblab::Daemon& d;
        ~Cleanup()
        {
            d.stop();
            sh("rm -f /var/tmp/com.quillmont.dxr.*");
        }
    } cleanup{d};
    ASSERT_EQ(0, sh("id -u " + user + " >/dev/null 2>&1 || useradd -M -d /tmp/" + user + " " + user));
    addScanner("001", "002");
    addScanner("001", "003", 0x0043);
    // Device files as usbfs makes them, readable by all, writable by root.
    ASSERT_EQ(0, sh("chmod 0664 /dev/bus/usb/001/002 /dev/bus/usb/001/003 && chown " + user +
                    " /dev/bus/usb/001/002 && chown -R " + user + " " + kSim + " && rm -f /var/tmp/com.quillmont.dxr.*"));
    ASSERT_TRUE(d.start(env(true), false, user));
    ASSERT_TRUE(waitUntil([] { return kDev2.opened() == 1; })) << d.log();
    ASSERT_TRUE(d.waitForNotice("USB scanner /dev/bus/usb/001/003 cannot be opened: no permission; run "
                                "quillmont-dxr-udev-rules as root"))
        << d.log();
    ASSERT_TRUE(d.waitForWatch("/dev/bus/usb/001/002")) << d.log();

    ASSERT_TRUE(press("001-002", 0x37));
    ASSERT_TRUE(waitUntil([&] { return !jobs().empty(); })) << d.log();
    std::vector<std::string> j = jobs();
    ASSERT_EQ(1u, j.size()) << d.log();
    EXPECT_EQ(0u, j[0].find("-u usb libusb:001:002 -pushscan yes")) << j[0];
    EXPECT_TRUE(waitUntil([] { return kDev2.opened() == 2; }, 10000)) << d.log();
    EXPECT_EQ(0, d.count("USB scanner /dev/bus/usb/001/002 cannot be opened")) << d.log();
    EXPECT_EQ(0, DeviceCalls{"001-003"}.opened());
}

TEST_F(Monitor, ReadErrorsAreRetriedOncePerSecond)
{
    addScanner("001", "002");
    ASSERT_TRUE(d.start(env()));
    ASSERT_TRUE(waitUntil([] { return kDev2.opened() == 1; })) << d.log();
    int fd = open((kSim + "/001-002.int").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string burst;
    for (int i = 0; i < 3; ++i)
        burst += "error -6\nerror -32\n";
    ASSERT_EQ(static_cast<ssize_t>(burst.size()), write(fd, burst.data(), burst.size()));
    close(fd);
    auto t0 = Clock::now();
    ASSERT_TRUE(waitUntil([] { return kDev2.failedReads() == 6; })) << d.log();
    EXPECT_GE(secondsSince(t0), 4.5);  // six failed reads, a second apart
    // A stalled endpoint is cleared; a vanished device (-6) is not.
    EXPECT_EQ(3, kDev2.haltsCleared());
    EXPECT_EQ(1, kDev2.opened());
    EXPECT_EQ(0, kDev2.released());
    EXPECT_TRUE(jobs().empty());
}

// On the daemon's clock, 3 times faster here: its 5 quiet seconds before a
// take-back are 1.7 s, the minute another program keeps the device 20 s.
TEST_F(Monitor, DeviceFileOpenedElsewhereIsLetGoAndTakenBack)
{
    constexpr int kScale = 3;
    constexpr double kTakeBack = 5.0 / kScale;
    auto daemonSeconds = [](int s) { return std::chrono::milliseconds(s * 1000 / kScale); };
    addScanner("001", "002");
    std::vector<std::string> e = env();
    e.push_back("QDXR_PUSHD_TIME_SCALE=" + std::to_string(kScale));
    ASSERT_TRUE(d.start(e));
    const char* file = "/dev/bus/usb/001/002";
    ASSERT_TRUE(waitUntil([&] { return d.holds(file); })) << d.log();
    ASSERT_TRUE(d.waitForWatch(file)) << d.log();

    // Kept for a minute: the daemon does not touch the device meanwhile.
    int fd = open(file, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitUntil([&] { return !d.holds(file); })) << d.log();
    std::this_thread::sleep_for(daemonSeconds(60));
    EXPECT_FALSE(d.holds(file));
    EXPECT_EQ(1, kDev2.opened()) << d.log();
    close(fd);
    auto t0 = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return d.holds(file); })) << d.log();
    EXPECT_GE(secondsSince(t0), kTakeBack * 0.9);

    // Closed and opened again within 5 seconds: the take-back is cancelled.
    ASSERT_TRUE(d.waitForWatch(file)) << d.log();
    fd = open(file, O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitUntil([&] { return !d.holds(file); })) << d.log();
    close(fd);
    // The take-back timer runs.
    ASSERT_TRUE(waitUntil([&] { return d.hasThread("usb-waitopen0"); })) << d.log();
    std::this_thread::sleep_for(daemonSeconds(2));
    fd = open(file, O_RDONLY);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(daemonSeconds(6));
    EXPECT_FALSE(d.holds(file));
    EXPECT_EQ(2, kDev2.opened()) << d.log();
    close(fd);
    t0 = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return d.holds(file); })) << d.log();
    EXPECT_GE(secondsSince(t0), kTakeBack * 0.9);
}

TEST_F(Monitor, DeviceFileOpenBeforeTheWatchIsInPlaceIsLetGoAndTakenBack)
{
    // Opened before the daemon's watch exists: no event will ever tell.
    // Not inherited by the daemon, or its close would not count.
    addScanner("001", "002");
    const char* file = "/dev/bus/usb/001/002";
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(d.start(env()));
    // The daemon holds the device from before its watch is in place until
    // the watcher finds the file open elsewhere.
    ASSERT_TRUE(d.waitForWatch(file)) << d.log();
    ASSERT_TRUE(waitUntil([&] { return !d.holds(file); })) << d.log();
    EXPECT_EQ(1, kDev2.opened()) << d.log();
    close(fd);
    auto t0 = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return d.holds(file); })) << d.log();
    EXPECT_GE(secondsSince(t0), 4.5);
}

TEST_F(Monitor, RealScanApplicationScansWhileTheDaemonLetsGo)
{
    std::string out = "/tmp/home/scans/";
    sh("cp " + buildDir() + "/sim/sane/libsane-quildxr-sim.so /usr/lib/sane/libsane-quildxr.so");
    writeFile("/etc/sane.d/quildxr-sim.conf", "sheets=1\nstart_delay_ms=300\n");
    sh("mkdir -p /tmp/home/.QuillmontDXR " + out);
    writeFile("/tmp/home/.QuillmontDXR/dxrtools.conf",
              "scanpath=\"" + out + "\"\nocrpath=\"\"\npcname=\"\"\npcListUp=\"1\"\n");
    writeFile("/usr/bin/xdg-open", "#!/bin/sh\nexit 0\n", 0755);
    unlink((kSim + "/bin/QuillmontDXRscan").c_str());
    ASSERT_EQ(0, symlink((buildDir() + "/scan/QuillmontDXRscan").c_str(), (kSim + "/bin/QuillmontDXRscan").c_str()));

    addScanner("001", "002");
    ASSERT_TRUE(d.start(env()));
    ASSERT_TRUE(waitUntil([] { return kDev2.opened() == 1; })) << d.log();
    ASSERT_TRUE(d.waitForWatch("/dev/bus/usb/001/002")) << d.log();
    ASSERT_TRUE(press("001-002", 0x37));
    for (int i = 0; i < 300 && listFiles(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> files = listFiles(out);
    ASSERT_EQ(1u, files.size()) << d.log();
    EXPECT_NE(std::string::npos, files[0].find(".tif"));
    std::string rec;
    for (int i = 0; i < 100 && rec.find("usb-close") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rec = readFile("/tmp/quildxr-sim.record");
    }
    EXPECT_NE(std::string::npos, rec.find("open 0 libusb:001:002")) << rec;
    EXPECT_NE(std::string::npos, rec.find("usb-open /dev/bus/usb/001/002 0")) << rec;
    EXPECT_NE(std::string::npos, rec.find("usb-close")) << rec;
    // The daemon took the device back only after the job closed it.
    ASSERT_TRUE(waitUntil([] { return kDev2.opened() == 2; })) << d.log();
    EXPECT_EQ(1, kDev2.released()) << d.log();
}

TEST_F(Monitor, HotPlug)
{
    addScanner("001", "002");
    usblab::HotplugRelay relay;
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(d.start(env()));
    // The daemon reads the kernel's events itself and says so.
    EXPECT_EQ(0, relay.accept(15000)) << d.log();
    ASSERT_TRUE(waitUntil([&] { return netlinkQueued(d.pid(), NETLINK_KOBJECT_UEVENT) >= 0; })) << d.log();
    ASSERT_TRUE(waitUntil([] { return kDev2.opened() == 1; })) << d.log();
    // A table built afresh lets go of the scanners and opens them again.
    const DeviceCalls dev5{"001-005"};

    struct Case {
        const char* what;
        const char* path;
        int vendor, product;  // -1: file absent
        bool reinit;
    } adds[] = {
        {"unsupported ids", "pci0000:00/0000:00:14.0/usb1/1-1", 0x1111, 0x2222, false},
        {"supported vendor, product file missing", "pci0000:00/0000:00:14.0/usb1/1-2", kVendor, -1, false},
        {"vendor file missing after a supported event", "pci0000:00/0000:00:14.0/usb1/1-3", -1, kProduct, false},
        {"an interface has no id files", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", -1, -1, false},
        {"supported pair", "pci0000:00/0000:00:14.0/usb1/1-4", kVendor, 0x0043, true},
    };
    for (const Case& c : adds) {
        SCOPED_TRACE(c.what);
        if (c.reinit)
            addScanner("001", "005", 0x0043);
        usblab::addSysEntry(c.path, c.vendor, c.product);
        ASSERT_TRUE(usblab::injectUevent("add", std::string("/devices/") + c.path));
        // Taken off the daemon's socket.
        ASSERT_TRUE(waitUntil([&] { return netlinkQueued(d.pid(), NETLINK_KOBJECT_UEVENT) == 0; })) << d.log();
        if (c.reinit) {
            ASSERT_TRUE(waitUntil([&] { return dev5.opened() == 1; }, 10000)) << d.log();
            EXPECT_TRUE(waitUntil([] { return kDev2.released() == 1 && kDev2.opened() == 2; })) << d.log();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            EXPECT_EQ(0, kDev2.released()) << d.log();
            EXPECT_EQ(0, dev5.opened()) << d.log();
        }
    }
    // Unplugged: its device file goes, the table is built afresh without it.
    usblab::removeDevice("001", "005");
    ASSERT_TRUE(usblab::injectUevent("remove", "/devices/pci0000:00/0000:00:14.0/usb1/1-4"));
    ASSERT_TRUE(waitUntil([] { return kDev2.opened() == 3; }, 10000)) << d.log();
    EXPECT_EQ(1, dev5.released()) << d.log();
    EXPECT_EQ(1, dev5.opened()) << d.log();
    EXPECT_FALSE(d.holds("/dev/bus/usb/001/005")) << d.log();
}

// The table is built afresh again and again while both scanners' keys are
// pressed: every job names the scanner whose key it came from (a job reads
// the name from the table, which the rebuild rewrites), and both scanners
// still start jobs afterwards. The ThreadSanitizer build runs this too.
TEST_F(Monitor, HotPlugWhileKeysArePressed)
{
    struct Scanner {
        std::string key, file, name;
        int product, dpi;
    } scanners[] = {
        {"001-002", "/dev/bus/usb/001/002", "libusb:001:002", kProduct, 300},
        {"001-003", "/dev/bus/usb/001/003", "libusb:001:003", 0x0043, 600},
    };
    for (const Scanner& sc : scanners)
        addScanner("001", sc.key.substr(4), sc.product);
    usblab::HotplugRelay relay;
    ASSERT_TRUE(relay.start());
    std::vector<std::string> e = env();
    e.push_back("QDXR_PUSHD_TIME_SCALE=5");  // 3 s after a press: 0.6 s
    // Events through the relay, where one receive may hold several.
    ASSERT_TRUE(d.start(e, true));
    ASSERT_EQ(1, relay.accept(15000)) << d.log();
    for (const Scanner& sc : scanners)
        ASSERT_TRUE(d.waitForWatch(sc.file, 15000)) << d.log();
    // Held open, the scripts keep presses made while a device is let go.
    std::vector<int> scripts;
    for (const Scanner& sc : scanners) {
        scripts.push_back(open((kSim + "/" + sc.key + ".int").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(scripts.back(), 0);
    }
    auto pressAll = [&] {
        for (size_t i = 0; i < scripts.size(); ++i) {
            std::string l = eventLine(0x37, scanners[i].dpi);
            ASSERT_EQ(static_cast<ssize_t>(l.size()), write(scripts[i], l.data(), l.size()));
        }
    };

    // A third scanner comes and goes; each arrival and each removal makes
    // the daemon build the table afresh while the presses are served. An
    // arrival comes with the removal of some other device in the same
    // receive: the watcher walks the table while the rebuild runs.
    const std::string third = "/dev/bus/usb/001/004";
    const std::string sys = "pci0000:00/0000:00:14.0/usb1/1-7";
    const std::string arrival = "add@/devices/" + sys + '\0' + "remove@/devices/pci0/usb9/9-9" + '\0';
    const std::string removal = "remove@/devices/" + sys + '\0';
    usblab::addSysEntry(sys, kVendor, 0x0043);
    constexpr int kRounds = 6;
    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE(r);
        pressAll();
        bool arrive = r % 2 == 0;
        if (arrive)
            addScanner("001", "004", 0x0043);
        else
            usblab::removeDevice("001", "004");
        // An event that comes while a rebuild is pending is ignored: sent
        // again until the daemon holds, or let go of, the third scanner.
        bool done = false;
        for (int tries = 0; tries < 5 && !done; ++tries) {
            ASSERT_TRUE(relay.send(arrive ? arrival : removal));
            done = waitUntil([&] { return d.holds(third) == arrive; }, 4000);
        }
        ASSERT_TRUE(done) << d.log();
    }

    // Both scanners still serve a press; no job ever named the wrong one.
    for (const Scanner& sc : scanners)
        ASSERT_TRUE(waitUntil([&] { return d.holds(sc.file); }, 15000)) << d.log();
    size_t before = jobs().size();
    auto jobsFor = [&](const Scanner& sc, size_t from) {
        std::vector<std::string> j = jobs();
        int n = 0;
        for (size_t i = from; i < j.size(); ++i)
            n += j[i].find(sc.name + " ") != std::string::npos;
        return n;
    };
    for (int tries = 0; tries < 3 && !(jobsFor(scanners[0], before) && jobsFor(scanners[1], before)); ++tries) {
        pressAll();
        waitUntil([&] { return jobsFor(scanners[0], before) && jobsFor(scanners[1], before); }, 8000);
    }
    for (const Scanner& sc : scanners)
        EXPECT_GE(jobsFor(sc, before), 1) << sc.name << "\n" << d.log();
    for (const std::string& j : jobs()) {
        bool named = false;
        for (const Scanner& sc : scanners) {
            if (j.find("-u usb " + sc.name + " ") != 0)
                continue;
            named = true;
            EXPECT_NE(std::string::npos, j.find("-xdpi " + std::to_string(sc.dpi) + " ")) << j;
        }
        EXPECT_TRUE(named) << j;
    }
    EXPECT_EQ(0, kill(d.pid(), 0));
    for (int fd : scripts)
        close(fd);
}

TEST_F(Monitor, HotPlugThroughTheListenerRelay)
{
    addScanner("001", "002");
    usblab::HotplugRelay relay;
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(d.start(env(), true));
    ASSERT_EQ(1, relay.accept(15000)) << d.log();
    // Events that come before the first table is built are ignored.
    ASSERT_TRUE(waitUntil([] { return kDev2.opened() == 1; })) << d.log();

    addScanner("002", "003", 0x0043);
    usblab::addSysEntry("pci0/usb2/2-1", kVendor, 0x0043);
    // Two strings in one send, the second cut in two.
    std::string first = std::string("remove@/devices/pci0/usb9/9-9:1.0") + '\0' + "add@/devices/pci0/us";
    ASSERT_TRUE(relay.send(first));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(relay.send(std::string("b2/2-1\0", 7)));
    // The table built afresh: the new scanner opened, the other one again.
    ASSERT_TRUE(waitUntil([] { return DeviceCalls{"002-003"}.opened() == 1; }, 10000)) << d.log();
    EXPECT_TRUE(waitUntil([] { return kDev2.released() == 1 && kDev2.opened() == 2; })) << d.log();

    // The listener ends the relay: the watcher attaches again after a
    // pause of half a second, never in a busy loop.
    relay.dropClient();
    auto t0 = Clock::now();
    EXPECT_EQ(1, relay.accept(15000)) << d.log();
    EXPECT_GE(secondsSince(t0), 0.4);
}

TEST(MonitorUnits, DevicePathsAndReleaseFlags)
{
    struct PathCase {
        const char* name;
        const char* path;  // null: none
    } paths[] = {
        {"libusb:001:002", "/dev/bus/usb/001/002"},
        {"libusb:003:0123456789", "/dev/bus/usb/003/0123456"},
        {"x:libusb:004:005", "/dev/bus/usb/004/005"},
        {"/dev/usb/scanner0", nullptr},
        {"libusb:001", nullptr},
        {"", nullptr},
    };
    for (const PathCase& c : paths) {
        SCOPED_TRACE(c.name);
        char out[USB_DEV_PATH_SIZE] = "unchanged";
        int r = getDevPath(out, sizeof out, c.name);
        EXPECT_EQ(c.path != nullptr, r != 0);
        if (c.path) {
            EXPECT_STREQ(c.path, out);
        }
    }
    char tiny[8];
    EXPECT_EQ(0, getDevPath(tiny, sizeof tiny, "libusb:001:002"));
    EXPECT_EQ(0, getDevPath(tiny, sizeof tiny, nullptr));

    struct ReleaseCase {
        const char* release;
        int rhel5, rhel6;
    } releases[] = {
        {"2.6.18-8.el5", 1, 0}, {"2.6.18", 0, 0},         {"2.6.32-71.el6.x86_64", 0, 1},
        {"2.6.180-1", 0, 0},    {"6.1.0-13-amd64", 0, 0}, {"2.6.1-8", 0, 0},
    };
    for (const ReleaseCase& c : releases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(c.rhel5, kernelReleaseIs(c.release, "2.6.18"));
        EXPECT_EQ(c.rhel6, kernelReleaseIs(c.release, "2.6.32"));
    }

    // Release files (the sandbox's /etc is a throw-away overlay).
    if (!getenv("QDXR_SANDBOX"))
        GTEST_SKIP() << "not inside qdxr-sandbox";
    struct FileCase {
        bool fedora, redhat;
        int rhel7etc;
    } files[] = {{false, false, 0}, {true, false, 0}, {false, true, 1}};
    for (const FileCase& c : files) {
        sh(std::string(c.fedora ? "touch" : "rm -f") + " /etc/fedora-release");
        sh(std::string(c.redhat ? "touch" : "rm -f") + " /etc/redhat-release");
        usbSetOsFlags();
        const UsbOsFlags& f = usbOsFlags();
        EXPECT_EQ(c.fedora, f.myg_bFedora != 0);
        EXPECT_EQ(c.redhat, f.myg_bRHEL != 0);
        EXPECT_EQ(c.rhel7etc, f.myg_bRHEL7etc);
    }
    sh("rm -f /etc/fedora-release /etc/redhat-release");
}

}  // namespace
