// The push-scan daemon's clock.
#pragma once

// Sleeps `seconds` of the daemon's clock. The environment variable
// QDXR_PUSHD_TIME_SCALE=N (1..3600) makes that clock run N times faster;
// it is read once and meant for tests of the periodic work. Every timed
// wait of the daemon (registration period, stop-socket pause, delay after
// an address change, pause after a failed registration) goes through here.
void pushdSleep(unsigned seconds);
unsigned pushdTimeScale();
