// Scan-job launcher: one QuillmontDXRscan process per push-scan record.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "dbglog.h"
#include "joblaunch.h"
#include "scanjob.h"

namespace {

enum { V_BRIGHTNESS, V_CONTRAST, V_PAPER, V_SCANMODE, V_DUPLEX, V_XDPI, V_YDPI, V_MIXSIZE };

// Devices with a job running or being started. Bounded, so that notices
// from many forged senders cannot pile up threads.
constexpr size_t kMaxBusyDevices = 64;
std::mutex g_busyLock;
std::set<std::string> g_busy;

std::string deviceKey(const char* scanType, const char* device) { return std::string(scanType) + " " + device; }

// Waits for the process to end. The job is never waited for (its parent
// ignores SIGCHLD): a process descriptor tells when it is gone.
void waitGone(pid_t pid)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH)
            return;  // already gone
        // No process descriptor (an old kernel, none left to open): the
        // device stays claimed, and the job is looked for once a second.
        while (kill(pid, 0) == 0 || errno == EPERM)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        return;
    }
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(fd);
}

}  // namespace

bool deviceJobClaim(const char* scanType, const char* device)
{
    std::lock_guard<std::mutex> g(g_busyLock);
    std::string key = deviceKey(scanType, device);
    if (g_busy.count(key)) {
        DBG("job for %s still running, notice dropped\n", key.c_str());
        return false;
    }
    if (g_busy.size() >= kMaxBusyDevices) {
        DBG("%d devices busy, notice for %s dropped\n", static_cast<int>(g_busy.size()), key.c_str());
        return false;
    }
    g_busy.insert(key);
    return true;
}

void deviceJobRelease(const char* scanType, const char* device)
{
    std::lock_guard<std::mutex> g(g_busyLock);
    g_busy.erase(deviceKey(scanType, device));
}

int launchPushscanClaimed(const uint8_t* p, const char* scanType, const char* scanPama)
{
    int pid = launchPushscan(p, scanType, scanPama);
    if (pid < 0) {
        deviceJobRelease(scanType, scanPama);
        return pid;
    }
    std::string type = scanType, dev = scanPama;
    try {
        std::thread([pid, type, dev] {
            waitGone(pid);
            deviceJobRelease(type.c_str(), dev.c_str());
            // Logged once the device is free: what waiting tests look for.
            DBG("job %d for %s %s ended\n", pid, type.c_str(), dev.c_str());
        }).detach();
    } catch (const std::system_error& e) {
        // Without a watcher the device would stay busy for good.
        DBG("no watcher for job %d: %s\n", pid, e.what());
        deviceJobRelease(scanType, scanPama);
    }
    return pid;
}

int BuildPushscanArgs(const uint8_t* p, const char* scanType, const char* scanPama, PushscanArgs* out)
{
    PUSHSCANPARAM rec;
    memcpy(&rec, p, sizeof rec);
    // (AppCode - 1) modulo 16, taken as a non-negative remainder.
    unsigned app = (rec.AppCode + 15u) % 16u;
    unsigned fmt = kScanFormatWords + rec.FileType % 16u;
    if (app >= kScanWordCount || fmt >= kScanWordCount)
        return -1;

    memset(out, 0, sizeof *out);
    const int values[8] = {rec.Brightness, rec.Contrast, rec.PaperSize, rec.ScanType, rec.adf,
                           le16toh(rec.Resolution_X), le16toh(rec.Resolution_Y), rec.MixSizeMode & 0x0f};
    for (int i = 0; i < 8; ++i)
        snprintf(out->value[i], sizeof out->value[i], "%d", values[i]);

    const char** a = out->argv;
    int n = 0;
    a[n++] = "QuillmontDXRscan";
    a[n++] = "-u";
    a[n++] = scanType;
    a[n++] = scanPama;
    a[n++] = "-pushscan";
    a[n++] = "yes";
    a[n++] = "-brightness";
    a[n++] = out->value[V_BRIGHTNESS];
    a[n++] = "-contrast";
    a[n++] = out->value[V_CONTRAST];
    a[n++] = "-xdpi";
    a[n++] = out->value[V_XDPI];
    a[n++] = "-ydpi";
    a[n++] = out->value[V_YDPI];
    a[n++] = "-scanMode";
    a[n++] = out->value[V_SCANMODE];
    a[n++] = "-paperId";
    a[n++] = out->value[V_PAPER];
    a[n++] = "-app";
    a[n++] = kScanWords[app];
    a[n++] = "-fileFormat";
    a[n++] = kScanWords[fmt];
    a[n++] = "-duplex";
    a[n++] = out->value[V_DUPLEX];
    a[n++] = "-mixSizeMode";
    a[n++] = out->value[V_MIXSIZE];
    a[n] = nullptr;
    return 0;
}

void startPushscan(const uint8_t* p, const char* scanType, const char* scanPama)
{
    PushscanArgs args;
    if (BuildPushscanArgs(p, scanType, scanPama, &args) != 0)
        _exit(1);
    DBG("run scanning process(%s) \n", strerror(errno));
    // An ignored SIGCHLD or the daemon's blocked stop signals would survive
    // exec and break the job's own waits and its end at logout.
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execvp("QuillmontDXRscan", const_cast<char* const*>(args.argv));
    // Not on PATH or not executable: the job is lost.
    _exit(1);
}

int launchPushscan(const uint8_t* p, const char* scanType, const char* scanPama)
{
    // Finished jobs are reaped by the system; the daemon never waits.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) != 0) {
        DBG("sigaction failed: %s\n", strerror(errno));
        exit(1);
    }

    PushscanArgs check;
    if (BuildPushscanArgs(p, scanType, scanPama, &check) != 0) {
        DBG("no job: AppCode %d or FileType %d selects no word\n", p[8], p[9]);
        return -1;
    }

    bool usb = strcmp(scanType, "usb") == 0;
    pid_t pid = fork();
    if (pid < 0) {
        DBG(" Failed to create pid\n");
        return -1;
    }
    if (pid == 0) {
        if (usb)
            DBG("create pid=%d\n", 0);
        startPushscan(p, scanType, scanPama);
    }
    // The USB monitor gives the scan application a head start on the device.
    if (usb)
        sleep(1);
    DBG("pid=%d\n", static_cast<int>(pid));
    return static_cast<int>(pid);
}
