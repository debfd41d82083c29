// The registry of pull jobs waiting for their delivery.
#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include "dbglog.h"
#include "lpd_internal.h"

namespace {

bool clientGone(int sock)
{
    struct pollfd p = {sock, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace

JobRegistry& jobRegistry()
{
    // Never destroyed: delivery threads may still use it while the
    // process ends.
    static JobRegistry* r = new JobRegistry;
    return *r;
}

JobRegistry::JobRegistry() : changed_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool JobRegistry::add(std::unique_ptr<Job> job, const std::function<bool(int)>& ack)
{
    std::lock_guard<std::mutex> g(lock_);
    if (!ack(job->sock.get()))
        return false;
    jobs_.push_back(std::move(job));
    return true;
}

std::unique_ptr<Job> JobRegistry::take(const uint8_t sequenceId[2], in_addr_t addr)
{
    std::unique_ptr<Job> found;
    {
        std::lock_guard<std::mutex> g(lock_);
        dropClosedLocked();
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if (memcmp((*it)->sequenceId, sequenceId, 2) == 0 && (*it)->addr == addr) {
                found = std::move(*it);
                jobs_.erase(it);
                break;
            }
        }
    }
    if (found)
        signalChanged();
    return found;
}

void JobRegistry::dropClosed()
{
    std::lock_guard<std::mutex> g(lock_);
    dropClosedLocked();
}

// The internal-port thread stops watching clients that are no longer here.
void JobRegistry::signalChanged()
{
    uint64_t one = 1;
    (void)!write(changed_.get(), &one, sizeof one);
}

void JobRegistry::dropClosedLocked()
{
    bool dropped = false;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (clientGone((*it)->sock.get())) {
            uint16_t seq;
            memcpy(&seq, (*it)->sequenceId, sizeof seq);
            DBG("job %u dropped: its client went away\n", static_cast<unsigned>(seq));
            it = jobs_.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (dropped)
        signalChanged();
}

void JobRegistry::watches(std::vector<struct pollfd>& fds)
{
    fds.push_back({changed_.get(), POLLIN, 0});
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& j : jobs_)
        fds.push_back({j->sock.get(), POLLRDHUP, 0});
}

void JobRegistry::clearChanged()
{
    uint64_t n;
    (void)!read(changed_.get(), &n, sizeof n);
}
