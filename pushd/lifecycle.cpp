// Start-up, single-instance lock and the stop socket of the push-scan daemon.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "dbglog.h"
#include "clock.h"
#include "netpush.h"
#include "netreg.h"
#include "pushd.h"
#include "safefile.h"
#include "sysio.h"
#include "usbmonitor.h"

volatile int bKilled = 0;

namespace {

// A client that connects and sends nothing must not keep the daemon from
// ever being stopped.
constexpr int kKillReadTimeoutSec = 10;
constexpr unsigned kStopPauseSec = 30;
// Only this user's daemons ever test the lock: nobody else may take it.
constexpr mode_t kLockMode = 0644;

int errorEnd()
{
    int e = errno;
    usbMonitorEnd();
    DBG("QuillmontDXRpushd error end: %s\n", strerror(e));
    return -1;
}

void* receKillThread(void*)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(receKillSocket()));
}

// The daemon's threads, named so that they can be told apart in /proc and
// in a debugger. They run for the daemon's whole life: the process ends
// with them.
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

int receKillSocket()
{
    bKilled = 0;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        DBG("cannot create communication socket (%s)\n", strerror(errno));
        return 1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KILL_SOCKET_PATH);
    unlink(addr.sun_path);

    int c = -1;
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        DBG("cannot bind server socket (%s)\n", strerror(errno));
        goto fail;
    }
    // Stop tools of every user may connect; only the owner's and root's are
    // obeyed (peer credentials, below).
    chmod(addr.sun_path, 0777);
    if (listen(s, 1) != 0) {
        perror("cannot listen the client connect request\n");
        goto fail;
    }
    DBG("Listening from Killserver (%s)...\n", addr.sun_path);
    for (;;) {
        do {
            c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        } while (c < 0 && errno == EINTR);
        if (c < 0) {
            DBG("cannot accept client connect request (%s)\n", strerror(errno));
            goto fail;
        }
        // Another user's request costs the owner no pause of the socket.
        if (stopPeerAllowed(c))
            break;
        close(c);
    }
    {
        struct timeval tv = {kKillReadTimeoutSec, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // One byte more than is read, so that the logged text always ends.
        char buf[KILL_READ_SIZE + 1];
        memset(buf, 0, sizeof buf);
        ssize_t n;
        do {
            n = read(c, buf, KILL_READ_SIZE);
        } while (n < 0 && errno == EINTR);
        DBG("Message from Killserver(%d) :%s\n", static_cast<int>(n), buf);
        if (n > 0 && isStopRequest(buf, static_cast<size_t>(n)))
            bKilled = 1;
        close(c);
    }
    close(s);
    unlink(addr.sun_path);
    return 0;

fail:
    close(s);
    unlink(addr.sun_path);
    return 1;
}

int pushdMain(int argc, char** argv)
{
    (void)argc;  // "daemon" or anything else is accepted and ignored
    const char* prog = (argv && argv[0]) ? argv[0] : "QuillmontDXRpushd";
    initDebug(prog, true);
    DBG("QuillmontDXRpushd begin\n");

    // Kept open (and locked) until the process ends; no truncation.
    SafeFile lock = safeOpen(PUSHD_LOCK_PATH, O_RDWR, SafeCreate::Yes, kLockMode);
    if (lock.status == SafeStatus::Link || lock.status == SafeStatus::NotOwned) {
        // Someone else's file: never written through, whoever made it.
        fprintf(stderr, "%s: lock file %s not used: %s\n", prog, PUSHD_LOCK_PATH, safeOpenWhy(lock));
        DBG("%s: lock file %s not used: %s\n", prog, PUSHD_LOCK_PATH, safeOpenWhy(lock));
        errno = lock.err;
        return errorEnd();
    }
    if (lock.fd < 0) {
        int e = lock.err;
        fprintf(stderr, "%s: lock file creation failed: %s \n", prog, strerror(e));
        DBG("%s: lock file creation failed: %s \n", prog, strerror(e));
        errno = e;
        return errorEnd();
    }
    int lockFd = lock.fd;
    if (lockf(lockFd, F_TLOCK, 0) != 0) {
        int e = errno;
        fprintf(stderr, "%s already running\n", prog);
        DBG("%s already running\n", prog);
        errno = e;
        return errorEnd();
    }
    char pidText[32];
    int len = snprintf(pidText, sizeof pidText, "%d\n", static_cast<int>(getpid()));
    if (pwrite(lockFd, pidText, static_cast<size_t>(len), 0) != len)
        DBG("cannot write the process id: %s\n", strerror(errno));

    registerAllNetDevices();

    for (const DaemonThread& t : kThreads) {
        int err = startNamedThread(t.body, nullptr, t.name);
        if (err != 0) {
            DBG("%s: %s\n", t.failure, strerror(err));
            errno = err;
            return errorEnd();
        }
    }

    for (;;) {
        pthread_t t;
        int err = startNamedThread(receKillThread, nullptr, "pushd-killsock", &t);
        if (err != 0) {
            DBG("thread_create failed: %s\n", strerror(err));
            errno = err;
            return errorEnd();
        }
        pthread_join(t, nullptr);
        DBG("receKillMessage end(bKilled=%d) %s\n", bKilled, strerror(errno));
        if (bKilled) {
            usbMonitorEnd();
            unregisterAllNetDevices();
            DBG("QuillmontDXRpushd end: %s\n", strerror(errno));
            return 0;
        }
        // Nobody listens meanwhile: a stop request now fails at the client.
        pushdSleep(kStopPauseSec);
    }
}
