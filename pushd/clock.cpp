// The daemon's clock: every timed wait of the daemon goes through here, and
// every one ends when the daemon does.
#include "clock.h"

#include <cstdlib>

CancelToken& pushdStopToken()
{
    // Never destroyed: threads may still wait on it while the process ends.
    static CancelToken* token = new CancelToken;
    return *token;
}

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
    return pushdStopToken().sleepFor(static_cast<int>(static_cast<long long>(ms) / pushdTimeScale()));
}
