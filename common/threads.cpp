#include "threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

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
    auto start = std::make_unique<ThreadStart>();
    start->fn = fn;
    start->arg = arg;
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
    start.release();
    *out = t;
    return true;
}

bool joinWithin(pthread_t t, const Deadline& until, int minMs)
{
    // The join takes a time on the real-time clock.
    int ms = std::max(until.leftMs(), minMs);
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += (ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_nsec -= 1000000000L;
        ++at.tv_sec;
    }
    int err = pthread_timedjoin_np(t, nullptr, &at);
    errno = err;
    return err == 0;
}
