// The simulated device's services: an SNMPv1 agent and the command
// protocol responder. Nothing a client sends can stop them: anything that
// does not decode is recorded and dropped.
#include "netsim.h"

#include "snmp_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netsim {

// Opens the record file for appending, so repeated runs add to one file instead of truncating it.
// A failed open leaves fd_ at -1, which makes packet() return at once.
Recorder::Recorder(const std::string& path, bool times) : times_(times)
{
    if (!path.empty())
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

Recorder::~Recorder()
{
    if (fd_ >= 0)
        close(fd_);
}

void Recorder::packet(const std::string& device, const char* service, uint32_t addr, uint16_t port,
                      const uint8_t* data, size_t len)
{
    if (fd_ < 0)
        return;
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    std::string line = device + " " + service + " " + ip + ":" + std::to_string(port) + " ";
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        line += digits[data[i] >> 4];
        line += digits[data[i] & 15];
    }
    if (times_) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // Milliseconds since the epoch, with the nanoseconds truncated: 12 s plus 345678901 ns
        // gives 12345.
        line += " " + std::to_string(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    }
    line += '\n';
    // One write per line keeps lines whole for a reader polling the file.
    ssize_t ignored = write(fd_, line.data(), line.size());
    (void)ignored;
}

// Keeps pending_ sorted by due time. upper_bound places a new entry after any entry with the same
// due time, so sends due at the same moment go out in the order they were added. The bytes are
// copied, so the caller's buffer may be reused at once.
void DelayedSends::add(int fd, const uint8_t* data, size_t len, const sockaddr_in& to, int delayMs)
{
    Pending p{std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), fd,
              std::vector<uint8_t>(data, data + len), to};
    auto at = std::upper_bound(pending_.begin(), pending_.end(), p.due,
                               [](auto due, const Pending& q) { return due < q.due; });
    pending_.insert(at, std::move(p));
}

// Sends every entry whose time has come, oldest first, and erases them all in one step. Errors
// from sendto are ignored. Returns -1 when nothing is left; otherwise it returns the milliseconds
// until the next entry is due, for use as a poll timeout.
int DelayedSends::flush()
{
    auto now = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (; sent < pending_.size() && pending_[sent].due <= now; ++sent) {
        const Pending& p = pending_[sent];
        sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(sent));
    if (pending_.empty())
        return -1;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending_.front().due - now).count();
    // duration_cast truncates, and the +1 makes up for it. With 2.4 ms left the cast gives 2 and 3
    // is returned, so the wait does not end just before the entry is due.
    return int(wait) + 1;
}

namespace {

// SO_REUSEADDR lets the port be bound again right after a restart. SO_BROADCAST lets the socket
// take part in broadcast traffic. On a bind failure the socket is closed and err names the address
// and port.
int openUdp(const std::string& bindAddr, uint16_t port, std::string& err)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, bindAddr.c_str(), &a.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = "bind " + bindAddr + ":" + std::to_string(port) + ": " + strerror(errno);
        close(s);
        return -1;
    }
    return s;
}

// The base class for the datagram services. Each onReadable call takes one datagram and records it
// raw before handle() sees it, so a packet that later fails to decode still shows up in the
// record. The 64 KiB buffer holds any UDP payload, and MSG_DONTWAIT keeps a spurious wakeup from
// blocking the loop.
class UdpService : public Service {
public:
    UdpService(const DeviceConfig& dev, Recorder& rec, int fd, const char* tag)
        : dev_(dev), rec_(rec), fd_(fd), tag_(tag) {}
    ~UdpService() override { close(fd_); }
    int fd() const override { return fd_; }
    void onReadable() override
    {
        uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0)
            return;
        rec_.packet(dev_.name, tag_, from.sin_addr.s_addr, ntohs(from.sin_port), buf, size_t(n));
        handle(buf, size_t(n), from);
    }

protected:
    virtual void handle(const uint8_t* data, size_t len, const sockaddr_in& from) = 0;
    // Replies go out from the service's own socket, so their source port is the port the request
    // was sent to.
    void reply(const uint8_t* data, size_t len, const sockaddr_in& to)
    {
        sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    const DeviceConfig& dev_;
    Recorder& rec_;
    int fd_;
    const char* tag_;
};

// Answers get, get-next and set for the configured objects.
class SnmpAgent : public UdpService {
public:
    // objects_ refers to the device's own object list, so a set changes what later gets and
    // get-nexts return.
    SnmpAgent(DeviceConfig& dev, Recorder& rec, DelayedSends& later, int fd)
        : UdpService(dev, rec, fd, "snmp"), later_(later), objects_(dev.objects) {}

protected:
    // Messages longer than SNMP_MAX_MSG_LEN are dropped before parsing. The answer is built by
    // rewriting the request PDU in place and changing its command to a response. With snmpDelayMs
    // set, the answer is queued in DelayedSends instead of being sent at once.
    void handle(const uint8_t* data, size_t len, const sockaddr_in& from) override
    {
        if (len > SNMP_MAX_MSG_LEN)
            return;
        snmp_ip_addr addr;
        addr.ulAddress = from.sin_addr.s_addr;
        snmp_pdu* req = snmp_parse(data, int(len), addr);
        if (!req)
            return;
        // Like a real agent: a wrong community gets no answer at all.
        if (!req->pComName || dev_.community != req->pComName ||
            (req->byCommand != SNMP_GET_REQ && req->byCommand != SNMP_GETNEXT_REQ &&
             req->byCommand != SNMP_SET_REQ)) {
            free_snmp_pdu(req);
            return;
        }
        // The error index is 1-based, and the loop stops at the first binding that cannot be
        // answered. With three bindings where only the second is unknown, nErrStat becomes 2 and
        // nErrIndex becomes 2, and the third binding is never looked at.
        int index = 1;
        for (snmp_val_list* v = req->lpSnmpValList; v && req->nErrStat == 0; v = v->lpNextSnmpValList, ++index)
            if (!answer(req->byCommand, v)) {
                req->nErrStat = 2;  // noSuchName
                req->nErrIndex = index;
            }
        if (req->nErrStat)
            restoreNulls(req);
        req->byCommand = SNMP_GET_RSP;
        uint8_t out[SNMP_MAX_MSG_LEN];
        int outLen = sizeof out;
        // When snmp_build returns anything other than 0, the answer is dropped and nothing is
        // sent.
        if (snmp_build(req, out, &outLen) == 0) {
            if (dev_.snmpDelayMs > 0)
                later_.add(fd_, out, size_t(outLen), from, dev_.snmpDelayMs);
            else
                reply(out, size_t(outLen), from);
        }
        free_snmp_pdu(req);
    }

private:
    // Finds the object for one binding in list order. Get and set need an exact OID match.
    // Get-next takes the first object whose OID compares greater, using std::vector's
    // element-by-element ordering, so the list order decides which object is "next".
    bool answer(uint8_t command, snmp_val_list* v)
    {
        std::vector<uint32_t> oid(v->pdwOid, v->pdwOid + v->nOidLen);
        Object* found = nullptr;
        for (Object& o : objects_) {
            // A shorter prefix compares less. For example, the request {1,3,6,1,2,1,1} matches an
            // object {1,3,6,1,2,1,1,1,0}.
            if (command == SNMP_GETNEXT_REQ ? o.oid > oid : o.oid == oid) {
                found = &o;
                break;
            }
        }
        if (!found)
            return false;
        if (command == SNMP_SET_REQ) {
            found->type = v->byDataType;
            // A set stores the sent type and bytes and leaves the binding as it was, so the
            // response echoes the request. A binding with no data stores an empty value.
            found->value.assign(v->uniVal.pbyData, v->uniVal.pbyData + (v->uniVal.pbyData ? v->nValSize : 0));
            return true;
        }
        // The binding's OID and value buffers belong to the PDU and are freed later by
        // free_snmp_pdu. The old buffers are freed here, and the new ones are malloc'd so that the
        // same release covers them.
        free(v->pdwOid);
        free(v->uniVal.pbyData);
        v->uniVal.pbyData = nullptr;
        v->pdwOid = static_cast<uint32_t*>(malloc(found->oid.size() * 4));
        memcpy(v->pdwOid, found->oid.data(), found->oid.size() * 4);
        v->nOidLen = int(found->oid.size());
        v->byDataType = found->type;
        v->nValSize = int(found->value.size());
        // An empty stored value leaves pbyData null with nValSize 0.
        if (!found->value.empty()) {
            v->uniVal.pbyData = static_cast<uint8_t*>(malloc(found->value.size()));
            memcpy(v->uniVal.pbyData, found->value.data(), found->value.size());
        }
        return true;
    }
    // An error answer carries the request's bindings unchanged (NULL values).
    static void restoreNulls(snmp_pdu* req)
    {
        for (snmp_val_list* v = req->lpSnmpValList; v; v = v->lpNextSnmpValList) {
            // Any binding without data is sent back as ASN_NULL with size 0.
            if (v->byDataType == ASN_NULL || !v->uniVal.pbyData) {
                v->byDataType = ASN_NULL;
                v->nValSize = 0;
            }
        }
    }
    DelayedSends& later_;
    std::vector<Object>& objects_;
};

// Answers command packets as the device's script says.
class CommandResponder : public UdpService {
public:
    CommandResponder(DeviceConfig& dev, Recorder& rec, int fd) : UdpService(dev, rec, fd, "cmd") {}

protected:
    // Datagrams shorter than the header are ignored, and unregister requests never get a reply.
    // Each other packet uses up one script step. Once the script runs out, its last step repeats.
    void handle(const uint8_t* data, size_t len, const sockaddr_in& from) override
    {
        if (len < sizeof(UDPCMDPACKHEADER))
            return;
        UDPCMDPACKHEADER h;
        memcpy(&h, data, sizeof h);
        if (h.cmdCode == CMD_CLRG_UNREG_REQ)
            return;  // withdrawal: never answered
        Step st;
        if (!dev_.script.empty()) {
            // With a two-step script, four packets get steps 0, 1, 1 and 1. next_ grows even when
            // the step is Silent.
            st = dev_.script[next_ < dev_.script.size() ? next_ : dev_.script.size() - 1];
            ++next_;
        }
        UDPCMD r{};
        r.appCode = h.appCode;
        // The sequence number is little-endian: bytes 0x34 0x12 give 0x1234.
        uint16_t seq = uint16_t(data[12] | data[13] << 8);
        switch (st.kind) {
        case Step::Silent:
            return;
        case Step::Accept:
            r.command = CMD_CLRG_REG_OK_RES;
            break;
        case Step::Busy:
            r.command = CMD_CLRG_REG_BUSY_RES;
            break;
        case Step::Stale:
            r.command = CMD_CLRG_REG_OK_RES;
            // The reply's sequence number is one too high, so it does not match the request:
            // 0x4242 becomes 0x4243, and 0xffff wraps to 0.
            seq = uint16_t(seq + 1);
            break;
        case Step::Reply:
            r.command = st.code;
            r.paramSize = int(st.params.size());
            // param points into the script's storage, which outlives the build call below.
            r.param = st.params.data();
            break;
        }
        // Room for the 20-byte header plus up to 255 parameter bytes. When BuildUdpCommandPacket
        // returns a value that is not positive, nothing is sent.
        uint8_t out[20 + 255];
        int n = BuildUdpCommandPacket(out, sizeof out, seq, &r);
        if (n > 0)
            reply(out, size_t(n), from);
    }

private:
    size_t next_ = 0;
};

// Switches the calling thread into a named network namespace and back.
class NetnsScope {
public:
    // Saves a handle to the thread's current namespace so the destructor can switch back. An empty
    // name leaves the thread where it is. On failure the target handle is closed and err is set
    // from errno.
    bool enter(const std::string& ns, std::string& err)
    {
        if (ns.empty())
            return true;
        self_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (self_ < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
            err = "cannot enter network namespace " + ns + ": " + strerror(errno);
            if (target >= 0)
                close(target);
            return false;
        }
        close(target);
        return true;
    }
    // Switches the thread back to the namespace it started in. Sockets created in the meantime
    // stay in the namespace they were created in.
    ~NetnsScope()
    {
        if (self_ >= 0) {
            setns(self_, CLONE_NEWNET);
            close(self_);
        }
    }

private:
    int self_ = -1;
};

}  // namespace

// Both sockets are created while the thread is inside the device's namespace, and the scope
// switches the thread back on return. SNMP is always opened. A cmdPort of 0 means no command
// responder. If the command socket fails, the SNMP service already added stays in out.
bool openDevice(DeviceConfig& dev, Recorder& rec, DelayedSends& later, std::vector<std::unique_ptr<Service>>& out,
                std::string& err)
{
    NetnsScope scope;
    if (!scope.enter(dev.netns, err))
        return false;
    // Inside its own namespace a device listens on every address, so that a
    // limited broadcast reaches it; its replies leave from its one address.
    std::string bindAddr = !dev.netns.empty() || dev.address.empty() ? "0.0.0.0" : dev.address;
    // Devices that share the host namespace bind to their configured address. Devices with their
    // own namespace, and devices with no address, bind to 0.0.0.0.
    int s = openUdp(bindAddr, dev.snmpPort, err);
    if (s < 0)
        return false;
    out.push_back(std::make_unique<SnmpAgent>(dev, rec, later, s));
    if (dev.cmdPort) {
        int c = openUdp(bindAddr, dev.cmdPort, err);
        if (c < 0)
            return false;
        out.push_back(std::make_unique<CommandResponder>(dev, rec, c));
    }
    return true;
}

}  // namespace netsim
