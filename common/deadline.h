// Deadlines over several waits, and the wait for one descriptor. Every
// call retries EINTR itself.
#pragma once

#include <chrono>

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

// Waits for `events` (poll flags) on `fd` until `until`: >0 ready, 0 when
// it passed (errno ETIMEDOUT), <0 on an error.
int waitReady(int fd, short events, const Deadline& until);
