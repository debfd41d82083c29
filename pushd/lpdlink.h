// The daemon's connections to the listener daemon's loopback ports.
#pragma once

#include <cstdint>

#include "fd.h"

// Waits, on the daemon's clock and every `retryMs` milliseconds, until the
// listener publishes a port in `portFile`, then connects to it; `who`
// starts the waiting message. Not ok() when the connection failed (errno
// set; ECANCELED once the daemon is ending). *portNet receives the port
// (network byte order).
Fd attachListener(const char* portFile, const char* who, unsigned retryMs, uint16_t* portNet);
