// The push-scan daemon's clock and its one stop token.
#pragma once

#include "cancel.h"

// Raised once the daemon is ending: by the stop request, a stop signal or a
// failed start. Every wait of the daemon's threads that a stop must end
// waits on a descriptor beside it. Lives as long as the process.
CancelToken& pushdStopToken();

// Sleeps `seconds` of the daemon's clock. The environment variable
// QDXR_PUSHD_TIME_SCALE=N (1..3600) makes that clock run N times faster;
// it is read once and meant for tests of the periodic work. Every timed
// wait of the daemon (registration period, stop-socket pause, delay after
// an address change, pause after a failed registration) goes through here.
// False, at once or as soon as it happens, once the stop token is raised.
bool pushdSleep(unsigned seconds);
// The same in milliseconds.
bool pushdSleepMs(unsigned ms);
unsigned pushdTimeScale();
