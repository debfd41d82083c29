// System-call helpers shared by every program: an owned descriptor, socket
// transfers bounded by an overall deadline, loopback connections and named
// threads. Every call retries EINTR itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

// One open descriptor, closed by the destructor; -1 holds nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes what is held (keeping errno) and takes `fd`.
    void reset(int fd = -1);
    // Closes what is held; false when the close failed (errno tells why),
    // as a write that only the close reports.
    bool close();

private:
    int fd_ = -1;
};

// A timeout below 0 means no deadline.
constexpr int kNoDeadline = -1;

// An overall deadline over several waits, on the monotonic clock.
class Deadline {
public:
    // `timeoutMs` from now; below 0, none.
    explicit Deadline(long long timeoutMs);
    // Milliseconds left (at most INT_MAX): 0 once passed, -1 without a
    // deadline.
    int leftMs() const;
    bool expired() const { return leftMs() == 0; }
    // Moves the end `ms` later.
    void extend(long long ms);

private:
    bool none_;
    std::chrono::steady_clock::time_point end_;
};

// >0 readable (or hung up), 0 when `timeoutMs` passed (errno ETIMEDOUT),
// <0 on an error.
int waitReadable(int fd, int timeoutMs);

// One receive once data is there: bytes, 0 when the peer closed, -1 on an
// error or when `timeoutMs` passed first (errno ETIMEDOUT).
ssize_t recvSome(int fd, void* buf, size_t size, int timeoutMs);

// Exactly `size` bytes within `timeoutMs` in all. False on a time-out
// (ETIMEDOUT), a closed peer (ECONNRESET) or an error.
bool recvExact(int fd, void* buf, size_t size, int timeoutMs);

// All of `size` bytes within `timeoutMs` in all; never raises SIGPIPE.
bool sendAll(int fd, const void* buf, size_t size, int timeoutMs);

// A TCP connection to 127.0.0.1:portNet (network byte order); not ok() on
// failure, with errno set.
Fd connectLoopback(uint16_t portNet);

// Starts fn(arg) in a thread called `name` (the kernel keeps 15
// characters); `stackSize` 0 keeps the default. `out` receives the id,
// which its owner joins: no thread is left to run on by itself. False, with
// errno set, when no thread could be had.
bool startNamedThread(void* (*fn)(void*), void* arg, const char* name, pthread_t* out, size_t stackSize = 0);

// Joins thread `t` if it ends before `until` passes, else leaves it; waits
// at least `minMs` whatever is left. False (errno of the join) when it was
// not joined.
bool joinWithin(pthread_t t, const Deadline& until, int minMs = 1);
