/*
 * Implements the sysio.h helpers on top of one wait: waitFor polls a descriptor for as long as a
 * Deadline has time left. The receive and send loops try a non-blocking transfer first and wait
 * only when it would block, all against a Deadline made at entry. Fd owns one descriptor and
 * closes it on reset or destruction. startNamedThread hands the new thread a heap block, which the
 * thread takes over and frees before running fn. joinWithin turns what is left of a monotonic
 * Deadline into the real-time instant that pthread_timedjoin_np needs.
 */
#include "sysio.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// >0 ready, 0 time-out (ETIMEDOUT), <0 error.
int waitFor(int fd, short events, const Deadline& d)
{
    // leftMs is read again on each pass, so a retry after EINTR does not restart the time; -1
    // makes poll wait without limit.
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, d.leftMs());
        if (r < 0 && errno == EINTR)
            continue;
        // Setting ETIMEDOUT lets callers tell a time-out from an error, since poll itself sets no
        // errno for it.
        if (r == 0)
            errno = ETIMEDOUT;
        return r;
    }
}

}  // namespace

// A negative timeout sets none_ and leaves end_ at now; 1500 gives an end 1.5 s from now.
Deadline::Deadline(long long timeoutMs)
    : none_(timeoutMs < 0),
      end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs))
{
}

int Deadline::leftMs() const
{
    if (none_)
        return -1;
    // duration_cast truncates, so 0.9 ms left already counts as 0, that is, passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        return 0;
    // Clamped because poll and the callers take an int.
    return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

void Deadline::extend(long long ms) { end_ += std::chrono::milliseconds(ms); }

void Fd::reset(int fd)
{
    // Resetting to the descriptor already held does not close it; errno is kept so that cleanup
    // after a failed call leaves that call's reason.
    if (fd_ >= 0 && fd_ != fd) {
        int e = errno;
        ::close(fd_);
        errno = e;
    }
    fd_ = fd;
}

bool Fd::close()
{
    // Releasing first leaves fd_ at -1 even when close fails, so the destructor never closes it
    // twice; holding nothing counts as success.
    int f = release();
    return f < 0 || ::close(f) == 0;
}

// poll reports POLLHUP unasked, which is why a hang-up counts as readable.
int waitReadable(int fd, int timeoutMs) { return waitFor(fd, POLLIN, Deadline(timeoutMs)); }

ssize_t recvSome(int fd, void* buf, size_t size, int timeoutMs)
{
    Deadline d(timeoutMs);
    for (;;) {
        ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (waitFor(fd, POLLIN, d) <= 0)
            return -1;
    }
}

bool recvExact(int fd, void* buf, size_t size, int timeoutMs)
{
    Deadline d(timeoutMs);
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < size) {
        ssize_t n = recv(fd, p + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // All waits share one deadline: with 1000 ms and a first wait of 600 ms, the second wait
        // gets at most 400 ms.
        if (waitFor(fd, POLLIN, d) <= 0)
            return false;
    }
    return true;
}

bool sendAll(int fd, const void* buf, size_t size, int timeoutMs)
{
    Deadline d(timeoutMs);
    const auto* p = static_cast<const uint8_t*>(buf);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A send of 0 bytes while data remains is treated as a failure rather than retried.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (waitFor(fd, POLLOUT, d) <= 0)
            return false;
    }
    return true;
}

Fd connectLoopback(uint16_t portNet)
{
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.ok())
        return s;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // portNet is already in network byte order and is stored unchanged.
    a.sin_port = portNet;
    int r;
    do {
        r = connect(s.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        s.reset();
    return s;
}

namespace {

// Handed from creator to thread on the heap; name holds the 15 characters the kernel keeps plus
// the terminating NUL.
struct ThreadStart {
    void* (*fn)(void*);
    void* arg;
    char name[16];
};

// The thread names itself: it may have ended before the creator could.
void* namedThreadBody(void* p)
{
    void* (*fn)(void*);
    void* arg;
    {
        // The block is freed here, before fn runs, so a thread that never returns does not keep
        // it.
        std::unique_ptr<ThreadStart> s(static_cast<ThreadStart*>(p));
        pthread_setname_np(pthread_self(), s->name);
        fn = s->fn;
        arg = s->arg;
    }
    // Nothing of this frame is left to clean up: a thread that is
    // cancelled unwinds straight through it.
    return fn(arg);
}

}  // namespace

bool startNamedThread(void* (*fn)(void*), void* arg, const char* name, pthread_t* out, size_t stackSize)
{
    // On the heap because the creator may return before the new thread reads it.
    auto start = std::make_unique<ThreadStart>();
    start->fn = fn;
    start->arg = arg;
    // snprintf cuts longer names to 15 characters.
    snprintf(start->name, sizeof start->name, "%s", name);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize)
        pthread_attr_setstacksize(&attr, stackSize);
    pthread_t t;
    int rc = pthread_create(&t, &attr, namedThreadBody, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    // Ownership passes to the thread only once it exists; on failure the unique_ptr frees the
    // block.
    start.release();
    *out = t;
    return true;
}

bool joinWithin(pthread_t t, const Deadline& until, int minMs)
{
    // The join takes a time on the real-time clock.
    int ms = std::max(until.leftMs(), minMs);
    // With no deadline leftMs is -1, so the wait is just minMs (1 ms by default).
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    // For ms 1500: 1 s is added, plus 500,000,000 ns, with any carry past a second moved into
    // tv_sec.
    at.tv_sec += ms / 1000;
    at.tv_nsec += (ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_nsec -= 1000000000L;
        ++at.tv_sec;
    }
    // pthread_timedjoin_np returns its error instead of setting errno (ETIMEDOUT when the thread
    // is still running), so the result is copied into errno.
    int err = pthread_timedjoin_np(t, nullptr, &at);
    errno = err;
    return err == 0;
}
