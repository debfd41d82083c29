// The push-scan daemon's clock.
#pragma once

// Sleeps `seconds` of the daemon's clock. The environment variable
// QDXR_PUSHD_TIME_SCALE=N (1..3600) makes that clock run N times faster;
// it is read once and meant for tests of the periodic work. Every timed
// wait of the daemon (registration period, stop-socket pause, delay after
// an address change, pause after a failed registration) goes through here.
// False, at once or as soon as it happens, once the daemon is ending.
bool pushdSleep(unsigned seconds);
bool pushdSleepMs(unsigned ms);
unsigned pushdTimeScale();

// Ends every wait of the daemon's clock, now and for good: the daemon is
// ending and its threads are to finish.
void pushdStopClock();
bool pushdStopping();

// Waits up to `timeoutMs` (below 0: no limit) for `fd` to be readable or
// hung up: >0 then, 0 when the time passed, <0 on an error or once the
// daemon is ending (errno ECANCELED).
int pushdWaitReadable(int fd, int timeoutMs);
