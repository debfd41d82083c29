// The push-scan daemon QuillmontDXRpushd as a library: start-up and the stop
// socket, the daemon's reading of the settings and of "quildxr.conf",
// registration of this PC with the network devices, and the scan-job
// launcher. main.cpp only calls pushdMain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clock.h"
#include "conf.h"
#include "joblaunch.h"
#include "netreg.h"
#include "pushdlock.h"
#include "stopreq.h"

// ---------------------------------------------------------------------------
// Start-up and stop socket
// ---------------------------------------------------------------------------


// The whole daemon: 0 after a stop request, -1 when start-up fails.
int pushdMain(int argc, char** argv);

// One listening cycle of the stop socket: 0 after a connection was served
// or once the stop token was raised, 1 on a failure. Raises the daemon's
// stop token (clock.h) when the message is the stop request.
int receKillSocket();

// True when the first 24 bytes of `buf` (zero-filled past `len`) are the
// stop request and its terminating zero.
bool isStopRequest(const char* buf, size_t len);
