// The device side of a pull delivery: reads and acknowledgements within
// the connection's overall deadline, and the data file streamed from the
// device to the job's client.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "dbglog.h"
#include "lpd_internal.h"
#include "sockio.h"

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
    int move(const Deadline& dl, const CancelToken& stop, int dev, int cli, size_t want, bool* clientFailed)
    {
        ssize_t got;
        for (;;) {
            if (dl.expired())
                return kMoveDeviceFailed;
            got = splice(dev, nullptr, in_.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (got >= 0)
                break;
            if (errno == EAGAIN) {
                if (stop.waitReadable(dev, deviceWaitMs(dl)) <= 0)
                    return kMoveDeviceFailed;
                continue;
            }
            if (errno == EINTR)
                continue;
            return errno == EINVAL ? kMoveUnsupported : kMoveDeviceFailed;
        }
        size_t left = static_cast<size_t>(got);
        while (left > 0) {
            ssize_t sent = splice(out_.get(), nullptr, cli, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (sent < 0 && errno == EINTR)
                continue;
            // A client that stops reading for this long counts as gone.
            if (sent < 0 && errno == EAGAIN && stop.waitReady(cli, POLLOUT, kDeviceWaitMs) > 0)
                continue;
            if (sent <= 0) {
                if (stop.raised())
                    return kMoveDeviceFailed;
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

}  // namespace

int deviceWaitMs(const Deadline& dl)
{
    int left = dl.leftMs();
    return left < kDeviceWaitMs ? left : kDeviceWaitMs;
}

bool sendZero(int fd, int timeoutMs)
{
    const uint8_t z = 0;
    return sendAll(fd, &z, 1, timeoutMs);
}

ssize_t devRecvSome(const Deadline& dl, const CancelToken& stop, int fd, void* buf, size_t n)
{
    if (dl.expired()) {
        errno = ETIMEDOUT;
        return -1;
    }
    return recvSome(fd, buf, n, deviceWaitMs(dl), &stop);
}

bool devRecvExact(const Deadline& dl, const CancelToken& stop, int fd, void* buf, size_t n)
{
    if (dl.expired()) {
        errno = ETIMEDOUT;
        return false;
    }
    return recvExact(fd, buf, n, deviceWaitMs(dl), &stop);
}

bool devSendZero(const Deadline& dl, const CancelToken& stop, int fd)
{
    if (dl.expired()) {
        errno = ETIMEDOUT;
        return false;
    }
    const uint8_t z = 0;
    return sendAll(fd, &z, 1, deviceWaitMs(dl), &stop);
}

int get_eof(const Deadline& dl, const CancelToken& stop, int sock)
{
    uint8_t b;
    if (devRecvSome(dl, stop, sock, &b, 1) != 1)
        return -1;
    if (!devSendZero(dl, stop, sock))
        return -1;
    return 0;
}

int get_data(Deadline& dl, const CancelToken& stop, int dev, int cli, uint8_t* sub)
{
    if (get_eof(dl, stop, dev) != 0) {
        ERRPOS();
        return -1;
    }
    ssize_t n = devRecvSome(dl, stop, dev, sub, LPD_BUF_SIZE);
    if (n <= 0 || sub[0] != 0x03) {
        ERRPOS();
        return -1;
    }
    int count = GetDataLength(reinterpret_cast<const char*>(sub), static_cast<int>(n));
    if (count <= 0 || !devSendZero(dl, stop, dev)) {
        ERRPOS();
        return -1;
    }
    dl.extend(lpdScaledMs(kConnectionMs + static_cast<long long>(count) * 1000 / kDataBytesPerSec));
    // Only a matter of speed: the system's own sizes serve if refused.
    setsockopt(dev, SOL_SOCKET, SO_RCVBUF, &kRelaySocketBuf, sizeof kRelaySocketBuf);
    setsockopt(cli, SOL_SOCKET, SO_SNDBUF, &kRelaySocketBuf, sizeof kRelaySocketBuf);
    long long total = 0;
    // A blocking send to the client would not see the stop: every send
    // waits for room beside it instead. Unless so, the client gets nothing.
    int fl = fcntl(cli, F_GETFL);
    bool forward = fl >= 0 && fcntl(cli, F_SETFL, fl | O_NONBLOCK) == 0;
    if (!forward)
        myDbgFunc("client failed\n");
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
            int moved = pipe.move(dl, stop, dev, cli, want, &clientFailed);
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
            r = devRecvSome(dl, stop, dev, buf.data(), want);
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
        if (forward && !sendAll(cli, buf.data(), static_cast<size_t>(r), kDeviceWaitMs, &stop)) {
            if (stop.raised())
                return -1;
            myDbgFunc("client failed\n");
            forward = false;
        }
        total += r;
    }
    return 0;
}
