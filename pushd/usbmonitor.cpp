// USB push-event monitor: USB server, per-device interrupt readers and
// device-file watchers, the take-back timers behind a message queue, and
// the hot-plug watcher.
#include "usbmonitor_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <usb.h>

#include "dbglog.h"
#include "netdev.h"
#include "portfile.h"
#include "clock.h"
#include "conf.h"
#include "joblaunch.h"
#include "kernelmsg.h"
#include "lpdlink.h"
#include "scan_usb.h"
#include "sysio.h"
#include "uevent.h"
#include "usernotice.h"

std::atomic<int> g_bInit{0};
std::atomic<int> bUsbOpened[USB_SLOTS];
std::atomic<pthread_t> usb_interrupt_t[USB_SLOTS];
std::atomic<pthread_t> usb_inotify_t[USB_SLOTS];
std::atomic<pthread_t> usb_waitingOpen_t[USB_SLOTS];
int myg_bKernel_RHEL5 = 0;
int myg_bFedora = 0;
int myg_bKernel_RHEL6 = 0;
int myg_bRHEL = 0;
int myg_bRHEL7etc = 0;

namespace {

constexpr int kReadTimeoutMs = 300000;
constexpr unsigned kRetryOpenSec = 3;
constexpr unsigned kAfterEventSec = 3;
constexpr unsigned kTakeBackSec = 5;
constexpr unsigned kPlugRetrySec = 5;
constexpr unsigned kAddDelaySec = 2;
constexpr unsigned kRemoveDelaySec = 1;
constexpr size_t kInotifyBuf = 32768;
constexpr size_t kPlugBuf = 4096;
constexpr size_t kSysPathMax = 512;

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
// A wake-up asked for while the server was busy; served at its next wait.
bool g_wakePending = false;

// Guards starting a slot thread against the thread ending before its id is
// recorded.
pthread_mutex_t g_threadsLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<pthread_t> usb_msgqueue_t{0};

int qid = -1;
int length = USB_MSG_LENGTH;
// Guards the queue's creation against its removal at the daemon's end.
pthread_mutex_t g_queueLock = PTHREAD_MUTEX_INITIALIZER;
bool g_monitorEnded = false;

void* slotArg(int idn) { return reinterpret_cast<void*>(static_cast<intptr_t>(idn)); }
int slotOf(void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

bool startThread(std::atomic<pthread_t>& slot, void* (*fn)(void*), int idn, const char* name)
{
    pthread_mutex_lock(&g_threadsLock);
    char text[16];
    snprintf(text, sizeof text, name, idn);
    pthread_t t;
    bool ok = startNamedThread(fn, slotArg(idn), text, &t) == 0;
    if (ok)
        slot.store(t);
    pthread_mutex_unlock(&g_threadsLock);
    return ok;
}

// Cancels and joins the thread recorded in `slot`, if any.
void stopThread(std::atomic<pthread_t>& slot)
{
    pthread_t t = slot.exchange(0);
    if (t) {
        pthread_cancel(t);
        pthread_join(t, nullptr);
    }
}

// A thread that ends by itself: nobody will join it unless a canceller
// already took its id.
void endSelf(std::atomic<pthread_t>& slot)
{
    pthread_mutex_lock(&g_threadsLock);
    pthread_t self = pthread_self();
    if (slot.compare_exchange_strong(self, 0))
        pthread_detach(pthread_self());
    pthread_mutex_unlock(&g_threadsLock);
}

void sendMsg(int num, int idn)
{
    mess_t m;
    m.mtype = 1;
    m.num = num;
    m.idn = idn;
    while (msgsnd(qid, &m, static_cast<size_t>(length), 0) != 0 && errno == EINTR) {
    }
}

class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

void checkRelease(const char* release)
{
    char cut[sizeof(utsname::release)] = {};
    size_t n = strcspn(release, "-");
    if (n >= sizeof cut)
        n = sizeof cut - 1;
    memcpy(cut, release, n);
    DBG("OS Release Version Info: %s\n", release);
    DBG("Kernel Version : %s\n", cut);
}

int checkKernel(const char* version, const char* what)
{
    struct utsname u;
    if (uname(&u) != 0)
        return 0;
    checkRelease(u.release);
    if (!kernelReleaseIs(u.release, version))
        return 0;
    DBG("%s", what);
    return 1;
}

// True when a process other than this one has `path` open. Only processes
// whose descriptors this user may read are seen.
bool openedElsewhere(const char* path)
{
    struct stat dev;
    if (stat(path, &dev) != 0)
        return false;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc)
        return false;
    const std::string self = std::to_string(getpid());
    while (struct dirent* p = readdir(proc.get())) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name)
            continue;
        std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fdDir.c_str()), closedir);
        if (!fds)
            continue;
        while (struct dirent* f = readdir(fds.get())) {
            struct stat st;
            if (f->d_name[0] != '.' && fstatat(dirfd(fds.get()), f->d_name, &st, 0) == 0 &&
                st.st_dev == dev.st_dev && st.st_ino == dev.st_ino)
                return true;
        }
    }
    return false;
}

}  // namespace

int kernelReleaseIs(const char* release, const char* version)
{
    const char* dash = strchr(release, '-');
    if (!dash)
        return 0;
    size_t n = static_cast<size_t>(dash - release);
    return n == strlen(version) && strncmp(release, version, n) == 0;
}

int bCheckKernel_RHEL5() { return checkKernel("2.6.18", "OS is Kernel 2.6.18 RHEL5.\n"); }
int bCheckKernel_RHEL6() { return checkKernel("2.6.32", "OS is Kernel 2.6.32 RHEL6.\n"); }

int bCheckFedora()
{
    if (access("/etc/fedora-release", F_OK) == 0) {
        DBG("OS is Fedora!\n");
        return 1;
    }
    DBG("OS is NOT Fedora.\n");
    return 0;
}

int bCheckRHEL()
{
    if (access("/etc/redhat-release", F_OK) == 0) {
        DBG("OS is RHEL!\n");
        return 1;
    }
    DBG("OS is NOT RHEL.\n");
    return 0;
}

void usbSetOsFlags()
{
    myg_bKernel_RHEL5 = bCheckKernel_RHEL5();
    myg_bKernel_RHEL6 = bCheckKernel_RHEL6();
    myg_bFedora = bCheckFedora();
    myg_bRHEL = bCheckRHEL();
    myg_bRHEL7etc = (myg_bRHEL && !myg_bKernel_RHEL5 && !myg_bKernel_RHEL6) ? 1 : 0;
}

int isUsbDevSupport(int iV, int iP)
{
    int n = netScannerCount();
    for (int i = 0; i < n; ++i) {
        net_scanners_supported s;
        if (netScannerAt(i, &s) && s.type == 1 && s.vendor_id == iV && s.product_id == iP)
            return 1;
    }
    return 0;
}

int getDevPath(char* devPath, size_t size, const char* devName)
{
    if (!devName || size == 0)
        return 0;
    const char* last = strrchr(devName, ':');
    if (!last)
        return 0;
    const char* prev = last;
    while (prev > devName && prev[-1] != ':')
        --prev;
    if (prev == devName)
        return 0;
    int busLen = static_cast<int>(last - prev);
    int n = snprintf(devPath, size, "/dev/bus/usb/%.*s/%.7s", busLen, prev, last + 1);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        devPath[0] = '\0';
        return 0;
    }
    DBG("getDevPath (%s) \n", devPath);
    return 1;
}

void usbMonitorEnd()
{
    pthread_mutex_lock(&g_queueLock);
    g_monitorEnded = true;
    if (qid >= 0 && msgctl(qid, IPC_RMID, nullptr) != 0)
        DBG("cannot remove the message queue: %s\n", strerror(errno));
    pthread_mutex_unlock(&g_queueLock);
}

void usbServerWake()
{
    pthread_mutex_lock(&mutex);
    g_wakePending = true;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
}

int usb_process_cmd(const uint8_t* cmd, int dn)
{
    int appCode = cmd[5];
    DBG("usb_process_cmd 0x%x\n", appCode);
    switch (appCode) {
    case APCODE_PCFAXRECV:
        DBG("usb_process_cmd APCODE_PCFAXRECV\n");
        break;
    case APCODE_KEYSTATUS: {
        DBG("usb_process_cmd APCODE_KEYSTATUS\n");
        char name[128] = {};
        if (dn >= 0 && dn < device_number && devices[dn].devname)
            snprintf(name, sizeof name, "%s", devices[dn].devname);
        if (deviceJobClaim("usb", name))
            launchPushscanClaimed(cmd + 8, "usb", name);
        break;
    }
    default:
        errno = EINVAL;
        break;
    }
    return 0;
}

namespace {

// The file behind a device name; a kernel scanner node is its own file.
void deviceFile(const char* name, char* path, size_t size)
{
    if (!getDevPath(path, size, name) && name && name[0] == '/')
        snprintf(path, size, "%s", name);
}

// A scanner the user may not open is nearly always one that no udev rule
// hands to the user at the seat.
void accessHint(int j, SANE_Status st)
{
    char path[USB_DEV_PATH_SIZE] = {};
    deviceFile(devices[j].devname, path, sizeof path);
    if (st != SANE_STATUS_ACCESS_DENIED && (!path[0] || access(path, R_OK | W_OK) == 0 || errno != EACCES))
        return;
    DBG("no permission to open %s as user %u: run quillmont-dxr-udev-rules as root and plug the scanner in again; "
        "watching the other scanners\n",
        path[0] ? path : (devices[j].devname ? devices[j].devname : ""), static_cast<unsigned>(geteuid()));
}

// The open is tried again every few seconds: the user is told once per
// enumeration.
bool g_openTold[USB_SLOTS];

void tellOpenFailure(int j, SANE_Status st)
{
    if (g_openTold[j])
        return;
    g_openTold[j] = true;
    char path[USB_DEV_PATH_SIZE] = {};
    deviceFile(devices[j].devname, path, sizeof path);
    const char* name = path[0] ? path : (devices[j].devname ? devices[j].devname : "");
    if (st == SANE_STATUS_ACCESS_DENIED || (path[0] && access(path, R_OK | W_OK) != 0 && errno == EACCES))
        userNotice("USB scanner %s cannot be opened: no permission; run quillmont-dxr-udev-rules as root, then plug "
                   "the scanner in again", name);
    else
        userNotice("USB scanner %s cannot be opened (status %d); plug the scanner in again", name, static_cast<int>(st));
}

}  // namespace

void* usb_interrupt(void* arg)
{
    int idn = slotOf(arg);
    DBG("usb_interrupt idn=%d \n", idn);
    if (devices[idn].method == sanei_usb_method_libusb && myg_bKernel_RHEL5) {
        int nRetIn = usb_clear_halt(devices[idn].libusb_handle, static_cast<unsigned>(devices[idn].int_in_ep));
        DBG("************ usb_interrupt:  send usb_clear_halt for RHEL5 in: nRetIn = %d, nRetOut = %d ************\n",
            nRetIn, 0);
    }
    uint8_t buf[USB_EVENT_SIZE];
    for (;;) {
        pthread_testcancel();
        memset(buf, 0, sizeof buf);
        size_t size = sizeof buf;
        sanei_usb_read_interrupt(idn, buf, &size);
        DBG("usb_interrupt : read size=%d, bUsbOpened=%d, g_bInit=%d\n", static_cast<int>(size), bUsbOpened[idn].load(),
            g_bInit.load());
        pthread_testcancel();
        if (size > 0)
            break;
        pushdSleep(1);
        if (bUsbOpened[idn] != 1 || g_bInit != 1) {
            DBG("usb_interrupt Thread Closing\n");
            endSelf(usb_interrupt_t[idn]);
            return nullptr;
        }
    }
    {
        // The job must start even when a stop request comes meanwhile.
        NoCancel nc;
        int open = 1;
        if (!bUsbOpened[idn].compare_exchange_strong(open, 0)) {
            // Another program opened the device first: the watcher lets it
            // go and is joining this thread, so the press goes with it.
            DBG("usb_interrupt idn=%d: key press dropped, the device went to another program\n", idn);
            return nullptr;
        }
        // Ours now: the watcher is stopped before the device is left free
        // for the scan application, whose opening is no one else's.
        stopThread(usb_inotify_t[idn]);
        sanei_usb_close(idn);
        usb_process_cmd(buf, idn);
    }
    pushdSleep(kAfterEventSec);
    DBG("************ Exit:  Emit USB initialize ************\n");
    endSelf(usb_interrupt_t[idn]);
    usbServerWake();
    return nullptr;
}

// The device file was opened by another program: the reader is stopped and
// the device let go until that program is done. Returns the closes this
// caused, which come back as events of our own.
int letGo(int idn)
{
    // From taking the device to closing it, nothing may cancel this thread.
    NoCancel nc;
    int open = 1;
    if (!bUsbOpened[idn].compare_exchange_strong(open, 2))
        return 0;
    DBG("** For IN_OPEN Process : bUsbOpened=1\n");
    // The reader is stopped before its handle goes, whatever the system: a
    // read must never run on a closed handle.
    if (!myg_bFedora && !myg_bRHEL7etc)
        DBG("************** Before pthread_cancel Not for Fedora/RHEL7\n");
    stopThread(usb_interrupt_t[idn]);
    if (!myg_bFedora && !myg_bRHEL7etc)
        DBG("************** After pthread_cancel Not for Fedora/RHEL7\n");
    sanei_usb_close(idn);
    return 1;
}

void* usb_inotify(void* arg)
{
    int idn = slotOf(arg);
    Fd in(inotify_init1(IN_CLOEXEC));
    char path[USB_DEV_PATH_SIZE] = {};
    bool havePath = getDevPath(path, sizeof path, devices[idn].devname) != 0;
    DBG("usb_inotify idn=%d, (%s=%s) \n", idn, devices[idn].devname ? devices[idn].devname : "", path);
    if (in.get() < 0 || !havePath || inotify_add_watch(in.get(), path, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        DBG("usb_inotify idn=%d: no watch on (%s): %s\n", idn, path, strerror(errno));
        endSelf(usb_inotify_t[idn]);
        return nullptr;
    }
    // Closes of the device file done by this daemon itself, still to come
    // as events: they must not start the take-back timer.
    int ownCloses = 0;
    // Opened by another program after the device was taken back but before
    // the watch was in place: no event will tell.
    if (openedElsewhere(path)) {
        DBG("usb_inotify idn=%d: %s already open elsewhere\n", idn, path);
        ownCloses += letGo(idn);
        sendMsg(USB_MSG_OPENED, idn);
    }
    alignas(struct inotify_event) char buf[kInotifyBuf];
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno != EINTR)
                pushdSleep(1);
            continue;
        }
        size_t off = 0;
        while (off + sizeof(struct inotify_event) <= static_cast<size_t>(n)) {
            const struct inotify_event* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
            size_t step = sizeof(struct inotify_event) + ev->len;
            if (off + step > static_cast<size_t>(n))
                break;
            off += step;
            if (ev->mask & IN_OPEN) {
                ownCloses += letGo(idn);
                sendMsg(USB_MSG_OPENED, idn);
            }
            if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                if (ownCloses > 0) {
                    --ownCloses;
                    DBG("usb_inotify idn=%d: own close\n", idn);
                } else {
                    sendMsg(USB_MSG_CLOSED, idn);
                }
            }
        }
    }
    return nullptr;
}

void* usb_waitingOpen(void* arg)
{
    int idn = slotOf(arg);
    pushdSleep(kTakeBackSec);
    DBG("** after 5sec sleep : bUsbOpened[%d] = %d ***\n", idn, bUsbOpened[idn].load());
    int given = 2;
    bool wake = bUsbOpened[idn].compare_exchange_strong(given, 0);
    endSelf(usb_waitingOpen_t[idn]);
    if (wake)
        usbServerWake();
    return nullptr;
}

void* usb_msgqueue(void*)
{
    for (;;) {
        mess_t m;
        memset(&m, 0, sizeof m);
        ssize_t r = msgrcv(qid, &m, static_cast<size_t>(length), 1, 0);
        if (r < 0) {
            if (errno != EINTR) {
                DBG("msgrcv failed: %s\n", strerror(errno));
                pushdSleep(1);
            }
            continue;
        }
        // Checked all the same: a bad slot must never index the arrays.
        if (r < length || m.idn < 0 || m.idn >= USB_SLOTS)
            continue;
        int idn = m.idn;
        if (m.num == USB_MSG_OPENED) {
            DBG("** For IN_OPEN Process : bUsbOpened[%d] = %d **\n", idn, bUsbOpened[idn].load());
            if (bUsbOpened[idn] == 2)
                stopThread(usb_waitingOpen_t[idn]);
            DBG("*** For IN_OPEN Process Finished ***\n");
        } else if (m.num == USB_MSG_CLOSED) {
            DBG("** For IN_CLOSE Process ***\n");
            if (usb_waitingOpen_t[idn].load()) {
                stopThread(usb_waitingOpen_t[idn]);
                startThread(usb_waitingOpen_t[idn], usb_waitingOpen, idn, "usb-waitopen%d");
                DBG("** pthread_recreate usb_waitingOpen\n");
            } else {
                startThread(usb_waitingOpen_t[idn], usb_waitingOpen, idn, "usb-waitopen%d");
                DBG("** pthread_create usb_waitingOpen\n");
            }
            DBG("** IN_CLOSE Process Finished ***\n");
        }
    }
    return nullptr;
}

void* usb_server2(void*)
{
    DBG("Enter\n");
    sanei_usb_set_timeout(kReadTimeoutMs);
    sanei_usb_set_support_test(isUsbDevSupport);
    usbSetOsFlags();

    // The queue only links threads of this process: a private one, which
    // no other process can have made or fill.
    pthread_mutex_lock(&g_queueLock);
    if (!g_monitorEnded) {
        qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (qid < 0)
            DBG("message queue failed: %s\n", strerror(errno));
    }
    pthread_mutex_unlock(&g_queueLock);
    length = USB_MSG_LENGTH;
    for (int i = 0; i < USB_SLOTS; ++i) {
        usb_waitingOpen_t[i] = 0;
        usb_interrupt_t[i] = 0;
    }
    startThread(usb_msgqueue_t, usb_msgqueue, 0, "usb-msgqueue");

    for (;;) {
        DBG("Initialize Start(g_bInit = %d), device_number = %d\n", g_bInit.load(), device_number);
        if (g_bInit == 0) {
            for (int j = 0; j < device_number && j < USB_SLOTS; ++j) {
                stopThread(usb_interrupt_t[j]);
                stopThread(usb_inotify_t[j]);
                if (bUsbOpened[j] == 1) {
                    sanei_usb_close(j);
                    bUsbOpened[j] = 0;
                }
            }
            device_number = 0;
            sanei_usb_init();
            g_bInit = 1;
            for (int j = 0; j < USB_SLOTS; ++j) {
                bUsbOpened[j] = 0;
                g_openTold[j] = false;
                usb_interrupt_t[j] = 0;
                usb_inotify_t[j] = 0;
            }
        }
        DBG("Initialize done(g_bInit = %d), device_number = %d\n", g_bInit.load(), device_number);

        SANE_Status openStatus = SANE_STATUS_GOOD;
        for (int j = 0; j < device_number && j < USB_SLOTS; ++j) {
            switch (bUsbOpened[j].load()) {
            case 0: {
                stopThread(usb_interrupt_t[j]);
                stopThread(usb_inotify_t[j]);
                SANE_Int dn = j;
                SANE_Status st = sanei_usb_open(devices[j].devname, &dn);
                if (dn == j) {
                    if (st != SANE_STATUS_GOOD) {
                        DBG("SANE Open Error: saneStatus = %d \n", st);
                        accessHint(j, st);
                        tellOpenFailure(j, st);
                    } else {
                        bUsbOpened[j] = 1;
                        startThread(usb_interrupt_t[j], usb_interrupt, j, "usb-int%d");
                        startThread(usb_inotify_t[j], usb_inotify, j, "usb-inotify%d");
                        DBG("-----------------created threads (usb_interrupt/usb_inotify)\n");
                    }
                }
                openStatus = st;
                break;
            }
            case 1:
                if (!usb_interrupt_t[j].load()) {
                    startThread(usb_interrupt_t[j], usb_interrupt, j, "usb-int%d");
                    DBG("usb already open. launch usb_interrupt-%d-%ld \n", j, static_cast<long>(usb_interrupt_t[j].load()));
                }
                if (!usb_inotify_t[j].load()) {
                    startThread(usb_inotify_t[j], usb_inotify, j, "usb-inotify%d");
                    DBG("usb already open. launch usb_inotify_thread-%d-%ld \n", j, static_cast<long>(usb_inotify_t[j].load()));
                }
                break;
            default:
                break;
            }
        }
        if (openStatus != SANE_STATUS_GOOD) {
            DBG("************** Waiting 3sec(Waiting for device ready.)\n");
            pushdSleep(kRetryOpenSec);
            continue;
        }
        pthread_mutex_lock(&mutex);
        DBG("************** Waiting Initialize USB  Signal(Sleep..)\n");
        while (!g_wakePending)
            pthread_cond_wait(&cond, &mutex);
        g_wakePending = false;
        DBG("*****!!!***** Get Initialize USB Signal !!!! \n");
        pthread_mutex_unlock(&mutex);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Hot-plug watcher
// ---------------------------------------------------------------------------

namespace {

// Up to 4 characters of dir + leaf as a hexadecimal id; -1 when the file
// cannot be read.
int readSysId(const char* dir, const char* leaf)
{
    char path[kSysPathMax + 32];
    int n = snprintf(path, sizeof path, "%s%s", dir, leaf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return -1;
    Fd f(open(path, O_RDONLY | O_CLOEXEC));
    if (f.get() < 0)
        return -1;
    char text[5] = {};
    ssize_t r = read(f.get(), text, 4);
    if (r <= 0)
        return -1;
    return static_cast<int>(strtol(text, nullptr, 16));
}

void plugAdd(const char* devpath)
{
    // Only paths below /sys; the text comes from outside.
    if (strstr(devpath, ".."))
        return;
    char dir[kSysPathMax + 8];
    snprintf(dir, sizeof dir, "/sys%.512s", devpath);
    int iV = readSysId(dir, "/idVendor");
    int iP = readSysId(dir, "/idProduct");
    if (iV < 0 || iP < 0 || !isUsbDevSupport(iV, iP))
        return;
    g_bInit = 0;
    DBG("************** waiting 2sec(pending 2sec for sending USB initialize for add device)\n");
    pushdSleep(kAddDelaySec);
    usbServerWake();
}

void plugRemove(const char* event)
{
    DBG("usb_plug remove(%s), device_number = %d\n", event, device_number);
    if (device_number <= 0 || !devices[0].devname)
        return;
    for (int j = 0; j < device_number && j < USB_SLOTS; ++j) {
        const char* name = devices[j].devname;
        if (!name)
            break;
        DBG("------------- remove check start:%d (%s)\n", j, name);
        char path[USB_DEV_PATH_SIZE] = {};
        deviceFile(name, path, sizeof path);
        if (g_bInit == 0) {
            DBG("g_bInit == 0\n");
            break;
        }
        DBG("------------- remove Check: %s(%s)\n", name, path);
        DBG("************** waiting 1sec(OS removing device file)\n");
        pushdSleep(kRemoveDelaySec);
        if (access(path, F_OK) != 0) {
            g_bInit = 0;
            if (usb_interrupt_t[j].load()) {
                DBG("************ Before pthread_cancel usb_interrupt: j=%d\n", j);
                stopThread(usb_interrupt_t[j]);
                DBG("************ After  pthread_cancel usb_interrupt: j=%d\n", j);
            }
            DBG("************ pthread_cond_signal : g_bInit=%d\n", g_bInit.load());
            usbServerWake();
            break;
        }
        DBG("------------- Exist: %s(%s)\n", name, path);
    }
}

// Walks the zero-terminated strings of buf[0..len) (buf[len] is 0); only the
// first when `firstOnly`.
void plugEvents(const char* buf, size_t len, size_t total, bool firstOnly)
{
    if (g_bInit == 0) {
        DBG("************ usb_plug : NOP continue (as g_bInit == 0) \n");
        return;
    }
    size_t off = 0;
    while (off < len && buf[off]) {
        const char* s = buf + off;
        size_t n = strnlen(s, len - off);
        DBG("************ usb_plug : %s\n", s);
        DBG("************ Data length = %d, GetSize = %d, TotalSize = %d, buf Pointer = %p\n", static_cast<int>(n),
            static_cast<int>(len), static_cast<int>(total), static_cast<const void*>(s));
        const char* addPath = nullptr;
        UeventKind kind = ueventKind(s, &addPath);
        if (kind == UeventKind::Add)
            plugAdd(addPath);
        else if (kind == UeventKind::Remove)
            plugRemove(s);
        if (firstOnly)
            break;
        off += n + 1;
    }
}

[[noreturn]] void serveNetlink(int nl)
{
    char buf[kPlugBuf + 1];
    for (;;) {
        struct sockaddr_nl from;
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(nl, buf, kPlugBuf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
        if (n == 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0) {
            DBG("************ recv error(%s)\n", strerror(errno));
            if (errno != ENOBUFS)
                pushdSleep(1);
            continue;
        }
        // Only the kernel speaks for the devices.
        if (from.nl_pid != 0)
            continue;
        buf[n] = '\0';
        plugEvents(buf, static_cast<size_t>(n), static_cast<size_t>(n), true);
    }
}

// Relayed strings until the listener ends the connection. A string cut
// between two receives is completed by the next one.
void serveRelay(int s)
{
    char buf[kPlugBuf + 1];
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(s, buf + have, kPlugBuf - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            DBG("************ recv error(%s)\n", strerror(errno));
            return;
        }
        if (n == 0)
            return;
        size_t total = have + static_cast<size_t>(n);
        buf[total] = '\0';
        size_t complete =
            ueventSplit(buf, total, [&](const char* str, size_t len) { plugEvents(str, len, total, false); });
        have = total - complete;
        if (have == kPlugBuf)
            have = 0;  // one string longer than the buffer: dropped
        memmove(buf, buf + complete, have);
    }
}

}  // namespace

void* usb_plug(void*)
{
    DBG("lpdForUSBPlug SERVICE_NAME=(%s)\n", LPD_HOTPLUG_PORT_FILE);
    for (;;) {
        uint16_t portNet = 0;
        Fd conn = attachListener(LPD_HOTPLUG_PORT_FILE, "lpdForUSBPlug", kPlugRetrySec, &portNet);
        if (!conn.ok()) {
            DBG("lpdForUSBPlug connect failed: %s\n", strerror(errno));
            pushdSleep(kPlugRetrySec);
            continue;
        }
        const int s = conn.get();
        // No fallback port: when our process id is taken, the listener's
        // relay serves the events instead.
        int nl = openUeventSocket(UeventPort::OwnPid);
        if (nl >= 0) {
            DBG("************ Get usb_plug info From myself ************\n");
            const char zero = 0;
            // The listener stops relaying either way.
            (void)!send(s, &zero, 1, MSG_NOSIGNAL);
            conn.reset();
            serveNetlink(nl);
        }
        DBG("************ Get usb_plug info From LPD ************\n");
        const char one = 1;
        if (send(s, &one, 1, MSG_NOSIGNAL) != 1) {
            DBG("lpdForUSBPlug send failed: %s\n", strerror(errno));
        } else {
            serveRelay(s);
            DBG("lpdForUSBPlug relay ended, attaching again\n");
        }
        conn.reset();
        pushdSleep(kPlugRetrySec);
    }
    return nullptr;
}
