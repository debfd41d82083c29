// Running one exchange per device on a bounded set of threads, and the
// cancel token the library's waits watch. Private to the network library.
#pragma once

#include <functional>

#include "cancel.h"

// True once the cancel token of the pass the calling thread works for is
// raised (false outside a pass).
bool netPassCancelled();

// Like waitReadable, but a wait inside a cancelled pass ends early with 0
// (errno ECANCELED).
int netWaitReadable(int fd, int timeoutMs);

// Calls job(i) for every i in [0, count) on up to `width` threads, the
// caller's among them; indices are taken in order, and none once `cancel`
// (may be null) is raised. At most 256 threads; fewer when the system refuses more,
// at worst the caller's alone. Returns when every thread it started has been
// joined. `job` must not throw.
void runSideBySide(int count, int width, const CancelToken* cancel, const std::function<void(int)>& job);
