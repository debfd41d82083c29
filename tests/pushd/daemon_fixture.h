// Runs QuillmontDXRpushd in the background with its log on standard error
// (the ".err" marker) captured in a file, and talks to its stop socket.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "childlog.h"

std::string pushdPath();
std::string killPath();

class DaemonProcess {
public:
    ~DaemonProcess();
    // argv[0] is the program as invoked; env entries "NAME=value" are added.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& netns = "");
    pid_t pid() const { return pid_; }
    // Standard error: the log (shown when a test fails) and the lines for
    // the user. Tests wait on what the daemon does, not on its log.
    std::string log() const { return log_.text(); }
    // Exit status, or -1 when the process is still running after the wait.
    int waitExit(int timeoutMs);
    bool running();

private:
    pid_t pid_ = -1;
    int status_ = -1;
    ChildLog log_;
};

// Turns the daemon's log on standard error for the rest of the test binary.
void enablePushdLog();

// Connects to the stop socket and writes `data`; 0 on success, else errno
// of the failed connect.
int sendToStopSocket(const std::string& data);
