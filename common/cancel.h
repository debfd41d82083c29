// A request to stop that any number of threads wait on: a flag, and a
// descriptor that turns readable once the request is raised and stays so.
// A wait that a stop must end polls its own descriptor beside fd(), never
// sleeps in slices. Raising is async-signal-safe; the other calls are
// thread-safe.
#pragma once

#include <atomic>
#include <poll.h>

#include "fd.h"

class CancelToken {
public:
    CancelToken();
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void raise() noexcept;
    bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }
    // Readable once raised; -1 when the system gave no descriptor, and waits
    // then look at the flag every few milliseconds instead.
    int fd() const noexcept { return fd_.get(); }

    // Waits for `fd` to be readable (or hung up) within `timeoutMs` (below 0:
    // no limit). >0 readable, 0 on the time-out (errno ETIMEDOUT), -1 when
    // raised first (errno ECANCELED) or on an error.
    int waitReadable(int fd, int timeoutMs) const { return waitReady(fd, POLLIN, timeoutMs); }
    // The same for any poll `events` (POLLOUT: writable, or failed).
    int waitReady(int fd, short events, int timeoutMs) const;
    // Sleeps `ms`; false when raised before or during the sleep.
    bool sleepFor(int ms) const;

private:
    std::atomic<bool> raised_{false};
    Fd fd_;
};

// token->waitReadable, or the plain wait without a token.
int waitReadableOrCancel(const CancelToken* token, int fd, int timeoutMs);
