// The push relay: notices of key presses on the network devices, relayed
// with their sender's address to the one push client (the push-scan
// daemon) attached at the internal port.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

#include "dbglog.h"
#include "lpd_internal.h"
#include "sockio.h"

namespace {

// The push client is replaced (and the old one closed) by the internal-port
// thread while the notice relay sends on it: both hold the lock.
class PushClient {
public:
    void set(Fd c)
    {
        std::lock_guard<std::mutex> g(lock_);
        // The replaced daemon learns from the closed connection that it lost.
        if (sock_.ok())
            DBG("push client %d replaced by %d\n", sock_.get(), c.get());
        sock_ = std::move(c);
        // Logged only once notices reach it, so the line means the client is served.
        DBG("push client %d attached\n", sock_.get());
    }
    // Relays one notice with its address record; false when there is no
    // push client or it was lost.
    bool relay(const uint8_t* rec, size_t recLen, const uint8_t* dgram, size_t len)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!sock_.ok())
            return false;
        if (sendAll(sock_.get(), rec, recLen, kPushSendWaitMs) && sendAll(sock_.get(), dgram, len, kPushSendWaitMs))
            return true;
        // Half a record may have gone out: the stream is useless now.
        DBG("push client %d lost: %s\n", sock_.get(), strerror(errno));
        sock_.reset();
        return false;
    }

private:
    std::mutex lock_;
    Fd sock_;
};

PushClient g_push;

}  // namespace

void pushClientAttach(Fd c) { g_push.set(std::move(c)); }

void* push_ext_thread(void* p)
{
    const ThreadArg a = *static_cast<ThreadArg*>(p);
    uint8_t buf[LPD_DGRAM_SIZE];
    while (waitOrStop(a.sock, POLLIN, a.stop)) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        memset(&from, 0, sizeof from);
        ssize_t n = recvfrom(a.sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN)
                myDbgFunc("recvfrom failed: %s\n", strerror(errno));
            continue;
        }
        // The daemon frames the relay stream by the announced size: a
        // datagram short of it, or a tail behind it, would put the stream
        // out of step.
        int relayLen = PushNoticeLength(buf, static_cast<int>(n));
        bool ok = relayLen > 0;
        if (ok) {
            uint8_t rec[16] = {};
            uint16_t family = AF_INET;
            memcpy(rec, &family, 2);
            memcpy(rec + 2, &from.sin_port, 2);
            memcpy(rec + 4, &from.sin_addr.s_addr, 4);
            ok = g_push.relay(rec, sizeof rec, buf, static_cast<size_t>(relayLen));
        }
        if (!ok)
            myDbgFunc("process cmd failed\n");
    }
    return nullptr;
}
