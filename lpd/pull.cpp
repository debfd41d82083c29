// The pull relay: a device's delivery of one scan to the local client
// whose job waits for it (external port), and the internal port where
// local programs register jobs or attach as the push client.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "dbglog.h"
#include "lpd_internal.h"
#include "sockio.h"
#include "threads.h"

namespace {

constexpr size_t kThreadStack = 256 * 1024;
constexpr int kHalfClosedRecheckMs = 1000;

// One delivery on device connection `s`: false when the exchange failed or
// `stop` was raised, which ends every wait of it.
bool serveDelivery(int s, in_addr_t addr, const CancelToken& stop)
{
    Deadline dl(lpdScaledMs(kConnectionMs));
    // splice() waits as the socket does, whatever its own flags say: only a
    // non-blocking device socket lets the deadline end a silent device.
    int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) {
        ERRPOS();
        return false;
    }
    uint8_t buf[LPD_BUF_SIZE];
    uint8_t ctrl[LPD_BUF_SIZE];
    ssize_t n = devRecvSome(dl, stop, s, buf, sizeof buf);
    if (n <= 0 || buf[0] != 0x02 || !devSendZero(dl, stop, s)) {
        ERRPOS();
        return false;
    }
    n = devRecvSome(dl, stop, s, buf, sizeof buf);
    if (n <= 0 || buf[0] != 0x02) {
        ERRPOS();
        return false;
    }
    int count = GetDataLength(reinterpret_cast<const char*>(buf), static_cast<int>(n));
    if (count <= 0 || count > LPD_BUF_SIZE) {
        // Larger than the buffer: refused, never received past it.
        DBG("control file of %d bytes refused\n", count);
        ERRPOS();
        return false;
    }
    if (!devSendZero(dl, stop, s)) {
        ERRPOS();
        return false;
    }
    // The file may arrive in several segments; all of it is needed.
    if (!devRecvExact(dl, stop, s, ctrl, static_cast<size_t>(count))) {
        ERRPOS();
        return false;
    }
    int off = SearchMfpPacketFromCtrlFile(ctrl, count);
    if (off < 0) {
        ERRPOS();
        return false;
    }
    const uint8_t* pkt = ctrl + off;
    size_t pktLen = static_cast<size_t>(count - off);
    DBG("********** Recv MFP Cmd: appCode:0x%x, cmdCode:0x%x ************\n", pkt[14], pkt[15]);

    std::unique_ptr<Job> j = jobRegistry().take(pkt + 12, addr);
    bool cancel = pkt[14] == 0x32 && pkt[15] == 0xD0;
    if (cancel)
        DBG("Before ********** Recv Cancel Cmd ************\n");
    if (!j) {
        DBG(" ********** e == &job_list ************\n");
    } else if (cancel) {
        DBG("********** Recv Cancel Cmd ************\n");
    } else if (!sendAll(j->sock.get(), pkt, pktLen, kDeviceWaitMs, &stop)) {
        // The client is gone; the device's exchange still completes.
        myDbgFunc("client failed\n");
    } else {
        uint8_t answer = 0;
        if (recvSome(j->sock.get(), &answer, 1, kDeviceWaitMs, &stop) == 1 && answer == 1 &&
            get_data(dl, stop, s, j->sock.get(), buf) != 0)
            return false;
    }
    if (stop.raised()) {
        errno = ECANCELED;
        return false;
    }

    DBG("********** Out 1 ************\n");
    if (get_eof(dl, stop, s) != 0) {
        ERRPOS();
        return false;
    }
    if (j)
        DBG("********** Out 2 ************\n");
    return true;
}

struct Delivery {
    Fd sock;
    in_addr_t addr = 0;
    pthread_t thread{};
    bool done = false;
};

// The running deliveries, one thread each, owned by the external port's
// thread. A finished one is joined at the next start; at the listener's end
// the token is raised, which ends every wait of a delivery, on its device
// and on its local client alike, and the threads are joined.
class Deliveries {
public:
    // False, with the connection left, once ended or when no thread can be
    // had.
    bool start(std::unique_ptr<Delivery> d, void* (*body)(void*))
    {
        std::vector<std::unique_ptr<Delivery>> finished;
        bool started = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto it = list_.begin(); it != list_.end();) {
                if ((*it)->done) {
                    finished.push_back(std::move(*it));
                    it = list_.erase(it);
                } else {
                    ++it;
                }
            }
            if (!ended_) {
                Delivery* raw = d.get();
                list_.push_back(std::move(d));
                // Under the lock: the thread's finish() waits until its id
                // is recorded.
                if (startNamedThread(body, raw, "lpd-delivery", &raw->thread, kThreadStack)) {
                    started = true;
                } else {
                    myDbgFunc(" thread creation failed: %s\n", strerror(errno));
                    d = std::move(list_.back());
                    list_.pop_back();
                }
            }
        }
        for (auto& f : finished)
            pthread_join(f->thread, nullptr);
        if (!started)
            connectionLeave(d->addr);
        return started;
    }

    // The thread's last step.
    void finish(Delivery* d)
    {
        std::lock_guard<std::mutex> g(lock_);
        d->sock.reset();
        connectionLeave(d->addr);
        d->done = true;
    }

    const CancelToken& stop() const { return stop_; }

    void end()
    {
        std::list<std::unique_ptr<Delivery>> all;
        {
            std::lock_guard<std::mutex> g(lock_);
            ended_ = true;
            all.swap(list_);
        }
        stop_.raise();
        for (auto& d : all)
            pthread_join(d->thread, nullptr);
    }

private:
    CancelToken stop_;
    std::mutex lock_;
    std::list<std::unique_ptr<Delivery>> list_;
    bool ended_ = false;
};

Deliveries& deliveries()
{
    static Deliveries* d = new Deliveries;
    return *d;
}

void* connection_thread(void* arg)
{
    Delivery* d = static_cast<Delivery*>(arg);
    errno = 0;
    if (serveDelivery(d->sock.get(), d->addr, deliveries().stop())) {
        DBG("********** Out 3 ************\n");
    } else {
        DBG("********** Error  ************\n");
        if (errno)
            myDbgFunc(" data exchange failed: %s\n", strerror(errno));
        else
            myDbgFunc(" data exchange failed\n");
    }
    deliveries().finish(d);
    return nullptr;
}

void localFailed(Fd& c)
{
    myDbgFunc("local  connection failed: %s\n", strerror(errno));
    c.reset();
}

void serveLocal(Fd c)
{
    uint8_t first;
    if (recvSome(c.get(), &first, 1, kLocalWaitMs) != 1) {
        ERRPOS();
        localFailed(c);
        return;
    }
    if (first != 0) {
        pushClientAttach(std::move(c));
        return;
    }
    uint8_t reg[14];  // device address, job id, sequence number
    if (!recvExact(c.get(), reg, sizeof reg, kLocalWaitMs)) {
        ERRPOS();
        localFailed(c);
        return;
    }
    auto j = std::make_unique<Job>();
    memcpy(&j->addr, reg, 4);
    memcpy(j->id, reg + 4, 8);
    memcpy(j->sequenceId, reg + 12, 2);
    j->sock = std::move(c);
    if (!jobRegistry().add(std::move(j), [](int sock) { return sendZero(sock, kLocalWaitMs); })) {
        ERRPOS();
        myDbgFunc("local  connection failed: %s\n", strerror(errno));
    }
}

}  // namespace

void* pull_ext_thread(void* p)
{
    const ThreadArg a = *static_cast<ThreadArg*>(p);
    for (;;) {
        struct sockaddr_in peer;
        memset(&peer, 0, sizeof peer);
        Fd c = acceptOrStop(a.sock, a.stop, &peer);
        if (!c.ok()) {
            deliveries().end();
            return nullptr;
        }
        if (!connectionEnter(peer.sin_addr.s_addr))
            continue;
        auto d = std::make_unique<Delivery>();
        d->sock = std::move(c);
        d->addr = peer.sin_addr.s_addr;
        deliveries().start(std::move(d), connection_thread);
    }
}

void* pull_int_thread(void* p)
{
    const ThreadArg a = *static_cast<ThreadArg*>(p);
    JobRegistry& jobs = jobRegistry();
    std::vector<struct pollfd> fds;
    for (;;) {
        // Sleeps until a local program connects, a waiting client goes
        // away, a job is taken, or the listener stops.
        fds.assign({{a.sock, POLLIN, 0}, {a.stop, POLLIN, 0}});
        jobs.watches(fds);
        int r = poll(fds.data(), fds.size(), jobs.recheck() ? kHalfClosedRecheckMs : -1);
        if (r < 0) {
            if (errno != EINTR)
                ERRPOS();
            continue;
        }
        if (r == 0) {
            jobs.dropClosed();
            continue;
        }
        if (fds[1].revents)
            return nullptr;
        if (fds[2].revents)
            jobs.clearChanged();
        for (size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents) {
                jobs.dropClosed();
                break;
            }
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        Fd c(accept4(a.sock, nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.ok()) {
            ERRPOS();
            continue;
        }
        serveLocal(std::move(c));
    }
}
