// The push-scan daemon's main function run in a child of the test. Once it
// has returned, the child lists its own threads: only those it had before
// may be left, and what else runs is reported to the test.
#pragma once

#include <string>
#include <sys/types.h>

#include "fd.h"

class PushdChild {
public:
    PushdChild() = default;
    // A child still running is killed and reaped: a failed assertion ends
    // what the test started.
    ~PushdChild();
    PushdChild(const PushdChild&) = delete;
    PushdChild& operator=(const PushdChild&) = delete;

    bool start();
    pid_t pid() const { return pid_; }
    // Waits up to `timeoutMs` for the child's end; its wait status then.
    bool waitEnd(int timeoutMs, int* status);
    // After the end: the threads the daemon left running, a name a line
    // ("" when every thread was joined).
    std::string leftThreads();

private:
    pid_t pid_ = -1;
    Fd report_;
};
