// The registry of pull jobs waiting for their delivery.
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dbglog.h"
#include "lpd_internal.h"
#include "sockio.h"

namespace {

enum class PeerState { Open, Closed, Unknown };

// Whether the local program at the other end of loopback connection `sock`
// still has its socket open. A half-close and a close look the same from
// this end (both a FIN); the kernel's socket table tells them apart: a
// closed socket has no owner any more.
PeerState localPeerState(int sock)
{
    struct sockaddr_in self, peer;
    socklen_t len = sizeof self;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&self), &len) != 0)
        return PeerState::Unknown;
    len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0)
        return PeerState::Closed;
    Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.ok())
        return PeerState::Unknown;
    struct {
        struct nlmsghdr nlh;
        struct inet_diag_req_v2 req;
    } msg;
    memset(&msg, 0, sizeof msg);
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = peer.sin_port;
    msg.req.id.idiag_dport = self.sin_port;
    msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = self.sin_addr.s_addr;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (send(nl.get(), &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg))
        return PeerState::Unknown;
    alignas(struct nlmsghdr) char buf[4096];
    ssize_t n = recvSome(nl.get(), buf, sizeof buf, 1000);
    if (n < static_cast<ssize_t>(sizeof(struct nlmsghdr)))
        return PeerState::Unknown;
    const struct nlmsghdr* h = reinterpret_cast<const struct nlmsghdr*>(buf);
    if (!NLMSG_OK(h, static_cast<unsigned>(n)))
        return PeerState::Unknown;
    if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr)))
            return PeerState::Unknown;
        const struct nlmsgerr* e = static_cast<const struct nlmsgerr*>(NLMSG_DATA(h));
        return e->error == -ENOENT ? PeerState::Closed : PeerState::Unknown;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
        return PeerState::Unknown;
    const struct inet_diag_msg* d = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
    return d->idiag_inode != 0 ? PeerState::Open : PeerState::Closed;
}

// True when the job's client has gone; a client that only half-closed its
// connection keeps its job (and is looked at again later).
bool clientGone(Job& j)
{
    struct pollfd p = {j.sock.get(), POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        return true;
    if (!(p.revents & POLLRDHUP))
        return false;
    PeerState st = localPeerState(j.sock.get());
    if (st == PeerState::Open) {
        j.halfClosed = true;
        return false;
    }
    // Unknown: without the socket table a hang-up counts as gone.
    return true;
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
    if (jobs_.size() >= kMaxJobs) {
        DBG("job refused: %d jobs waiting\n", static_cast<int>(jobs_.size()));
        errno = EMFILE;
        return false;
    }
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
        if (clientGone(**it)) {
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
    // A half-closed client stays readable-at-end for good: only a real
    // hang-up wakes the thread for it; recheck() covers its later close.
    for (const auto& j : jobs_)
        fds.push_back({j->sock.get(), static_cast<short>(j->halfClosed ? 0 : POLLRDHUP), 0});
}

bool JobRegistry::recheck()
{
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& j : jobs_)
        if (j->halfClosed)
            return true;
    return false;
}

void JobRegistry::clearChanged()
{
    uint64_t n;
    (void)!read(changed_.get(), &n, sizeof n);
}
