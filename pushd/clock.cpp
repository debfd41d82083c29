// The daemon's clock: every timed wait of the daemon goes through here, and
// every one ends when the daemon does.
#include "clock.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_stopping{false};

// Readable once the daemon is ending; never read, so it stays so. -1 when
// none could be made: waits then end at the next check of the flag.
int stopFd()
{
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

// Without a stop descriptor a wait is cut into slices that look at the
// flag in between.
constexpr int kSliceMs = 100;

// poll() on `fd` (if any) and the stop descriptor; -1 with ECANCELED once
// the daemon is ending.
int waitOrStop(int fd, int timeoutMs)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (pushdStopping()) {
            errno = ECANCELED;
            return -1;
        }
        int left = timeoutMs;
        if (timeoutMs >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= timeoutMs)
                return 0;
            left = static_cast<int>(timeoutMs - spent);
        }
        int stop = stopFd();
        if (stop < 0 && (left < 0 || left > kSliceMs))
            left = kSliceMs;
        struct pollfd p[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
        int rc = poll(p, 2, left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        if (p[0].revents || pushdStopping()) {
            errno = ECANCELED;
            return -1;
        }
        if (p[1].revents)
            return 1;
    }
}

}  // namespace

unsigned pushdTimeScale()
{
    static const unsigned scale = [] {
        const char* s = getenv("QDXR_PUSHD_TIME_SCALE");
        if (!s || !*s)
            return 1u;
        char* end = nullptr;
        long v = strtol(s, &end, 10);
        if (*end || v < 1 || v > 3600)
            return 1u;
        return static_cast<unsigned>(v);
    }();
    return scale;
}

bool pushdSleep(unsigned seconds) { return pushdSleepMs(seconds * 1000u); }

bool pushdSleepMs(unsigned ms)
{
    return waitOrStop(-1, static_cast<int>(static_cast<long long>(ms) / pushdTimeScale())) == 0;
}

void pushdStopClock()
{
    g_stopping.store(true);
    int fd = stopFd();
    uint64_t one = 1;
    if (fd >= 0)
        (void)!write(fd, &one, sizeof one);
}

bool pushdStopping() { return g_stopping.load(); }

int pushdWaitReadable(int fd, int timeoutMs) { return waitOrStop(fd, timeoutMs); }
