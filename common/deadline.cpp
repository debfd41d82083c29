/*
 * Deadline keeps an end point on the steady clock and hands poll the milliseconds still left.
 * waitReady asks leftMs again after each EINTR, so retries never stretch the total wait.
 */
#include "deadline.h"

#include <cerrno>
#include <climits>
#include <poll.h>

Deadline::Deadline(long long timeoutMs)
    : none_(timeoutMs < 0),
      end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs))
{
}

int Deadline::leftMs() const
{
    if (none_)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    // duration_cast truncates, so less than 1 ms left already counts as passed.
    if (left <= 0)
        return 0;
    return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

// This has no effect on a Deadline without a limit, whose leftMs stays -1.
void Deadline::extend(long long ms) { end_ += std::chrono::milliseconds(ms); }

int waitReady(int fd, short events, const Deadline& d)
{
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, d.leftMs());
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            errno = ETIMEDOUT;
        return r;
    }
}

int waitReadable(int fd, int timeoutMs) { return waitReady(fd, POLLIN, Deadline(timeoutMs)); }
