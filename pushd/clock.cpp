// The daemon's clock: every timed wait of the daemon goes through here.
#include "clock.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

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

void pushdSleep(unsigned seconds)
{
    unsigned scale = pushdTimeScale();
    long long ns = static_cast<long long>(seconds) * 1000000000LL / scale;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
