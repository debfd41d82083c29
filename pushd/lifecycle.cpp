// Start-up, single-instance lock and the stop socket of the push-scan daemon.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "dbglog.h"
#include "netpush.h"
#include "pushd.h"
#include "safefile.h"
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

// Named, so that a thread can be told apart in /proc and in a debugger.
bool startDetached(void* (*fn)(void*), const char* name, int* err)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, fn, nullptr);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        pthread_setname_np(t, name);
    *err = rc;
    return rc == 0;
}

}  // namespace

unsigned pushdTimeScale()
{
    static const unsigned scale = [] {
        const char* s = getenv("QDXR_PUSHD_TIME_SCALE");
        if (!s || !*s)
            return 1u;
        char* end = nullptr;
        long v = strtol(s, &end, 10);
        if (*end || v < 1 || v > 3600)
            return 1u;
        return static_cast<unsigned>(v);
    }();
    return scale;
}

void pushdSleep(unsigned seconds)
{
    unsigned scale = pushdTimeScale();
    long long ns = static_cast<long long>(seconds) * 1000000000LL / scale;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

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
        fprintf(stderr, "%s: lock file %s not used: it %s\n", prog, PUSHD_LOCK_PATH, safeOpenWhy(lock));
        DBG("%s: lock file %s not used: it %s\n", prog, PUSHD_LOCK_PATH, safeOpenWhy(lock));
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

    int err = 0;
    if (!startDetached(ip_change_reg, "pushd-ipchange", &err)) {
        DBG("ip_change_reg thread_create failed: %s\n", strerror(err));
        errno = err;
        return errorEnd();
    }
    if (!startDetached(times_reg, "pushd-timesreg", &err)) {
        DBG("times_reg thread_create failed: %s\n", strerror(err));
        errno = err;
        return errorEnd();
    }
    if (!startDetached(udp_server, "pushd-udpserver", &err)) {
        DBG("thread_create failed: %s\n", strerror(err));
        errno = err;
        return errorEnd();
    }
    if (!startDetached(usb_plug, "pushd-usbplug", &err)) {
        DBG("thread_create failed: %s\n", strerror(err));
        errno = err;
        return errorEnd();
    }
    if (!startDetached(usb_server2, "pushd-usbserver", &err)) {
        DBG("thread_create failed: %s\n", strerror(err));
        errno = err;
        return errorEnd();
    }

    for (;;) {
        pthread_t t;
        err = pthread_create(&t, nullptr, receKillThread, nullptr);
        if (err != 0) {
            DBG("thread_create failed: %s\n", strerror(err));
            errno = err;
            return errorEnd();
        }
        pthread_setname_np(t, "pushd-killsock");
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
