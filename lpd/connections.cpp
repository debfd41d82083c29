// Device connections: accepting them, counting them per peer and in all,
// and the test-only scale of their deadlines.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dbglog.h"
#include "lpd_internal.h"

namespace {

// Device connections running, per peer address and in all.
class ConnectionCount {
public:
    ConnectionCount()
    {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
            // A delivery holds up to three descriptors (device, pipe); keep
            // room for the listener's own and for waiting jobs.
            long fit = (static_cast<long>(rl.rlim_cur) - 64 - static_cast<long>(kMaxJobs)) / 3;
            if (fit < max_)
                max_ = fit < kMaxPerPeer + 1 ? kMaxPerPeer + 1 : static_cast<int>(fit);
        }
    }
    // False, logged, when the peer or the listener is at its limit.
    bool enter(in_addr_t addr)
    {
        std::lock_guard<std::mutex> g(lock_);
        int& mine = perPeer_[addr];
        if (mine >= kMaxPerPeer || total_ >= max_) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &addr, ip, sizeof ip);
            DBG("connection from %s refused: %d from it, %d in all\n", ip, mine, total_);
            if (mine == 0)
                perPeer_.erase(addr);
            return false;
        }
        ++mine;
        ++total_;
        return true;
    }
    void leave(in_addr_t addr)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = perPeer_.find(addr);
        if (it != perPeer_.end() && --it->second <= 0)
            perPeer_.erase(it);
        --total_;
    }

private:
    std::mutex lock_;
    std::map<in_addr_t, int> perPeer_;
    int total_ = 0;
    int max_ = kMaxConnections;
};

ConnectionCount& connections()
{
    // Never destroyed: delivery threads may still end while the process ends.
    static ConnectionCount* c = new ConnectionCount;
    return *c;
}

}  // namespace

bool connectionEnter(in_addr_t addr) { return connections().enter(addr); }

void connectionLeave(in_addr_t addr) { connections().leave(addr); }

// Accepts on listening socket `ls` until the stop descriptor turns
// readable: the connection, or not ok() when stopping. Failures (out of
// descriptors) pause briefly so that running transfers can end.
Fd acceptOrStop(int ls, int stop, struct sockaddr_in* peer)
{
    for (;;) {
        if (!waitOrStop(ls, POLLIN, stop))
            return Fd();
        socklen_t len = sizeof *peer;
        Fd c(accept4(ls, reinterpret_cast<struct sockaddr*>(peer), peer ? &len : nullptr, SOCK_CLOEXEC));
        if (c.ok())
            return c;
        ERRPOS();
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            usleep(100 * 1000);
    }
}

int lpdTimeScale(const char* text)
{
    // Only a plain number in range counts: "14x", " 14" or "+14" could be
    // typos, and a scale must never lengthen or switch off a deadline.
    if (!text || *text < '1' || *text > '9')
        return 1;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && v >= 1 && v <= 3600 ? static_cast<int>(v) : 1;
}

long long lpdScaledMs(long long ms)
{
    static const int scale = lpdTimeScale(getenv("QDXR_LPD_TIME_SCALE"));
    return std::max(ms / scale, 1LL);
}

bool waitOrStop(int fd, short events, int stop)
{
    for (;;) {
        struct pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 && !p[1].revents;
    }
}
