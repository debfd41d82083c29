// Socket transfers bounded by an overall deadline, and loopback
// connections. Every call retries EINTR itself. A transfer given a cancel
// token waits beside it and fails with ECANCELED once it is raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "fd.h"

class CancelToken;

// One receive once data is there: bytes, 0 when the peer closed, -1 on an
// error or when `timeoutMs` passed first (errno ETIMEDOUT).
ssize_t recvSome(int fd, void* buf, size_t size, int timeoutMs, const CancelToken* cancel = nullptr);

// Exactly `size` bytes within `timeoutMs` in all. False on a time-out
// (ETIMEDOUT), a closed peer (ECONNRESET) or an error.
bool recvExact(int fd, void* buf, size_t size, int timeoutMs, const CancelToken* cancel = nullptr);

// All of `size` bytes within `timeoutMs` in all; never raises SIGPIPE.
bool sendAll(int fd, const void* buf, size_t size, int timeoutMs, const CancelToken* cancel = nullptr);

// A TCP connection to 127.0.0.1:portNet (network byte order); not ok() on
// failure, with errno set.
Fd connectLoopback(uint16_t portNet);
