/*
 * Starts the daemon under test as a child process, optionally inside a network namespace, with its
 * standard error sent to a temporary file held by ChildLog. The exit status is stored once the
 * child is reaped, so later waits return it without calling waitpid again. The destructor kills
 * and reaps any child whose exit was never seen. sendToStopSocket connects to the daemon's stop
 * socket and writes raw bytes, so tests can send requests without the stop tool.
 */
#include "daemon_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "run.h"
#include "stopreq.h"

std::string pushdPath() { return buildDir() + "/pushd/QuillmontDXRpushd"; }
std::string killPath() { return buildDir() + "/kill/QuillmontDXRkill"; }

void enablePushdLog()
{
    sh("mkdir -p /usr/local/share/quillmont/scanner/bin && "
       "touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRpushd.err");
}

// status_ below zero means the child was never reaped. pid_ above zero skips the case where start
// never forked.
DaemonProcess::~DaemonProcess()
{
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool DaemonProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& netns)
{
    // The parent keeps this descriptor only until the fork, then closes its copy; the child sends
    // its output to it.
    int fd = log_.create("/tmp/qdxr-pushd-log.XXXXXX");
    if (fd < 0)
        return false;
    std::vector<std::string> full;
    if (!netns.empty())
        full = {"/usr/sbin/ip", "netns", "exec", netns};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        redirectChild(fd);
        for (const std::string& kv : env)
            putenv(strdup(kv.c_str()));
        std::vector<char*> a;
        for (const std::string& s : full)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        // argv[0] is both the path run and the name as invoked.
        execv(full[0].c_str(), a.data());
        // Reached only when execv fails. _exit skips the parent's exit handlers, and waitExit then
        // reports 127.
        _exit(127);
    }
    close(fd);
    return true;
}

int DaemonProcess::waitExit(int timeoutMs)
{
    if (status_ >= 0)
        return status_;
    // Checks every 20 ms without blocking. With timeoutMs 0 it checks once, then returns -1. With
    // 10000 it makes at most 501 checks.
    for (int waited = 0;; waited += 20) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A signal maps to 128 plus its number; for example, SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (waited >= timeoutMs)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A single non-blocking check. If the child has exited, this reaps it and stores its status.
bool DaemonProcess::running() { return waitExit(0) < 0; }

int sendToStopSocket(const std::string& data)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0)
        return errno;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KILL_SOCKET_PATH);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(s);
        return e;
    }
    if (!data.empty())
        (void)!send(s, data.data(), data.size(), MSG_NOSIGNAL);
    close(s);
    return 0;
}
