// A child program's standard output and error captured in a temporary file,
// read by the test while the child runs.
#pragma once

#include <string>

class ChildLog {
public:
    ChildLog() = default;
    ChildLog(const ChildLog&) = delete;
    ChildLog& operator=(const ChildLog&) = delete;
    ~ChildLog();  // removes the file
    // Makes the file from a mkstemp template; its descriptor, or -1.
    int create(const std::string& tmpl);
    std::string text() const;
    int count(const std::string& what) const;
    // Waits until `what` occurs at least `times` times.
    bool waitFor(const std::string& what, int times = 1, int timeoutMs = 10000) const;

private:
    std::string path_;
};

// In the forked child before the exec: `fd` becomes standard output and
// error, standard input reads /dev/null, SIGCHLD has its default action.
void redirectChild(int fd);
