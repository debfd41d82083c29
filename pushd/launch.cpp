// Scan-job launcher: one QuillmontDXRscan process per push-scan record.
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "clock.h"
#include "dbglog.h"
#include "joblaunch.h"
#include "scanjob.h"
#include "fd.h"
#include "threads.h"
#include "usernotice.h"

namespace {

enum { V_BRIGHTNESS, V_CONTRAST, V_PAPER, V_SCANMODE, V_DUPLEX, V_XDPI, V_YDPI, V_MIXSIZE };

// Devices with a job running or being started. Bounded, so that notices
// from many forged senders cannot pile up threads.
constexpr size_t kMaxBusyDevices = 64;
std::mutex g_busyLock;
std::set<std::string> g_busy;

std::string deviceKey(const char* scanType, const char* device) { return std::string(scanType) + " " + device; }

// A job watched until its process is gone; fd -1 when no process
// descriptor could be had, and the process is looked for once a second.
struct WatchedJob {
    pid_t pid;
    int fd;
    std::string type, dev;
};

// One thread watches every running job, reaps it when it ends and gives its
// device back. A process descriptor tells when a job is done; jobs still
// running at the daemon's end outlive it.
class JobWatch {
public:
    // False when the job cannot be watched (the daemon is ending, no
    // thread): the caller gives the device back.
    bool add(pid_t pid, int fd, const std::string& type, const std::string& dev)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (ended_ || !startLocked())
            return false;
        jobs_.push_back({pid, fd, type, dev});
        poke();
        return true;
    }

    // Raises the daemon's stop token, which ends the watch, and joins its
    // thread; the jobs keep running.
    void end()
    {
        pthread_t t;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (ended_)
                return;
            ended_ = true;
            if (!started_)
                return;
            t = thread_;
        }
        pushdStopToken().raise();
        pthread_join(t, nullptr);
        for (WatchedJob& j : jobs_)
            if (j.fd >= 0)
                close(j.fd);
        jobs_.clear();
        wake_.reset();
    }

private:
    bool startLocked()
    {
        if (started_)
            return true;
        wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_.ok()) {
            DBG("no wake-up for the job watch: %s\n", strerror(errno));
            return false;
        }
        if (!startNamedThread(body, this, "pushd-jobwatch", &thread_)) {
            DBG("no job watch thread: %s\n", strerror(errno));
            wake_.reset();
            return false;
        }
        started_ = true;
        return true;
    }

    void poke()
    {
        uint64_t one = 1;
        (void)!write(wake_.get(), &one, sizeof one);
    }

    static void* body(void* self)
    {
        static_cast<JobWatch*>(self)->watch();
        return nullptr;
    }

    // Reaps the job if it is done.
    static bool gone(const WatchedJob& j, short revents)
    {
        if (j.fd >= 0 && revents == 0)
            return false;
        pid_t r;
        do {
            r = waitpid(j.pid, nullptr, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // ECHILD: reaped already, or not this daemon's child.
        return r == j.pid || (r < 0 && errno == ECHILD);
    }

    void watch()
    {
        std::vector<struct pollfd> p;
        for (;;) {
            bool looked = false;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (ended_)
                    return;
                p.assign(1, {wake_.get(), POLLIN, 0});
                p.push_back({pushdStopToken().fd(), POLLIN, 0});
                for (const WatchedJob& j : jobs_) {
                    p.push_back({j.fd, POLLIN, 0});  // a negative fd is skipped
                    looked = looked || j.fd < 0;
                }
            }
            // Without a descriptor, the stop is looked for as the jobs are.
            int rc = poll(p.data(), p.size(), looked || p[1].fd < 0 ? 1000 : -1);
            if (rc < 0 && errno != EINTR) {
                DBG("job watch: %s\n", strerror(errno));
                poll(nullptr, 0, 100);
            }
            if (pushdStopToken().raised())
                return;
            uint64_t n;
            if (p[0].revents)
                (void)!read(wake_.get(), &n, sizeof n);
            std::vector<WatchedJob> ended;
            {
                std::lock_guard<std::mutex> g(lock_);
                // Jobs added since the poll sit past its entries.
                for (size_t i = 0, k = 2; i < jobs_.size(); ++k) {
                    if (k < p.size() && gone(jobs_[i], p[k].revents)) {
                        ended.push_back(jobs_[i]);
                        jobs_.erase(jobs_.begin() + static_cast<long>(i));
                    } else {
                        ++i;
                    }
                }
            }
            for (const WatchedJob& j : ended) {
                if (j.fd >= 0)
                    close(j.fd);
                deviceJobRelease(j.type.c_str(), j.dev.c_str());
                // Logged only once the device is free, so the line means a new job may start.
                DBG("job %d for %s %s ended\n", static_cast<int>(j.pid), j.type.c_str(), j.dev.c_str());
            }
        }
    }

    std::mutex lock_;
    std::vector<WatchedJob> jobs_;
    pthread_t thread_{};
    Fd wake_;
    bool started_ = false;
    bool ended_ = false;
};

JobWatch& jobWatch()
{
    static JobWatch* w = new JobWatch;
    return *w;
}

// The job child's end of the pipe on which a failed exec is reported.
int g_execErrorFd = -1;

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
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH) {
        waitpid(pid, nullptr, WNOHANG);
        deviceJobRelease(scanType, scanPama);
        DBG("job %d for %s %s ended\n", pid, scanType, scanPama);
        return pid;
    }
    // Without a descriptor (an old kernel, none left to open) the job is
    // looked for once a second.
    if (!jobWatch().add(pid, fd, scanType, scanPama)) {
        // Unwatched, the device would stay busy for good. The job is reaped
        // by init once the daemon has ended.
        DBG("no watch for job %d\n", pid);
        if (fd >= 0)
            close(fd);
        deviceJobRelease(scanType, scanPama);
    }
    return pid;
}

void jobWatchEnd() { jobWatch().end(); }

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
    // An ignored SIGCHLD (the daemon's parent may have left one) or the
    // daemon's blocked stop signals would survive exec and break the job's
    // own waits and its end at logout.
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execvp("QuillmontDXRscan", const_cast<char* const*>(args.argv));
    // Not on PATH or not executable: the job is lost; the parent tells why.
    int e = errno;
    if (g_execErrorFd >= 0)
        (void)!write(g_execErrorFd, &e, sizeof e);
    _exit(1);
}

int launchPushscan(const uint8_t* p, const char* scanType, const char* scanPama)
{
    // Finished jobs are reaped by the job watch: an ignored SIGCHLD, left
    // by whoever started the daemon, would have the system reap them first.
    signal(SIGCHLD, SIG_DFL);

    PushscanArgs check;
    if (BuildPushscanArgs(p, scanType, scanPama, &check) != 0) {
        DBG("no job: AppCode %d or FileType %d selects no word\n", p[8], p[9]);
        return -1;
    }

    bool usb = strcmp(scanType, "usb") == 0;
    // Closed by a successful exec; a failed one writes its errno.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        report[0] = report[1] = -1;
    pid_t pid = fork();
    if (pid < 0) {
        DBG(" Failed to create pid\n");
        if (report[0] >= 0) {
            close(report[0]);
            close(report[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (usb)
            DBG("create pid=%d\n", 0);
        g_execErrorFd = report[1];
        startPushscan(p, scanType, scanPama);
    }
    if (report[0] >= 0) {
        close(report[1]);
        int e = 0;
        ssize_t n;
        do {
            n = read(report[0], &e, sizeof e);
        } while (n < 0 && errno == EINTR);
        close(report[0]);
        if (n == static_cast<ssize_t>(sizeof e))
            userNotice("could not start the scan application QuillmontDXRscan: %s", strerror(e));
    }
    // The USB monitor gives the scan application a head start on the device.
    if (usb)
        sleep(1);
    DBG("pid=%d\n", static_cast<int>(pid));
    return static_cast<int>(pid);
}
