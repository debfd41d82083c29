// The hot-plug relay: kernel device events for a push-scan daemon that
// cannot read them itself.
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "dbglog.h"
#include "lpd_internal.h"
#include "sockio.h"
#include "uevent.h"

namespace {

constexpr int kHotplugBuf = 4096;

// Kernel events to client `c` until it goes away or the listener stops.
void relayHotplug(Fd c, int stop)
{
    // Any port will do when another socket of the namespace has our process id.
    Fd nl = openUeventSocket(UeventPort::OwnPidElseAny);
    if (!nl.ok()) {
        myDbgFunc("no kernel event socket: %s\n", strerror(errno));
        return;
    }
    char buf[kHotplugBuf + 1];
    for (;;) {
        struct pollfd p[3] = {{nl.get(), POLLIN, 0}, {c.get(), POLLRDHUP, 0}, {stop, POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[2].revents || p[1].revents)
            break;
        ssize_t n = recv(nl.get(), buf, kHotplugBuf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            DBG("****LPD******* recv Error(%d:%s)\n", errno, strerror(errno));
            continue;
        }
        buf[n] = '\0';
        size_t strLen = strlen(buf);
        DBG("****LPD******* usb_plug : %s\n", buf);
        DBG("****LPD******* Data Len = %d, str Len = %d \n", static_cast<int>(n), static_cast<int>(strLen));
        if (strLen > 0 && !sendAll(c.get(), buf, strLen + 1, kHotplugWaitMs)) {
            DBG("****LPD******* send Error(%d:%s)\n", errno, strerror(errno));
            break;
        }
    }
}

}  // namespace

void* usb_hotplug_thread(void* p)
{
    const ThreadArg a = *static_cast<ThreadArg*>(p);
    for (;;) {
        Fd c = acceptOrStop(a.sock, a.stop, nullptr);
        if (!c.ok())
            return nullptr;
        DBG("****LPD******* accept\n");
        uint8_t b;
        if (recvSome(c.get(), &b, 1, kHotplugWaitMs) != 1) {
            ERRPOS();
            continue;
        }
        if (b == 0) {
            DBG("****END ******* LPD : usb_hotplug_thread\n");
            return nullptr;
        }
        relayHotplug(std::move(c), a.stop);
    }
}
