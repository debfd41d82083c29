#include "sidebyside.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <csignal>
#include <chrono>

#include "sysio.h"

namespace {

// The exchanges keep their buffers small; 512 KiB leaves room for the
// sanitizers' larger frames.
constexpr size_t kStackSize = 512 * 1024;
// How often a wait looks at the cancel flag.
constexpr int kCancelPollMs = 50;
constexpr int kMaxWidth = 64;

thread_local const volatile int* t_cancel = nullptr;

bool readFlag(const volatile int* flag) { return flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0; }

struct Pass {
    std::atomic<int> next{0};
    int count = 0;
    const volatile int* cancel = nullptr;
    const std::function<void(int)>* job = nullptr;
};

void work(Pass& p)
{
    const volatile int* outer = t_cancel;
    t_cancel = p.cancel;
    while (!readFlag(p.cancel)) {
        int i = p.next.fetch_add(1);
        if (i >= p.count)
            break;
        (*p.job)(i);
    }
    t_cancel = outer;
}

void* passThread(void* arg)
{
    work(*static_cast<Pass*>(arg));
    return nullptr;
}

}  // namespace

bool netPassCancelled() { return readFlag(t_cancel); }

int netWaitReadable(int fd, int timeoutMs)
{
    if (!t_cancel)
        return waitReadable(fd, timeoutMs);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (readFlag(t_cancel)) {
            errno = ECANCELED;
            return 0;
        }
        int slice = kCancelPollMs;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return 0;
            }
            slice = int(std::min<decltype(left)>(left, kCancelPollMs));
        }
        int r = waitReadable(fd, slice);
        if (r != 0)
            return r;
    }
}

void runSideBySide(int count, int width, const volatile int* cancel, const std::function<void(int)>& job)
{
    if (count <= 0)
        return;
    Pass p;
    p.count = count;
    p.cancel = cancel;
    p.job = &job;
    int extra = std::clamp(std::min(count, width) - 1, 0, kMaxWidth - 1);
    pthread_t started[kMaxWidth];
    int n = 0;
    // The helpers take no signal: the program's own threads keep them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    while (n < extra && startNamedThread(passThread, &p, "netdev-pass", &started[n], kStackSize) == 0)
        ++n;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    work(p);
    for (int t = 0; t < n; ++t)
        pthread_join(started[t], nullptr);
}
