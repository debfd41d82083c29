// The USB monitor's hot-plug watcher: kernel device events, read from the
// daemon's own uevent socket or relayed by the listener, ask the USB server
// to enumerate afresh when a supported scanner comes or a watched one goes.
#include "usbmonitor_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "clock.h"
#include "dbglog.h"
#include "kernelmsg.h"
#include "lpdlink.h"
#include "portfile.h"
#include "scan_usb.h"
#include "deadline.h"
#include "fd.h"
#include "sysfsid.h"
#include "uevent.h"

namespace {

constexpr unsigned kPlugRetryMs = 500;
constexpr unsigned kAddDelaySec = 2;
constexpr unsigned kRemoveDelaySec = 1;
constexpr size_t kPlugBuf = 4096;
constexpr size_t kSysPathMax = 512;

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
    usbMonitor().g_bInit = 0;
    DBG("************** waiting 2sec(pending 2sec for sending USB initialize for add device)\n");
    if (pushdSleep(kAddDelaySec))
        usbServerWake();
}

void plugRemove(const char* event)
{
    UsbMonitorState& m = usbMonitor();
    // A copy: the server may enumerate afresh while this looks.
    std::vector<UsbRecordCopy> table = usbTableSnapshot();
    DBG("usb_plug remove(%s), device_number = %d\n", event, static_cast<int>(table.size()));
    if (table.empty() || table[0].devname.empty())
        return;
    for (int j = 0; j < static_cast<int>(table.size()) && j < USB_SLOTS; ++j) {
        const char* name = table[static_cast<size_t>(j)].devname.c_str();
        if (!*name)
            break;
        DBG("------------- remove check start:%d (%s)\n", j, name);
        char path[USB_DEV_PATH_SIZE] = {};
        deviceFile(name, path, sizeof path);
        if (m.g_bInit == 0) {
            DBG("g_bInit == 0\n");
            break;
        }
        DBG("------------- remove Check: %s(%s)\n", name, path);
        DBG("************** waiting 1sec(OS removing device file)\n");
        if (!pushdSleep(kRemoveDelaySec))
            return;
        if (access(path, F_OK) != 0) {
            m.g_bInit = 0;
            m.slots[j].stop(m.slots[j].reader);
            DBG("************ pthread_cond_signal : g_bInit=%d\n", m.g_bInit.load());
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
    if (usbMonitor().g_bInit == 0) {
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

// Kernel events until the daemon ends.
void serveNetlink(int nl)
{
    char buf[kPlugBuf + 1];
    while (pushdStopToken().waitReadable(nl, -1) > 0) {
        struct sockaddr_nl from;
        socklen_t fromLen = sizeof from;
        ssize_t n =
            recvfrom(nl, buf, kPlugBuf, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
        if (n == 0 || (n < 0 && (errno == EINTR || errno == EAGAIN)))
            continue;
        if (n < 0) {
            DBG("************ recv error(%s)\n", strerror(errno));
            if (errno != ENOBUFS && !pushdSleep(1))
                return;
            continue;
        }
        // Only the kernel speaks for the devices.
        if (from.nl_pid != 0)
            continue;
        buf[n] = '\0';
        plugEvents(buf, static_cast<size_t>(n), static_cast<size_t>(n), true);
    }
}

// Relayed strings until the listener ends the connection or the daemon
// ends. A string cut between two receives is completed by the next one.
void serveRelay(int s)
{
    char buf[kPlugBuf + 1];
    size_t have = 0;
    for (;;) {
        if (pushdStopToken().waitReadable(s, -1) < 0)
            return;
        ssize_t n = recv(s, buf + have, kPlugBuf - have, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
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
    while (!pushdStopToken().raised()) {
        uint16_t portNet = 0;
        Fd conn = attachListener(LPD_HOTPLUG_PORT_FILE, "lpdForUSBPlug", kPlugRetryMs, &portNet);
        if (!conn.ok()) {
            DBG("lpdForUSBPlug connect failed: %s\n", strerror(errno));
            pushdSleepMs(kPlugRetryMs);
            continue;
        }
        const int s = conn.get();
        // No fallback port: when our process id is taken, the listener's
        // relay serves the events instead.
        Fd nl = openUeventSocket(UeventPort::OwnPid);
        if (nl.ok()) {
            DBG("************ Get usb_plug info From myself ************\n");
            const char zero = 0;
            // The listener stops relaying either way.
            (void)!send(s, &zero, 1, MSG_NOSIGNAL);
            conn.reset();
            serveNetlink(nl.get());
            break;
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
        pushdSleepMs(kPlugRetryMs);
    }
    return nullptr;
}
