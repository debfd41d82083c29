// The listener's relay threads: deliveries of pulled data from the devices
// to their jobs' clients, the internal port where local programs attach,
// push notices to the push client, and kernel hot-plug events.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sys/resource.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "dbglog.h"
#include "lpd_internal.h"
#include "uevent.h"

namespace {

// A relayed piece fills the pipe. The pipe and the two sockets' buffers are
// kept small so that a relayed byte is still in cache when the client's
// copy takes it: with the system's self-tuned buffers (several MiB per
// connection) every copy was slower, and several deliveries at once ran
// at two thirds of the speed. The device buffer still covers a LAN's
// bandwidth-delay product.
constexpr size_t kPipeWanted = 64 * 1024;
constexpr int kRelaySocketBuf = 192 * 1024;
// The device's data wakes the relay once this much has come, not at every
// segment; never more than the bytes still due, or the tail would wait.
constexpr size_t kWakeBytes = 16 * 1024;
constexpr size_t kPlainPiece = 64 * 1024;
static_assert(kWakeBytes <= kPlainPiece);
constexpr size_t kThreadStack = 256 * 1024;
constexpr int kHotplugBuf = 4096;
constexpr int kHalfClosedRecheckMs = 1000;

bool sendZero(int fd, int timeoutMs)
{
    const uint8_t z = 0;
    return sendAll(fd, &z, 1, timeoutMs);
}

void setSendTimeout(int fd, int seconds)
{
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// ---------------------------------------------------------------------------
// Device deliveries
// ---------------------------------------------------------------------------

long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Device I/O within the connection's deadline.
ssize_t devRecvSome(const Deadline& dl, int fd, void* buf, size_t n)
{
    if (dl.expired()) {
        errno = ETIMEDOUT;
        return -1;
    }
    return recvSome(fd, buf, n, dl.waitMs());
}

bool devRecvExact(const Deadline& dl, int fd, void* buf, size_t n)
{
    if (dl.expired()) {
        errno = ETIMEDOUT;
        return false;
    }
    return recvExact(fd, buf, n, dl.waitMs());
}

bool devSendZero(const Deadline& dl, int fd)
{
    if (dl.expired()) {
        errno = ETIMEDOUT;
        return false;
    }
    return sendZero(fd, dl.waitMs());
}

enum { kMoveUnsupported = -3, kMoveDeviceFailed = -2 };

// A pipe that carries one piece at a time from the device to the client,
// without a copy through this process.
class SplicePipe {
public:
    SplicePipe()
    {
        int fd[2];
        if (pipe2(fd, O_CLOEXEC) == 0) {
            out_.reset(fd[0]);
            in_.reset(fd[1]);
            // Beyond the system's limits the pipe keeps its size.
            fcntl(in_.get(), F_SETPIPE_SZ, static_cast<int>(kPipeWanted));
            int size = fcntl(in_.get(), F_GETPIPE_SZ);
            size_ = size > 0 ? static_cast<size_t>(size) : kPlainPiece;
        }
    }
    bool ok() const { return in_.ok(); }
    size_t size() const { return size_; }
    void close()
    {
        in_.reset();
        out_.reset();
    }
    // Bytes taken from the device (at most `want`), 0 when the device
    // closed, or a kMove code. *clientFailed: they did not reach the client.
    int move(const Deadline& dl, int dev, int cli, size_t want, bool* clientFailed)
    {
        ssize_t got;
        for (;;) {
            if (dl.expired())
                return kMoveDeviceFailed;
            got = splice(dev, nullptr, in_.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (got >= 0)
                break;
            if (errno == EAGAIN) {
                if (waitReadable(dev, dl.waitMs()) <= 0)
                    return kMoveDeviceFailed;
                continue;
            }
            if (errno == EINTR)
                continue;
            return errno == EINVAL ? kMoveUnsupported : kMoveDeviceFailed;
        }
        size_t left = static_cast<size_t>(got);
        while (left > 0) {
            ssize_t sent = splice(out_.get(), nullptr, cli, nullptr, left, SPLICE_F_MOVE);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0) {
                // Whatever is still in the pipe is thrown away with it.
                close();
                *clientFailed = true;
                break;
            }
            left -= static_cast<size_t>(sent);
        }
        return static_cast<int>(got);
    }

private:
    Fd in_;
    Fd out_;
    size_t size_ = kPlainPiece;
};

// The low-water mark of a socket's receive side, put back to one byte when
// it goes so that later reads of single bytes do not wait.
class WakeMark {
public:
    explicit WakeMark(int fd) : fd_(fd) {}
    WakeMark(const WakeMark&) = delete;
    WakeMark& operator=(const WakeMark&) = delete;
    ~WakeMark() { set(1); }
    // Only a matter of speed: a refused mark leaves one byte.
    void set(size_t bytes)
    {
        int v = static_cast<int>(bytes);
        if (v != current_ && setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0)
            current_ = v;
    }

private:
    int fd_;
    int current_ = 1;
};

// The terminating zero of a file: taken and acknowledged.
int get_eof(const Deadline& dl, int sock)
{
    uint8_t b;
    if (devRecvSome(dl, sock, &b, 1) != 1)
        return -1;
    if (!devSendZero(dl, sock))
        return -1;
    return 0;
}

// The data file, streamed to the job's client piece by piece.
int get_data(Deadline& dl, int dev, int cli, uint8_t* sub)
{
    if (get_eof(dl, dev) != 0) {
        ERRPOS();
        return -1;
    }
    ssize_t n = devRecvSome(dl, dev, sub, LPD_BUF_SIZE);
    if (n <= 0 || sub[0] != 0x03) {
        ERRPOS();
        return -1;
    }
    int count = GetDataLength(reinterpret_cast<const char*>(sub), static_cast<int>(n));
    if (count <= 0 || !devSendZero(dl, dev)) {
        ERRPOS();
        return -1;
    }
    dl.extend(lpdScaledMs(kConnectionMs + static_cast<long long>(count) * 1000 / kDataBytesPerSec));
    // A client that stops reading for this long counts as gone.
    setSendTimeout(cli, kDeviceWaitMs / 1000);
    // Only a matter of speed: the system's own sizes serve if refused.
    setsockopt(dev, SOL_SOCKET, SO_RCVBUF, &kRelaySocketBuf, sizeof kRelaySocketBuf);
    setsockopt(cli, SOL_SOCKET, SO_SNDBUF, &kRelaySocketBuf, sizeof kRelaySocketBuf);
    long long total = 0;
    bool forward = true;
    bool deviceClosed = false;
    SplicePipe pipe;
    WakeMark wake(dev);
    // The plain path, when the pipe cannot be used or the device hung up.
    std::vector<uint8_t> buf;
    while (total < count) {
        size_t piece = pipe.ok() ? pipe.size() : kPlainPiece;
        size_t want = static_cast<size_t>(count - total < static_cast<long long>(piece) ? count - total : piece);
        wake.set(std::min(want, kWakeBytes));
        if (forward && !deviceClosed && pipe.ok()) {
            bool clientFailed = false;
            int moved = pipe.move(dl, dev, cli, want, &clientFailed);
            if (clientFailed) {
                myDbgFunc("client failed\n");
                forward = false;
            }
            if (moved > 0) {
                total += moved;
                continue;
            }
            if (moved == kMoveDeviceFailed) {
                ERRPOS();
                return -1;
            }
            if (moved == 0)
                deviceClosed = true;
            if (moved == kMoveUnsupported)
                pipe.close();
        }
        want = std::min(want, kPlainPiece);
        if (buf.empty())
            buf.resize(kPlainPiece);
        ssize_t r = 0;
        if (!deviceClosed) {
            r = devRecvSome(dl, dev, buf.data(), want);
            if (r < 0) {
                ERRPOS();
                return -1;
            }
            deviceClosed = r == 0;
        }
        // The device hung up early: the rest of the announced size is 0xFF.
        if (deviceClosed) {
            memset(buf.data(), 0xFF, want);
            r = static_cast<ssize_t>(want);
        }
        if (forward && !sendAll(cli, buf.data(), static_cast<size_t>(r), kDeviceWaitMs)) {
            myDbgFunc("client failed\n");
            forward = false;
        }
        total += r;
    }
    return 0;
}

// One delivery on device connection `s`: false when the exchange failed.
bool serveDelivery(int s, in_addr_t addr)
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
    ssize_t n = devRecvSome(dl, s, buf, sizeof buf);
    if (n <= 0 || buf[0] != 0x02 || !devSendZero(dl, s)) {
        ERRPOS();
        return false;
    }
    n = devRecvSome(dl, s, buf, sizeof buf);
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
    if (!devSendZero(dl, s)) {
        ERRPOS();
        return false;
    }
    // The file may arrive in several segments; all of it is needed.
    if (!devRecvExact(dl, s, ctrl, static_cast<size_t>(count))) {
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
    } else if (!sendAll(j->sock.get(), pkt, pktLen, kDeviceWaitMs)) {
        // The client is gone; the device's exchange still completes.
        myDbgFunc("client failed\n");
    } else {
        uint8_t answer = 0;
        if (recvSome(j->sock.get(), &answer, 1, kDeviceWaitMs) == 1 && answer == 1 &&
            get_data(dl, s, j->sock.get(), buf) != 0)
            return false;
    }

    DBG("********** Out 1 ************\n");
    if (get_eof(dl, s) != 0) {
        ERRPOS();
        return false;
    }
    if (j)
        DBG("********** Out 2 ************\n");
    return true;
}

// Device connections running, per peer address and in all.
class ConnectionCount {
public:
    ConnectionCount()
    {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
            // A delivery holds up to three descriptors (device, pipe); keep
            // room for the listener's own and for waiting jobs.
            long fit = (static_cast<long>(rl.rlim_cur) - 64 - static_cast<long>(kMaxJobs)) / 3;
            if (fit < max_)
                max_ = fit < kMaxPerPeer + 1 ? kMaxPerPeer + 1 : static_cast<int>(fit);
        }
    }
    // False, logged, when the peer or the listener is at its limit.
    bool enter(in_addr_t addr)
    {
        std::lock_guard<std::mutex> g(lock_);
        int& mine = perPeer_[addr];
        if (mine >= kMaxPerPeer || total_ >= max_) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &addr, ip, sizeof ip);
            DBG("connection from %s refused: %d from it, %d in all\n", ip, mine, total_);
            if (mine == 0)
                perPeer_.erase(addr);
            return false;
        }
        ++mine;
        ++total_;
        return true;
    }
    void leave(in_addr_t addr)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = perPeer_.find(addr);
        if (it != perPeer_.end() && --it->second <= 0)
            perPeer_.erase(it);
        --total_;
    }

private:
    std::mutex lock_;
    std::map<in_addr_t, int> perPeer_;
    int total_ = 0;
    int max_ = kMaxConnections;
};

ConnectionCount& connections()
{
    // Never destroyed: delivery threads may still end while the process ends.
    static ConnectionCount* c = new ConnectionCount;
    return *c;
}

struct Delivery {
    Fd sock;
    in_addr_t addr;
    ~Delivery() { connections().leave(addr); }
};

void* connection_thread(void* arg)
{
    std::unique_ptr<Delivery> d(static_cast<Delivery*>(arg));
    errno = 0;
    if (serveDelivery(d->sock.get(), d->addr)) {
        DBG("********** Out 3 ************\n");
        return nullptr;
    }
    DBG("********** Error  ************\n");
    if (errno)
        myDbgFunc(" data exchange failed: %s\n", strerror(errno));
    else
        myDbgFunc(" data exchange failed\n");
    return nullptr;
}

// ---------------------------------------------------------------------------
// Internal client port: push client and pull-job registrations
// ---------------------------------------------------------------------------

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
        // Logged once notices reach it: what waiting tests look for.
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
        g_push.set(std::move(c));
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

// ---------------------------------------------------------------------------
// Hot-plug relay
// ---------------------------------------------------------------------------

// Kernel events to client `c` until it goes away or the listener stops.
void relayHotplug(Fd c, int stop)
{
    // Any port will do when another socket of the namespace has our process id.
    Fd nl(openUeventSocket(UeventPort::OwnPidElseAny));
    if (!nl.ok())
        return;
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

// Accepts on listening socket `ls` until the stop descriptor turns
// readable: the connection, or not ok() when stopping. Failures (out of
// descriptors) pause briefly so that running transfers can end.
Fd acceptOrStop(int ls, int stop, struct sockaddr_in* peer)
{
    for (;;) {
        if (!waitOrStop(ls, POLLIN, stop))
            return Fd();
        socklen_t len = sizeof *peer;
        Fd c(accept4(ls, reinterpret_cast<struct sockaddr*>(peer), peer ? &len : nullptr, SOCK_CLOEXEC));
        if (c.ok())
            return c;
        ERRPOS();
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            usleep(100 * 1000);
    }
}

}  // namespace

int lpdTimeScale(const char* text)
{
    // Only a plain number in range counts: "14x", " 14" or "+14" could be
    // typos, and a scale must never lengthen or switch off a deadline.
    if (!text || *text < '1' || *text > '9')
        return 1;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && v >= 1 && v <= 3600 ? static_cast<int>(v) : 1;
}

long long lpdScaledMs(long long ms)
{
    static const int scale = lpdTimeScale(getenv("QDXR_LPD_TIME_SCALE"));
    return std::max(ms / scale, 1LL);
}

Deadline::Deadline(long long ms) : endMs_(nowMs() + ms) {}

void Deadline::extend(long long ms) { endMs_ += ms; }

bool Deadline::expired() const { return nowMs() >= endMs_; }

int Deadline::waitMs() const
{
    long long left = endMs_ - nowMs();
    if (left <= 0)
        return 0;
    return left < kDeviceWaitMs ? static_cast<int>(left) : kDeviceWaitMs;
}

bool waitOrStop(int fd, short events, int stop)
{
    for (;;) {
        struct pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 && !p[1].revents;
    }
}

void* pull_ext_thread(void* p)
{
    const ThreadArg a = *static_cast<ThreadArg*>(p);
    for (;;) {
        struct sockaddr_in peer;
        memset(&peer, 0, sizeof peer);
        Fd c = acceptOrStop(a.sock, a.stop, &peer);
        if (!c.ok())
            return nullptr;
        if (!connections().enter(peer.sin_addr.s_addr))
            continue;
        auto d = std::make_unique<Delivery>();
        d->sock = std::move(c);
        d->addr = peer.sin_addr.s_addr;
        // Detached: a delivery ends by itself within the device time-out,
        // and one still running when the listener stops ends with the
        // process.
        int err = startNamedThread(connection_thread, d.get(), "lpd-delivery", nullptr, kThreadStack);
        if (err != 0)
            myDbgFunc(" thread creation failed: %s\n", strerror(err));
        else
            d.release();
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
