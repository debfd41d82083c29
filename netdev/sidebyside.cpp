/*
 * Spreads a pass's job indices over the caller's thread and up to 255 helper threads, each pulling
 * the next index from a shared atomic counter until the count is used up or the cancel token is
 * raised. Each working thread keeps the pass's token in a thread-local, so netPassCancelled and
 * netWaitReadable see the cancellation deep inside an exchange without it being passed down. The
 * Pass record lives on the caller's stack and is shared by reference; joining every helper before
 * returning keeps it valid.
 */
#include "sidebyside.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <vector>

#include "threads.h"

namespace {

// The exchanges keep their buffers small; 512 KiB leaves room for the
// sanitizers' larger frames.
constexpr size_t kStackSize = 512 * 1024;
// One thread per answering device of the largest search.
constexpr int kMaxWidth = 256;

thread_local const CancelToken* t_cancel = nullptr;

bool raised(const CancelToken* token) { return token && token->raised(); }

struct Pass {
    std::atomic<int> next{0};
    int count = 0;
    const CancelToken* cancel = nullptr;
    const std::function<void(int)>* job = nullptr;
};

void work(Pass& p)
{
    const CancelToken* outer = t_cancel;
    t_cancel = p.cancel;
    while (!raised(p.cancel)) {
        int i = p.next.fetch_add(1);
        if (i >= p.count)
            break;
        (*p.job)(i);
    }
    // The previous token is restored, so a pass run from inside another pass's job leaves the
    // outer pass's token in place.
    t_cancel = outer;
}

void* passThread(void* arg)
{
    work(*static_cast<Pass*>(arg));
    return nullptr;
}

}  // namespace

bool netPassCancelled() { return raised(t_cancel); }

int netWaitReadable(int fd, int timeoutMs)
{
    int r = waitReadableOrCancel(t_cancel, fd, timeoutMs);
    if (r < 0 && errno == ECANCELED)
        return 0;
    return r;
}

void runSideBySide(int count, int width, const CancelToken* cancel, const std::function<void(int)>& job)
{
    if (count <= 0)
        return;
    Pass p;
    p.count = count;
    p.cancel = cancel;
    p.job = &job;
    // One thread fewer than the width is started, because the caller works too: count 10 and width
    // 32 start 9 helpers, and width 1 starts none.
    int extra = std::clamp(std::min(count, width) - 1, 0, kMaxWidth - 1);
    std::vector<pthread_t> started(static_cast<size_t>(extra));
    int n = 0;
    // The helpers take no signal: the program's own threads keep them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    while (n < extra && startNamedThread(passThread, &p, "netdev-pass", &started[n], kStackSize))
        ++n;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    work(p);
    for (int t = 0; t < n; ++t)
        pthread_join(started[t], nullptr);
}
