/*
 * Pairs an atomic flag with an eventfd. raise() sets the flag once and makes the eventfd readable.
 * waitReady() polls that eventfd beside the caller's descriptor under one Deadline, checking the
 * flag before each poll; when no eventfd exists, it polls in short slices instead.
 */
#include "cancel.h"
#include "deadline.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Only without an eventfd: how often a wait looks at the flag.
constexpr int kFallbackSliceMs = 20;

}  // namespace

CancelToken::CancelToken() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelToken::raise() noexcept
{
    // Only the first raise writes; later calls return at once.
    if (raised_.exchange(true, std::memory_order_acq_rel))
        return;
    if (fd_.ok()) {
        const uint64_t one = 1;
        // Never read, so one write keeps it readable for every waiter.
        ssize_t n = ::write(fd_.get(), &one, sizeof one);
        (void)n;
    }
}

int CancelToken::waitReady(int fd, short events, int timeoutMs) const
{
    Deadline until(timeoutMs);
    for (;;) {
        if (raised()) {
            errno = ECANCELED;
            return -1;
        }
        int left = until.leftMs();
        if (left == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        // Fallback only: no limit (-1), or 500 ms left, becomes a 20 ms poll, so the flag is
        // checked again soon.
        if (!fd_.ok() && (left < 0 || left > kFallbackSliceMs))
            left = kFallbackSliceMs;
        struct pollfd p[2] = {{fd_.get(), POLLIN, 0}, {fd, events, 0}};
        int rc = poll(p, 2, left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        if (p[0].revents)
            continue;  // the flag is set before the write
        if (p[1].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if (p[1].revents)
            return 1;
    }
}

bool CancelToken::sleepFor(int ms) const
{
    if (ms < 0)
        ms = 0;
    // poll ignores descriptor -1, so only a raise or the time-out ends this wait.
    int rc = waitReadable(-1, ms);
    return rc == 0 && !raised();
}

int waitReadableOrCancel(const CancelToken* token, int fd, int timeoutMs)
{
    return token ? token->waitReadable(fd, timeoutMs) : ::waitReadable(fd, timeoutMs);
}
