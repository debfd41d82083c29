/*
 * Captures a child program's output in a temporary file for a test to read while the child runs.
 * create makes the file and returns its descriptor, which the forked child hands to redirectChild
 * before the exec; the test then reads the text, counts a marker in it or waits for it, and the
 * destructor removes the file.
 */
#include "childlog.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "run.h"

ChildLog::~ChildLog()
{
    if (!path_.empty())
        unlink(path_.c_str());
}

int ChildLog::create(const std::string& tmpl)
{
    // mkstemp replaces the template's trailing X characters in place, so it needs a writable,
    // zero-terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd >= 0)
        path_ = name.data();
    return fd;
}

std::string ChildLog::text() const { return readFile(path_); }

int ChildLog::count(const std::string& what) const
{
    std::string l = text();
    int n = 0;
    // The search resumes after each match, so matches never overlap: "aa" counts once in "aaa".
    for (size_t pos = l.find(what); pos != std::string::npos; pos = l.find(what, pos + what.size()))
        ++n;
    return n;
}

bool ChildLog::waitFor(const std::string& what, int times, int timeoutMs) const
{
    // The count is checked every 20 ms and once more when the wait reaches timeoutMs, so 10000
    // gives up to 501 checks.
    for (int waited = 0;; waited += 20) {
        if (count(what) >= times)
            return true;
        if (waited >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void redirectChild(int fd)
{
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
        dup2(devnull, 0);
    signal(SIGCHLD, SIG_DFL);
}
