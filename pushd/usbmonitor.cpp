// USB push-event monitor: USB server, per-device interrupt readers and
// device-file watchers, and the take-back timers behind a message queue.
// The hot-plug watcher is in usbplug.cpp.
#include "usbmonitor_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <usb.h>

#include "dbglog.h"
#include "netdev.h"
#include "clock.h"
#include "conf.h"
#include "joblaunch.h"
#include "scan_usb.h"
#include "fd.h"
#include "threads.h"
#include "usernotice.h"

UsbMonitorState& usbMonitor()
{
    static UsbMonitorState* m = [] {
        UsbMonitorState* s = new UsbMonitorState;
        s->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        return s;
    }();
    return *m;
}

namespace {

constexpr int kReadTimeoutMs = 300000;
constexpr unsigned kRetryOpenSec = 3;
constexpr unsigned kAfterEventSec = 3;
constexpr unsigned kTakeBackSec = 5;
constexpr size_t kInotifyBuf = 32768;
// Device names are at most 1023 characters.
constexpr size_t kNameMax = 1024;

void* slotArg(int idn) { return reinterpret_cast<void*>(static_cast<intptr_t>(idn)); }
int slotOf(void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

// libusb 0.1's interrupt read waits in an ioctl that no descriptor can
// end: the reader is the one thread of the daemon that is cancelled.
void cancelInterruptRead(pthread_t reader) { pthread_cancel(reader); }

void sendMsg(int num, int idn)
{
    const UsbMonitorState& mon = usbMonitor();
    mess_t m;
    m.mtype = 1;
    m.num = num;
    m.idn = idn;
    while (msgsnd(mon.qid, &m, static_cast<size_t>(mon.length), 0) != 0 && errno == EINTR) {
    }
}

// Around what the cancellable reader must finish once begun.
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

bool UsbSlot::start(SlotThread& which, void* (*fn)(void*), int idn, const char* nameFormat)
{
    UsbMonitorState& m = usbMonitor();
    pthread_mutex_lock(&lock_);
    if (which.ended) {
        // Past endSelf it only returns.
        pthread_join(which.ended, nullptr);
        which.ended = 0;
    }
    bool running = which.id.load() != 0;
    pthread_mutex_lock(&m.endLock);
    bool stopping = m.stopping;
    pthread_mutex_unlock(&m.endLock);
    if (!running && !stopping) {
        char text[16];
        snprintf(text, sizeof text, nameFormat, idn);
        std::shared_ptr<CancelToken> token;
        std::unique_ptr<SlotStart> arg;
        try {
            if (&which != &reader) {
                token = std::make_shared<CancelToken>();
                arg.reset(new SlotStart{idn, token});
            }
            pthread_t t;
            if (startNamedThread(fn, arg ? static_cast<void*>(arg.get()) : slotArg(idn), text, &t)) {
                arg.release();  // the thread's now
                which.stop = std::move(token);
                which.id.store(t);
                running = true;
            }
        } catch (const std::bad_alloc&) {
            DBG("no memory for thread %s\n", text);
        }
    }
    pthread_mutex_unlock(&lock_);
    return running;
}

void UsbSlot::stop(SlotThread& which)
{
    pthread_mutex_lock(&lock_);
    pthread_t t = which.id.exchange(0);
    pthread_t ended = which.ended;
    which.ended = 0;
    std::shared_ptr<CancelToken> token = std::move(which.stop);
    pthread_mutex_unlock(&lock_);
    if (ended)
        pthread_join(ended, nullptr);
    if (!t)
        return;
    if (token)
        token->raise();
    else
        cancelInterruptRead(t);
    pthread_join(t, nullptr);
}

void UsbSlot::endSelf(SlotThread& which)
{
    pthread_mutex_lock(&lock_);
    pthread_t self = pthread_self();
    // Unless a stopper took the id first: that one joins it.
    if (which.id.compare_exchange_strong(self, 0)) {
        which.ended = pthread_self();
        which.stop.reset();
    }
    pthread_mutex_unlock(&lock_);
}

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
    UsbOsFlags& f = usbMonitor().os;
    f.myg_bKernel_RHEL5 = bCheckKernel_RHEL5();
    f.myg_bKernel_RHEL6 = bCheckKernel_RHEL6();
    f.myg_bFedora = bCheckFedora();
    f.myg_bRHEL = bCheckRHEL();
    f.myg_bRHEL7etc = (f.myg_bRHEL && !f.myg_bKernel_RHEL5 && !f.myg_bKernel_RHEL6) ? 1 : 0;
}

const UsbOsFlags& usbOsFlags() { return usbMonitor().os; }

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
    UsbMonitorState& m = usbMonitor();
    pthread_mutex_lock(&m.endLock);
    m.stopping = true;
    pthread_mutex_unlock(&m.endLock);
    // The server's wait ends on the stop token, the queue reader's once the
    // queue is gone.
    pthread_mutex_lock(&m.queueLock);
    m.ended = true;
    if (m.qid >= 0 && msgctl(m.qid, IPC_RMID, nullptr) != 0)
        DBG("cannot remove the message queue: %s\n", strerror(errno));
    pthread_mutex_unlock(&m.queueLock);
    // The queue reader first: it starts and stops take-back timers. A thread
    // acting on an event is let finish that event.
    if (m.queueReaderStarted) {
        pthread_join(m.queueReader, nullptr);
        m.queueReaderStarted = false;
    }
    for (UsbSlot& slot : m.slots) {
        slot.stop(slot.timer);
        slot.stop(slot.reader);
        slot.stop(slot.watcher);
    }
}

void usbServerWake()
{
    const uint64_t one = 1;
    (void)!write(usbMonitor().wake.get(), &one, sizeof one);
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
        UsbRecordCopy rec;
        if (usbTableRecord(dn, &rec))
            snprintf(name, sizeof name, "%s", rec.devname.c_str());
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

void deviceFile(const char* name, char* path, size_t size)
{
    if (!getDevPath(path, size, name) && name && name[0] == '/')
        snprintf(path, size, "%s", name);
}

namespace {

// A scanner the user may not open is nearly always one that no udev rule
// hands to the user at the seat.
void accessHint(const char* name, SANE_Status st)
{
    char path[USB_DEV_PATH_SIZE] = {};
    deviceFile(name, path, sizeof path);
    if (st != SANE_STATUS_ACCESS_DENIED && (!path[0] || access(path, R_OK | W_OK) == 0 || errno != EACCES))
        return;
    DBG("no permission to open %s as user %u: run quillmont-dxr-udev-rules as root and plug the scanner in again; "
        "watching the other scanners\n",
        path[0] ? path : name, static_cast<unsigned>(geteuid()));
}

void tellOpenFailure(UsbMonitorState& m, int j, const char* name, SANE_Status st)
{
    if (m.openTold[j])
        return;
    m.openTold[j] = true;
    char path[USB_DEV_PATH_SIZE] = {};
    deviceFile(name, path, sizeof path);
    const char* shown = path[0] ? path : name;
    if (st == SANE_STATUS_ACCESS_DENIED || (path[0] && access(path, R_OK | W_OK) != 0 && errno == EACCES))
        userNotice("USB scanner %s cannot be opened: no permission; run quillmont-dxr-udev-rules as root, then plug "
                   "the scanner in again",
                   shown);
    else
        userNotice("USB scanner %s cannot be opened (status %d); plug the scanner in again", shown,
                   static_cast<int>(st));
}

// The copies of records live in these helpers, not in the frames of
// threads that are cancelled: a frame with objects to destroy is unwound
// by the cancellation, which the address sanitizer cannot follow.

// Clears the halt of slot idn's interrupt-in endpoint: libusb's result, or
// false for a record that has no libusb handle.
bool clearInterruptHalt(int idn, int* result)
{
    UsbRecordCopy rec;
    if (!usbTableRecord(idn, &rec) || rec.method != sanei_usb_method_libusb)
        return false;
    *result = usb_clear_halt(rec.libusb_handle, static_cast<unsigned>(rec.int_in_ep));
    return true;
}

// Slot idn's device name into name[0..size) ("" outside the table).
void slotName(int idn, char* name, size_t size)
{
    UsbRecordCopy rec;
    usbTableRecord(idn, &rec);
    snprintf(name, size, "%s", rec.devname.c_str());
}

}  // namespace

void* usb_interrupt(void* arg)
{
    int idn = slotOf(arg);
    UsbMonitorState& m = usbMonitor();
    DBG("usb_interrupt idn=%d \n", idn);
    int nRetIn = 0;
    if (m.os.myg_bKernel_RHEL5 && clearInterruptHalt(idn, &nRetIn))
        DBG("************ usb_interrupt:  send usb_clear_halt for RHEL5 in: nRetIn = %d, nRetOut = %d ************\n",
            nRetIn, 0);
    uint8_t buf[USB_EVENT_SIZE];
    for (;;) {
        pthread_testcancel();
        memset(buf, 0, sizeof buf);
        size_t size = sizeof buf;
        sanei_usb_read_interrupt(idn, buf, &size);
        DBG("usb_interrupt : read size=%d, bUsbOpened=%d, g_bInit=%d\n", static_cast<int>(size),
            m.bUsbOpened[idn].load(), m.g_bInit.load());
        pthread_testcancel();
        if (size > 0)
            break;
        if (!pushdSleep(1) || m.bUsbOpened[idn] != 1 || m.g_bInit != 1) {
            DBG("usb_interrupt Thread Closing\n");
            m.slots[idn].endSelf(m.slots[idn].reader);
            return nullptr;
        }
    }
    {
        // The job must start even when a stop request comes meanwhile.
        NoCancel nc;
        int open = 1;
        if (!m.bUsbOpened[idn].compare_exchange_strong(open, 0)) {
            // Another program opened the device first: the watcher lets it
            // go and is joining this thread, so the press goes with it.
            DBG("usb_interrupt idn=%d: key press dropped, the device went to another program\n", idn);
            return nullptr;
        }
        // Ours now: the watcher is stopped before the device is left free
        // for the scan application, whose opening is no one else's.
        m.slots[idn].stop(m.slots[idn].watcher);
        sanei_usb_close(idn);
        usb_process_cmd(buf, idn);
    }
    pushdSleep(kAfterEventSec);
    DBG("************ Exit:  Emit USB initialize ************\n");
    m.slots[idn].endSelf(m.slots[idn].reader);
    usbServerWake();
    return nullptr;
}

// The device file was opened by another program: the reader is stopped and
// the device let go until that program is done. Returns the closes this
// caused, which come back as events of our own.
int letGo(int idn)
{
    UsbMonitorState& m = usbMonitor();
    int open = 1;
    if (!m.bUsbOpened[idn].compare_exchange_strong(open, 2))
        return 0;
    DBG("** For IN_OPEN Process : bUsbOpened=1\n");
    // The reader is stopped before its handle goes, whatever the system: a
    // read must never run on a closed handle.
    bool quiet = m.os.myg_bFedora || m.os.myg_bRHEL7etc;
    if (!quiet)
        DBG("************** Before stopping the reader, not for Fedora/RHEL7\n");
    m.slots[idn].stop(m.slots[idn].reader);
    if (!quiet)
        DBG("************** After stopping the reader, not for Fedora/RHEL7\n");
    sanei_usb_close(idn);
    return 1;
}

void* usb_inotify(void* arg)
{
    std::unique_ptr<SlotStart> start(static_cast<SlotStart*>(arg));
    const int idn = start->idn;
    const CancelToken& stop = *start->stop;
    UsbSlot& slot = usbMonitor().slots[idn];
    Fd in(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    char name[kNameMax];
    slotName(idn, name, sizeof name);
    char path[USB_DEV_PATH_SIZE] = {};
    bool havePath = getDevPath(path, sizeof path, name) != 0;
    DBG("usb_inotify idn=%d, (%s=%s) \n", idn, name, path);
    if (in.get() < 0 || !havePath || inotify_add_watch(in.get(), path, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        DBG("usb_inotify idn=%d: no watch on (%s): %s\n", idn, path, strerror(errno));
        slot.endSelf(slot.watcher);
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
        if (stop.waitReadable(in.get(), -1) <= 0) {
            if (!stop.raised())
                DBG("usb_inotify idn=%d: wait ended: %s\n", idn, strerror(errno));
            slot.endSelf(slot.watcher);
            return nullptr;
        }
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n <= 0)
            continue;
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
    std::unique_ptr<SlotStart> start(static_cast<SlotStart*>(arg));
    const int idn = start->idn;
    UsbMonitorState& m = usbMonitor();
    UsbSlot& slot = m.slots[idn];
    // Ended by a new open of the file, or by the daemon's end.
    if (!start->stop->sleepFor(static_cast<int>(kTakeBackSec * 1000 / pushdTimeScale()))) {
        slot.endSelf(slot.timer);
        return nullptr;
    }
    DBG("** after 5sec sleep : bUsbOpened[%d] = %d ***\n", idn, m.bUsbOpened[idn].load());
    int given = 2;
    bool wake = m.bUsbOpened[idn].compare_exchange_strong(given, 0);
    slot.endSelf(slot.timer);
    if (wake)
        usbServerWake();
    return nullptr;
}

void* usb_msgqueue(void*)
{
    UsbMonitorState& mon = usbMonitor();
    for (;;) {
        mess_t m;
        memset(&m, 0, sizeof m);
        ssize_t r = msgrcv(mon.qid, &m, static_cast<size_t>(mon.length), 1, 0);
        if (r < 0) {
            if (errno != EINTR) {
                DBG("msgrcv failed: %s\n", strerror(errno));
                // Removed at the daemon's end, which joins this thread.
                if (pushdStopToken().raised() || !pushdSleep(1))
                    return nullptr;
            }
            continue;
        }
        // Checked all the same: a bad slot must never index the arrays.
        if (r < mon.length || m.idn < 0 || m.idn >= USB_SLOTS)
            continue;
        int idn = m.idn;
        UsbSlot& slot = mon.slots[idn];
        if (m.num == USB_MSG_OPENED) {
            DBG("** For IN_OPEN Process : bUsbOpened[%d] = %d **\n", idn, mon.bUsbOpened[idn].load());
            if (mon.bUsbOpened[idn] == 2)
                slot.stop(slot.timer);
            DBG("*** For IN_OPEN Process Finished ***\n");
        } else if (m.num == USB_MSG_CLOSED) {
            DBG("** For IN_CLOSE Process ***\n");
            // A timer already running starts its 5 seconds again.
            slot.stop(slot.timer);
            slot.start(slot.timer, usb_waitingOpen, idn, "usb-waitopen%d");
            DBG("** IN_CLOSE Process Finished ***\n");
        }
    }
    return nullptr;
}

namespace {

// Stops the threads of every slot, closes what the monitor holds and
// builds the table afresh.
void reenumerate(UsbMonitorState& m)
{
    int n = usbTableCount();
    for (int j = 0; j < n && j < USB_SLOTS; ++j) {
        m.slots[j].stop(m.slots[j].reader);
        m.slots[j].stop(m.slots[j].watcher);
        if (m.bUsbOpened[j] == 1) {
            sanei_usb_close(j);
            m.bUsbOpened[j] = 0;
        }
    }
    usbTableRebuild();
    m.g_bInit = 1;
    for (int j = 0; j < USB_SLOTS; ++j) {
        m.bUsbOpened[j] = 0;
        m.openTold[j] = false;
        // Left from a table of another size: stopped, not forgotten.
        m.slots[j].stop(m.slots[j].reader);
        m.slots[j].stop(m.slots[j].watcher);
    }
}

}  // namespace

void* usb_server2(void*)
{
    UsbMonitorState& m = usbMonitor();
    DBG("Enter\n");
    sanei_usb_set_timeout(kReadTimeoutMs);
    sanei_usb_set_support_test(isUsbDevSupport);
    usbSetOsFlags();

    // The queue only links threads of this process: a private one, which
    // no other process can have made or fill.
    pthread_mutex_lock(&m.queueLock);
    if (!m.ended) {
        m.qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (m.qid < 0)
            DBG("message queue failed: %s\n", strerror(errno));
    }
    pthread_mutex_unlock(&m.queueLock);
    pthread_mutex_lock(&m.endLock);
    if (!m.stopping && startNamedThread(usb_msgqueue, nullptr, "usb-msgqueue", &m.queueReader))
        m.queueReaderStarted = true;
    pthread_mutex_unlock(&m.endLock);

    while (!pushdStopToken().raised()) {
        DBG("Initialize Start(g_bInit = %d), device_number = %d\n", m.g_bInit.load(), usbTableCount());
        if (m.g_bInit == 0)
            reenumerate(m);
        std::vector<UsbRecordCopy> table = usbTableSnapshot();
        DBG("Initialize done(g_bInit = %d), device_number = %d\n", m.g_bInit.load(), static_cast<int>(table.size()));

        SANE_Status openStatus = SANE_STATUS_GOOD;
        for (int j = 0; j < static_cast<int>(table.size()) && j < USB_SLOTS; ++j) {
            switch (m.bUsbOpened[j].load()) {
            case 0: {
                UsbSlot& slot = m.slots[j];
                slot.stop(slot.reader);
                slot.stop(slot.watcher);
                const char* name = table[static_cast<size_t>(j)].devname.c_str();
                SANE_Int dn = j;
                SANE_Status st = sanei_usb_open(name, &dn);
                if (dn == j) {
                    if (st != SANE_STATUS_GOOD) {
                        DBG("SANE Open Error: saneStatus = %d \n", st);
                        accessHint(name, st);
                        tellOpenFailure(m, j, name, st);
                    } else {
                        m.bUsbOpened[j] = 1;
                        slot.start(slot.reader, usb_interrupt, j, "usb-int%d");
                        slot.start(slot.watcher, usb_inotify, j, "usb-inotify%d");
                        DBG("-----------------created threads (usb_interrupt/usb_inotify)\n");
                    }
                }
                openStatus = st;
                break;
            }
            case 1: {
                // Either may have ended by itself: started again.
                UsbSlot& slot = m.slots[j];
                slot.start(slot.reader, usb_interrupt, j, "usb-int%d");
                slot.start(slot.watcher, usb_inotify, j, "usb-inotify%d");
                break;
            }
            default:
                break;
            }
        }
        if (openStatus != SANE_STATUS_GOOD) {
            DBG("************** Waiting 3sec(Waiting for device ready.)\n");
            pushdSleep(kRetryOpenSec);
            continue;
        }
        DBG("************** Waiting Initialize USB  Signal(Sleep..)\n");
        if (pushdStopToken().waitReadable(m.wake.get(), -1) <= 0)
            break;
        uint64_t n;
        (void)!read(m.wake.get(), &n, sizeof n);
        DBG("*****!!!***** Get Initialize USB Signal !!!! \n");
    }
    return nullptr;
}
