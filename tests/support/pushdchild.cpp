#include "pushdchild.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pushd.h"
#include "states.h"

PushdChild::~PushdChild()
{
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0)
        waitpid(pid_, nullptr, 0);
}

bool PushdChild::start()
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    pid_ = fork();
    if (pid_ < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (pid_ == 0) {
        close(report[0]);
        // A sanitizer's own threads may be there from the start, or come
        // with the first thread the process makes: one is made first.
        std::thread([] {}).join();
        std::string before = otherThreads();
        char name[] = "QuillmontDXRpushd";
        char* argv[] = {name, nullptr};
        int rc = pushdMain(1, argv);
        std::string after = otherThreads();
        if (after != before)
            (void)!write(report[1], after.data(), after.size());
        close(report[1]);
        // exit(), not _exit(): the leak check runs.
        exit(rc);
    }
    close(report[1]);
    report_.reset(report[0]);
    return true;
}

bool PushdChild::waitEnd(int timeoutMs, int* status)
{
    if (!waitUntil([&] { return waitpid(pid_, status, WNOHANG) == pid_; }, timeoutMs))
        return false;
    pid_ = -1;
    return true;
}

std::string PushdChild::leftThreads()
{
    std::string left;
    char buf[256];
    ssize_t n;
    while ((n = read(report_.get(), buf, sizeof buf)) > 0)
        left.append(buf, static_cast<size_t>(n));
    report_.reset();
    return left;
}
