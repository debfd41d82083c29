// Start-up, single-instance lock and the stop socket of the push-scan daemon.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "dbglog.h"
#include "clock.h"
#include "exitcodes.h"
#include "joblaunch.h"
#include "leftover.h"
#include "netpush.h"
#include "netreg.h"
#include "pushd.h"
#include "safefile.h"
#include "fd.h"
#include "threads.h"
#include "usbmonitor.h"
#include "usernotice.h"

namespace {

// A client that connects and sends nothing must not keep the daemon from
// ever being stopped.
constexpr int kKillReadTimeoutSec = 10;
constexpr unsigned kStopPauseSec = 30;
// Only this user's daemons ever test the lock: nobody else may take it.
constexpr mode_t kLockMode = 0644;

// SIGTERM, SIGHUP (logout) and SIGINT ask for the same orderly end as the
// stop tool. They stay blocked in every thread; one thread reads them from a
// descriptor for the daemon's whole life and raises the stop token.
Fd g_stopSignals;
pthread_t g_signalThread;
bool g_signalThreadStarted = false;

// The lock file while this daemon holds it: removed at every end after it
// was taken, so that the next user of the machine finds no file of ours.
Fd g_lockFd;

Fd openStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return Fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

void* signalWatch(void*)
{
    CancelToken& stop = pushdStopToken();
    while (stop.waitReadable(g_stopSignals.get(), -1) > 0) {
        struct signalfd_siginfo si;
        if (read(g_stopSignals.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            DBG("stop signal %u received\n", si.ssi_signo);
            stop.raise();
        }
    }
    return nullptr;
}

void removeLockFile()
{
    if (!g_lockFd.ok())
        return;
    // Only while the name is still our file.
    struct stat held, named;
    if (fstat(g_lockFd.get(), &held) == 0 && lstat(PUSHD_LOCK_PATH, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        unlink(PUSHD_LOCK_PATH);
    g_lockFd.reset();
}

// The daemon's long-lived threads, named so that they can be told apart in
// /proc and in a debugger. Each ends once the daemon's stop token is raised
// and is joined at the end.
struct DaemonThread {
    void* (*body)(void*);
    const char* name;
    const char* failure;
};
const DaemonThread kThreads[] = {
    {ip_change_reg, "pushd-ipchange", "ip_change_reg thread_create failed"},
    {times_reg, "pushd-timesreg", "times_reg thread_create failed"},
    {udp_server, "pushd-udpserver", "thread_create failed"},
    {usb_plug, "pushd-usbplug", "thread_create failed"},
    {usb_server2, "pushd-usbserver", "thread_create failed"},
};
constexpr size_t kThreadCount = sizeof kThreads / sizeof kThreads[0];
pthread_t g_threads[kThreadCount];
size_t g_threadsStarted = 0;

// Every wait of the threads ends at once; only a registration exchange or
// a device's answer already under way is let finish. What outlasts this
// is told in the log and ended with the process.
constexpr long long kJoinWaitMs = 2500;

void joinDaemonThreads(const Deadline& until)
{
    for (size_t i = 0; i < g_threadsStarted; ++i)
        // A moment for each even after a slow unregistration.
        if (!joinWithin(g_threads[i], until, 100))
            DBG("thread %s did not end in time: %s\n", kThreads[i].name, strerror(errno));
    g_threadsStarted = 0;
}

// The orderly end, also after a failed start: the threads' waits end, the
// devices learn that this PC is gone, and every thread is joined.
void endDaemon()
{
    Deadline until(kJoinWaitMs);
    pushdStopToken().raise();
    usbMonitorEnd();
    unregisterAllNetDevices();
    // The threads beside the relay may still launch a job: they end first.
    netpushEnd();
    jobWatchEnd();
    joinDaemonThreads(until);
    if (g_signalThreadStarted && !joinWithin(g_signalThread, until, 100))
        DBG("signal thread did not end in time: %s\n", strerror(errno));
    g_signalThreadStarted = false;
    removeLockFile();
}

int errorEnd(int status = QDXR_EXIT_STARTUP_FAILED)
{
    int e = errno;
    endDaemon();
    DBG("QuillmontDXRpushd error end: %s\n", strerror(e));
    return status;
}

// The stop socket's name must be ours to bind: a socket or link of another
// user there (sticky /var/tmp) cannot be removed, and the stop tool could
// never reach this daemon.
bool stopSocketFree(const char* prog, int* status)
{
    if (unlink(KILL_SOCKET_PATH) == 0 || errno == ENOENT)
        return true;
    if (errno != EPERM && errno != EACCES)
        return true;  // bind tells, and the socket is tried again later
    *status = reportBlockingFile(prog, "stop socket", KILL_SOCKET_PATH);
    return false;
}

// True when the peer of stop-socket connection `c` runs as this daemon's
// user or as root; a refused peer is logged.
bool stopPeerAllowed(int c)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        DBG("stop request refused: no peer credentials (%s)\n", strerror(errno));
        return false;
    }
    if (cred.uid == 0 || cred.uid == geteuid())
        return true;
    DBG("stop request from user %d refused\n", static_cast<int>(cred.uid));
    return false;
}

}  // namespace

bool isStopRequest(const char* buf, size_t len)
{
    char head[KILL_MESSAGE_LEN] = {};
    memcpy(head, buf, len < sizeof head ? len : sizeof head);
    return memcmp(head, KILL_MESSAGE, KILL_MESSAGE_LEN) == 0;
}

namespace {

// Removes the stop socket's name when the cycle ends.
struct SocketName {
    const char* path;
    ~SocketName() { unlink(path); }
};

// The next connection of a peer allowed to stop this daemon; not ok() on an
// error or once the stop token is raised.
Fd acceptStopPeer(int s)
{
    for (;;) {
        if (pushdStopToken().waitReadable(s, -1) <= 0)
            return Fd();
        Fd c(accept4(s, nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.ok() && errno == EINTR)
            continue;
        if (!c.ok()) {
            DBG("cannot accept client connect request (%s)\n", strerror(errno));
            return c;
        }
        // Another user's request costs the owner no pause of the socket.
        if (stopPeerAllowed(c.get()))
            return c;
    }
}

}  // namespace

int receKillSocket()
{
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.ok()) {
        DBG("cannot create communication socket (%s)\n", strerror(errno));
        return 1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KILL_SOCKET_PATH);
    unlink(addr.sun_path);
    SocketName name{addr.sun_path};

    if (bind(s.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        DBG("cannot bind server socket (%s)\n", strerror(errno));
        return 1;
    }
    // Stop tools of every user may connect; only the owner's and root's are
    // obeyed (peer credentials, below).
    chmod(addr.sun_path, 0777);
    if (listen(s.get(), 1) != 0) {
        perror("cannot listen the client connect request\n");
        return 1;
    }
    DBG("Listening from Killserver (%s)...\n", addr.sun_path);
    Fd c = acceptStopPeer(s.get());
    if (!c.ok())
        return pushdStopToken().raised() ? 0 : 1;
    struct timeval tv = {kKillReadTimeoutSec, 0};
    setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // One byte more than is read, so that the logged text always ends.
    char buf[KILL_READ_SIZE + 1];
    memset(buf, 0, sizeof buf);
    ssize_t n;
    do {
        n = read(c.get(), buf, KILL_READ_SIZE);
    } while (n < 0 && errno == EINTR);
    DBG("Message from Killserver(%d) :%s\n", static_cast<int>(n), buf);
    if (n > 0 && isStopRequest(buf, static_cast<size_t>(n)))
        pushdStopToken().raise();
    return 0;
}

int pushdMain(int argc, char** argv)
{
    (void)argc;  // "daemon" or anything else is accepted and ignored
    const char* prog = (argv && argv[0]) ? argv[0] : "QuillmontDXRpushd";
    initDebug(prog, true);
    DBG("QuillmontDXRpushd begin\n");

    g_stopSignals = openStopSignals();
    if (!g_stopSignals.ok() || !startNamedThread(signalWatch, nullptr, "pushd-signals", &g_signalThread)) {
        DBG("no stop-signal watch: %s\n", strerror(errno));
        return errorEnd();
    }
    g_signalThreadStarted = true;

    // Kept open (and locked) until the process ends; no truncation.
    Fd lock = safeOpen(PUSHD_LOCK_PATH, O_RDWR, SafeCreate::Yes, kLockMode);
    const int openErr = errno;
    if (!lock.ok() && safeOpenForeign(openErr)) {
        // Someone else's file: never written through, whoever made it.
        int status = reportBlockingFile(prog, "lock file", PUSHD_LOCK_PATH);
        errno = openErr;
        return errorEnd(status);
    }
    if (!lock.ok()) {
        int e = openErr;
        fprintf(stderr, "%s: lock file creation failed: %s \n", prog, strerror(e));
        DBG("%s: lock file creation failed: %s \n", prog, strerror(e));
        errno = e;
        return errorEnd();
    }
    if (lockf(lock.get(), F_TLOCK, 0) != 0) {
        int e = errno;
        lock.reset();
        fprintf(stderr, "%s already running\n", prog);
        DBG("%s already running\n", prog);
        errno = e;
        return errorEnd(QDXR_EXIT_ALREADY_RUNNING);
    }
    g_lockFd = std::move(lock);
    char pidText[32];
    int len = snprintf(pidText, sizeof pidText, "%d\n", static_cast<int>(getpid()));
    if (pwrite(g_lockFd.get(), pidText, static_cast<size_t>(len), 0) != len)
        DBG("cannot write the process id: %s\n", strerror(errno));

    int blocked = 0;
    if (!stopSocketFree(prog, &blocked))
        return errorEnd(blocked);

    CancelToken& stop = pushdStopToken();
    // A stop signal meanwhile cuts the first pass short.
    registerAllNetDevices();

    for (const DaemonThread& t : kThreads) {
        if (stop.raised())
            break;
        if (!startNamedThread(t.body, nullptr, t.name, &g_threads[g_threadsStarted])) {
            int err = errno;
            DBG("%s: %s\n", t.failure, strerror(err));
            userNotice("start-up failed: no thread %s: %s", t.name, strerror(err));
            errno = err;
            return errorEnd();
        }
        ++g_threadsStarted;
    }

    while (!stop.raised()) {
        int rc = receKillSocket();
        DBG("receKillMessage end(%d, stop=%d) %s\n", rc, static_cast<int>(stop.raised()), strerror(errno));
        // Nobody listens meanwhile: a stop request now fails at the client,
        // but a stop signal still ends the daemon at once.
        if (!stop.raised())
            pushdSleep(kStopPauseSec);
    }
    endDaemon();
    DBG("QuillmontDXRpushd end: %s\n", strerror(errno));
    return QDXR_EXIT_STOPPED;
}
