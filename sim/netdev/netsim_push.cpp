// The simulated devices' side of the listener: a key press (push notice), the
// registration notice 0x81, and a scan-data delivery in the receive-job
// exchange, with faults. Driven by lines written to the control FIFO:
//
//   key DEVICE TARGET [record=HEX] [app=N] [cmd=N] [seq=N] [model=TEXT] [raw=HEX]
//       a push notice (app 0x37) with the 24-byte parameter record to
//       TARGET (A.B.C.D[:PORT], port 3892 by default); raw= sends those
//       bytes instead of a packet
//   note DEVICE TARGET [cmd=N] [seq=N]
//       the registration notice (app 0x31, command 0x81)
//   deliver DEVICE TARGET [seq=N] [app=N] [cmd=N] [size=N] [count=N]
//           [close-after=N] [stall-after=N] [first=N] [ctrl-first=N] [ctrl-size=N]
//           [piece=N] [gap-ms=N]
//       count deliveries at once (sequence numbers seq, seq+1, ...), each
//       a command packet in a control file and a data file of `size` bytes
//       (netsim::deliveryByte). Faults: close-after=N closes the connection
//       after N data bytes; stall-after=N sends nothing more after N data
//       bytes and waits, connection open, for the listener to give up;
//       first=N replaces the receive-job command's first
//       byte; ctrl-first=N the control file's first byte; ctrl-size=N pads
//       the control file to N bytes. piece=N sends the data N bytes at a
//       time (at most 65536), waiting gap-ms=N milliseconds between pieces.
//
// Numbers may be decimal or 0x-hexadecimal. Record lines:
//   DEVICE push-sent SRCPORT TARGET:PORT HEX
//   DEVICE deliver seq=N result=RESULT data-sent=N
// RESULT: done | refused-command | refused-control | no-data | data-unacked |
//         closed-early | stalled-closed | stalled-open | connect-failed
#include "netsim.h"
#include "netsim_lpd.h"

#include "netdev.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace netsim {

namespace {

constexpr int kIoTimeoutSec = 80;
constexpr size_t kPiece = 65536;

// A socket opened inside the device's network namespace.
int socketIn(const std::string& ns, int type)
{
    int self = -1;
    if (!ns.empty()) {
        self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
        if (!ok) {
            if (self >= 0)
                close(self);
            return -1;
        }
    }
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (self >= 0) {
        setns(self, CLONE_NEWNET);
        close(self);
    }
    return s;
}

bool parseTarget(const std::string& text, sockaddr_in& to)
{
    std::string host = text;
    uint16_t port = 3892;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = uint16_t(strtoul(text.c_str() + colon + 1, nullptr, 10));
    }
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1;
}

bool hexBytes(const std::string& s, std::vector<uint8_t>& out)
{
    if (s.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char* end;
        std::string b = s.substr(i, 2);
        out.push_back(uint8_t(strtoul(b.c_str(), &end, 16)));
        if (*end)
            return false;
    }
    return true;
}

std::string hexText(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> commandPacket(uint16_t seq, uint8_t app, uint8_t cmd, const std::string& model,
                                   const std::vector<uint8_t>& params)
{
    std::vector<uint8_t> p(20 + params.size(), 0);
    memcpy(p.data(), "MFPP0200", 8);
    memcpy(p.data() + 8, model.data(), model.size() < 4 ? model.size() : 4);
    p[12] = uint8_t(seq & 0xff);
    p[13] = uint8_t(seq >> 8);
    p[14] = app;
    p[15] = cmd;
    p[16] = uint8_t(params.size());
    if (!params.empty())
        memcpy(p.data() + 20, params.data(), params.size());
    return p;
}

bool sendAll(int s, const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        ssize_t n = send(s, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool sendText(int s, const std::string& t) { return sendAll(s, t.data(), t.size()); }

// The listener's one-byte acknowledgement.
bool acked(int s)
{
    uint8_t b = 1;
    ssize_t n;
    do {
        n = recv(s, &b, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1 && b == 0;
}

struct Delivery {
    uint16_t seq = 1;
    uint8_t app = APCODE_PULLSCAN;
    uint8_t cmd = 0x10;
    uint64_t size = 20000;
    long long closeAfter = -1;
    long long stallAfter = -1;
    int first = 0x02;
    int ctrlFirst = -1;
    size_t ctrlSize = 0;
    size_t piece = kPiece;
    int gapMs = 0;
};

std::vector<uint8_t> controlFile(const Delivery& d)
{
    std::string head = "Hsimscanner\nPscan\n";
    std::vector<uint8_t> c(head.begin(), head.end());
    // A binary record of another type, to be skipped.
    const uint8_t other[] = {0x80, 'X', 2, 0xAB, 0xCD};
    c.insert(c.end(), other, other + sizeof other);
    std::vector<uint8_t> pkt = commandPacket(d.seq, d.app, d.cmd, "ML01", {});
    size_t tail = 3 + pkt.size();
    if (d.ctrlSize > c.size() + tail + 2) {
        std::string pad = "N" + std::string(d.ctrlSize - c.size() - tail - 2, 'x') + "\n";
        c.insert(c.end(), pad.begin(), pad.end());
    }
    const uint8_t rec[] = {0x80, 'M', 0};
    c.insert(c.end(), rec, rec + 3);
    c.insert(c.end(), pkt.begin(), pkt.end());
    if (d.ctrlFirst >= 0)
        c[0] = uint8_t(d.ctrlFirst);
    return c;
}

// One delivery, step by step; returns the result word and data bytes sent.
std::string deliver(int s, const sockaddr_in& to, const Delivery& d, uint64_t& sent)
{
    sent = 0;
    struct timeval tv = {kIoTimeoutSec, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return "connect-failed";
    std::string receiveJob = std::string(1, char(d.first)) + "lp\n";
    if (!sendText(s, receiveJob) || !acked(s))
        return "refused-command";
    std::vector<uint8_t> ctrl = controlFile(d);
    if (!sendText(s, "\x02" + std::to_string(ctrl.size()) + " cfA001simscanner\n") || !acked(s))
        return "refused-control";
    ctrl.push_back(0);  // the file's terminating zero
    if (!sendAll(s, ctrl.data(), ctrl.size()) || !acked(s))
        return "refused-control";
    // Acknowledged and closed: nobody wanted the data.
    if (!sendText(s, "\x03" + std::to_string(d.size) + " dfA001simscanner\n") || !acked(s))
        return "no-data";
    uint8_t piece[kPiece];
    long long cut = d.closeAfter >= 0 ? d.closeAfter : d.stallAfter;
    uint64_t limit = cut >= 0 ? std::min<uint64_t>(uint64_t(cut), d.size) : d.size;
    while (sent < limit) {
        if (sent > 0 && d.gapMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(d.gapMs));
        size_t n = size_t(std::min<uint64_t>(d.piece, limit - sent));
        for (size_t i = 0; i < n; ++i)
            piece[i] = deliveryByte(d.seq, sent + i);
        if (!sendAll(s, piece, n))
            return "data-unacked";
        sent += n;
    }
    if (d.closeAfter >= 0)
        return "closed-early";
    if (d.stallAfter >= 0) {
        // Silent, never closing, as a device whose cable was pulled.
        uint8_t b;
        ssize_t r = recv(s, &b, 1, 0);
        return r == 0 || (r < 0 && errno == ECONNRESET) ? "stalled-closed" : "stalled-open";
    }
    uint8_t zero = 0;
    if (!sendAll(s, &zero, 1) || !acked(s))
        return "data-unacked";
    return "done";
}

class ControlService : public Service {
public:
    ControlService(std::vector<DeviceConfig>& devices, Recorder& rec, int fd) : devices_(devices), rec_(rec), fd_(fd)
    {
    }
    ~ControlService() override { close(fd_); }
    int fd() const override { return fd_; }
    void onReadable() override
    {
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            return;
        pending_.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!command(line))
                rec_.line("control bad " + line);
        }
        // A runaway writer without newlines is cut off.
        if (pending_.size() > 65536)
            pending_.clear();
    }

private:
    bool command(const std::string& line)
    {
        std::istringstream in(line);
        std::string verb, devName, target;
        in >> verb >> devName >> target;
        if (verb.empty() || verb[0] == '#')
            return true;
        const DeviceConfig* dev = nullptr;
        for (const DeviceConfig& d : devices_)
            if (d.name == devName)
                dev = &d;
        sockaddr_in to;
        if (!dev || !parseTarget(target, to))
            return false;
        std::map<std::string, std::string> opt;
        std::string word;
        while (in >> word) {
            size_t eq = word.find('=');
            if (eq == std::string::npos)
                return false;
            opt[word.substr(0, eq)] = word.substr(eq + 1);
        }
        auto num = [&](const char* key, long long def) {
            auto it = opt.find(key);
            return it == opt.end() ? def : strtoll(it->second.c_str(), nullptr, 0);
        };
        if (verb == "key" || verb == "note") {
            std::vector<uint8_t> pkt;
            if (opt.count("raw")) {
                if (!hexBytes(opt["raw"], pkt))
                    return false;
            } else {
                bool key = verb == "key";
                std::vector<uint8_t> params;
                if (key)
                    params.assign(kDefaultKeyRecord, kDefaultKeyRecord + sizeof kDefaultKeyRecord);
                if (opt.count("record") && !hexBytes(opt["record"], params))
                    return false;
                uint8_t app = uint8_t(num("app", key ? APCODE_KEYSTATUS : APCODE_CLIENTREG));
                uint8_t cmd = uint8_t(num("cmd", key ? 0x01 : CMD_CLRG_DEVICE_NOTE));
                std::string model = opt.count("model") ? opt["model"] : "ML01";
                pkt = commandPacket(uint16_t(num("seq", 0x4242)), app, cmd, model, params);
            }
            return sendNotice(*dev, to, pkt);
        }
        if (verb == "deliver") {
            Delivery d;
            d.seq = uint16_t(num("seq", 1));
            d.app = uint8_t(num("app", APCODE_PULLSCAN));
            d.cmd = uint8_t(num("cmd", 0x10));
            d.size = uint64_t(num("size", 20000));
            d.closeAfter = num("close-after", -1);
            d.stallAfter = num("stall-after", -1);
            d.first = int(num("first", 0x02));
            d.ctrlFirst = int(num("ctrl-first", -1));
            d.ctrlSize = size_t(num("ctrl-size", 0));
            long long piece = num("piece", kPiece);
            if (piece < 1 || piece > static_cast<long long>(kPiece))
                return false;
            d.piece = size_t(piece);
            long long gap = num("gap-ms", 0);
            if (gap < 0 || gap > 60000)
                return false;
            d.gapMs = int(gap);
            long long count = num("count", 1);
            if (count < 1 || count > 200)
                return false;
            for (long long i = 0; i < count; ++i) {
                Delivery one = d;
                one.seq = uint16_t(d.seq + i);
                int s = socketIn(dev->netns, SOCK_STREAM);
                if (s < 0)
                    return false;
                std::string name = dev->name;
                Recorder* rec = &rec_;
                std::thread([s, to, one, name, rec] {
                    uint64_t sent = 0;
                    std::string result = deliver(s, to, one, sent);
                    close(s);
                    rec->line(name + " deliver seq=" + std::to_string(one.seq) + " result=" + result +
                              " data-sent=" + std::to_string(sent));
                }).detach();
            }
            return true;
        }
        return false;
    }

    bool sendNotice(const DeviceConfig& dev, const sockaddr_in& to, const std::vector<uint8_t>& pkt)
    {
        int s = socketIn(dev.netns, SOCK_DGRAM);
        if (s < 0)
            return false;
        sockaddr_in me{};
        me.sin_family = AF_INET;
        bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
        socklen_t len = sizeof me;
        getsockname(s, reinterpret_cast<sockaddr*>(&me), &len);
        ssize_t n = sendto(s, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        close(s);
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
        rec_.line(dev.name + " push-sent " + std::to_string(ntohs(me.sin_port)) + " " + ip + ":" +
                  std::to_string(ntohs(to.sin_port)) + " " + hexText(pkt.data(), pkt.size()));
        return n == ssize_t(pkt.size());
    }

    std::vector<DeviceConfig>& devices_;
    Recorder& rec_;
    int fd_;
    std::string pending_;
};

}  // namespace

void Recorder::line(const std::string& text)
{
    if (fd_ < 0)
        return;
    std::string l = text + "\n";
    ssize_t ignored = write(fd_, l.data(), l.size());
    (void)ignored;
}

std::unique_ptr<Service> openControl(Config& cfg, Recorder& rec, std::string& err)
{
    unlink(cfg.controlPath.c_str());
    if (mkfifo(cfg.controlPath.c_str(), 0600) != 0) {
        err = "mkfifo " + cfg.controlPath + ": " + strerror(errno);
        return nullptr;
    }
    // Read-write, so that the FIFO never reports end of file between writers.
    int fd = open(cfg.controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = "open " + cfg.controlPath + ": " + strerror(errno);
        return nullptr;
    }
    return std::make_unique<ControlService>(cfg.devices, rec, fd);
}

}  // namespace netsim
