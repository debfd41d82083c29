/*
 * Builds and enters the test network, starts the listener and the device simulator as child
 * processes, and provides the socket helpers the listener tests use. labUp runs once per process
 * and moves this process into "pc", so later sockets, the listener and the simulator all start
 * there, while labSocketIn briefly enters another namespace to make a socket that stays there.
 * Listener and Simulator each own one child, its output file, and a readiness wait after the
 * spawn. The receive helpers share one pattern: a single deadline spread over repeated poll calls,
 * each given what is left of the time.
 */
#include "lab.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <netinet/tcp.h>
#include <sstream>

#include "portfile.h"
#include "run.h"
#include "states.h"

namespace {

// Set once labUp has succeeded, so later calls in the same process return at once.
bool g_up = false;
// Scan data (TCP) and push notices (UDP) from the devices.
constexpr uint16_t kDevicePort = 3892;

// Returns the child's pid, or -1 if fork failed. In the child a nonzero openFiles sets both the
// soft and hard RLIMIT_NOFILE (exit 126 if refused), and stdout and stderr are appended to
// logPath. The dup2 copies do not carry O_CLOEXEC, so they survive the exec while the original
// descriptor closes. If the log cannot be opened, the child keeps the outputs it inherited.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath, unsigned openFiles = 0)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (openFiles) {
            struct rlimit rl = {openFiles, openFiles};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(126);
        }
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path, and it also serves as the
        // program's argv[0]; exit status 127 means the exec failed.
        execv(a[0], a.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

void labUp()
{
    if (g_up)
        return;
    // The sandbox ends every namespace with the test process.
    std::string cmd = "bash -c '. " + sourceDir() + "/tests/netlab/netlab.sh && netlab_up 2' >/dev/null 2>&1";
    if (sh(cmd) != 0)
        abort();
    // setns moves the calling thread into "pc"; children forked afterwards, such as the listener
    // and the simulator, start there too.
    int fd = open("/run/netns/pc", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
        abort();
    close(fd);
    sh("mkdir -p /usr/local/share/quillmont/scanner/bin && "
       "touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRlpd.err");
    g_up = true;
}

int labSocketIn(const std::string& ns, int type)
{
    // The namespace is entered only long enough to create the socket. A socket stays in the
    // namespace it was made in, so after the switch back it still talks from that other network.
    // The result is -1 if either namespace cannot be opened or entered.
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int s = -1;
    if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
        s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        setns(self, CLONE_NEWNET);
    }
    if (self >= 0)
        close(self);
    if (target >= 0)
        close(target);
    return s;
}

Listener::~Listener()
{
    // A listener still running at destruction is killed with SIGKILL and reaped, so no process
    // outlives its test; the log file is removed either way.
    if (pid_ > 0)
        stop(SIGKILL);
    if (!logPath_.empty())
        unlink(logPath_.c_str());
}

bool Listener::start(unsigned openFiles)
{
    char tmpl[] = "/tmp/qdxr-lpd-log.XXXXXX";
    // mkstemp only reserves a unique name; the descriptor is closed, and spawn reopens the path
    // for appending in the child.
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return false;
    close(fd);
    logPath_ = tmpl;
    pid_ = spawn({buildDir() + "/lpd/QuillmontDXRlpd"}, logPath_, openFiles);
    if (pid_ < 0)
        return false;
    // Ready only when every check passes in the same poll, waiting up to 10000 in the same units
    // as the timeoutMs of waitRecord. port_ is refreshed on each try from the network-order value
    // that was resolved.
    return waitUntil(
        [&] {
            uint16_t p;
            if (bonjour_resolve(LPD_PORT_FILE, LPD_SERVICE_TYPE, &p) != 0)
                return false;
            port_ = ntohs(p);
            // The notice port is the last one it takes.
            return lockedBy(LPD_PORT_FILE, pid_) && lockedBy(LPD_HOTPLUG_PORT_FILE, pid_) &&
                   tcpListening(pid_, kDevicePort) && udpBound(pid_, kDevicePort);
        },
        10000);
}

int Listener::stop(int sig)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    // A normal exit gives its status; a signal death gives 128 plus the signal, e.g. 137 for
    // SIGKILL. waitpid blocks until the child is gone.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string Listener::log() const { return readFile(logPath_); }

int Listener::connectionsFrom(const char* addr) const
{
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    // Only sockets whose inodes the listener itself holds are counted, so same-named sockets of
    // other processes in the namespace are left out, and the listening socket is excluded by its
    // state. The address is compared as inet_pton stores it, in network order.
    std::vector<unsigned long> mine = socketInodes(pid_);
    int n = 0;
    for (const InetSocket& s : tcpSockets(pid_)) {
        n += s.localPort == kDevicePort && s.remoteAddr == a.s_addr && s.state != TCP_LISTEN &&
             std::find(mine.begin(), mine.end(), s.inode) != mine.end();
    }
    return n;
}

bool Listener::holdsClient(uint16_t clientPort) const
{
    // The socket state is not checked, so a connection whose peer has closed still counts for as
    // long as the listener keeps its descriptor.
    std::vector<unsigned long> mine = socketInodes(pid_);
    for (const InetSocket& s : tcpSockets(pid_)) {
        if (s.localPort == port_ && s.remotePort == clientPort && std::find(mine.begin(), mine.end(), s.inode) != mine.end())
            return true;
    }
    return false;
}

Simulator::~Simulator() { stop(); }

bool Simulator::start()
{
    char tmpl[] = "/tmp/qdxr-lpdsim.XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    dir_ = tmpl;
    // Each device gets its own namespace of the same name; the record, ready and control paths all
    // sit in the temporary directory.
    std::string conf = "record " + dir_ + "/record\nready " + dir_ + "/ready\ncontrol " + dir_ + "/control\n";
    for (const char* dev : {"dev1", "dev2"})
        conf += std::string("device ") + dev + "\nnetns " + dev + "\ncmd-port 0\nsnmp-port 161\n" +
                "object 1.3.6.1.2.1.1.5.0 string " + dev + "\n";
    writeFile(dir_ + "/sim.conf", conf);
    pid_ = spawn({buildDir() + "/sim/netdev/qdxr-netsim", dir_ + "/sim.conf"}, dir_ + "/sim.out");
    // Ready when the simulator has created the ready file, checked until the 10000 wait runs out.
    return pid_ > 0 && waitUntil([&] { return access((dir_ + "/ready").c_str(), F_OK) == 0; }, 10000);
}

void Simulator::stop()
{
    // Safe to call twice: pid_ and dir_ are reset, so the destructor's call after an explicit stop
    // does nothing.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (!dir_.empty()) {
        sh("rm -rf " + dir_);
        dir_.clear();
    }
}

void Simulator::send(const std::string& line)
{
    // If the control path cannot be opened the line is dropped silently; the write's result is
    // ignored as well.
    int fd = open((dir_ + "/control").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t ignored = write(fd, l.data(), l.size());
    (void)ignored;
    close(fd);
}

std::string Simulator::record() const { return readFile(dir_ + "/record"); }

std::string Simulator::waitRecord(const std::string& text, int timeoutMs) const
{
    std::string found;
    waitUntil(
        [&] {
            std::string r = record();
            size_t at = r.find(text);
            if (at == std::string::npos)
                return false;
            // The whole line around the first match is returned. Example: with record "a\nx seq=66
            // result=done\n" and text "seq=66", b lands after the first '\n' and the result is "x
            // seq=66 result=done". found stays "" on time-out.
            size_t b = r.rfind('\n', at);
            b = b == std::string::npos ? 0 : b + 1;
            size_t e = r.find('\n', at);
            found = r.substr(b, e == std::string::npos ? std::string::npos : e - b);
            return true;
        },
        timeoutMs);
    return found;
}

uint16_t localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // 0 when getsockname fails.
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

unsigned long datagramsRead()
{
    // "Udp: InDatagrams ..." then "Udp: <values>"; counted as they are read.
    std::istringstream in(readFile("/proc/self/net/snmp"));
    std::string line;
    std::vector<std::string> names;
    // The file gives a line of Udp: column names and then a line of Udp: values; the first such
    // line is kept as names, and the second is matched to it column by column. If the column is
    // missing, the result is 0.
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Udp:") != 0)
            continue;
        std::istringstream f(line.substr(4));
        std::vector<std::string> words;
        for (std::string w; f >> w;)
            words.push_back(w);
        if (names.empty()) {
            names = words;
            continue;
        }
        for (size_t i = 0; i < names.size() && i < words.size(); ++i) {
            if (names[i] == "InDatagrams")
                return strtoul(words[i].c_str(), nullptr, 10);
        }
    }
    return 0;
}

int connectLocal(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() leaves s at -1, so connect fails and -1 is returned as well.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int pushClient(uint16_t port)
{
    int s = connectLocal(port);
    uint8_t hello = 1;
    if (s >= 0 && send(s, &hello, 1, MSG_NOSIGNAL) != 1) {
        close(s);
        return -1;
    }
    return s;
}

int registerJob(uint16_t port, const char* devAddr, uint8_t seqLow, uint8_t seqHigh)
{
    int s = connectLocal(port);
    if (s < 0)
        return -1;
    // The 15 bytes are: byte 0 zero, bytes 1–4 the device's IPv4 address in network order, bytes
    // 5–12 the eight characters "JOBID-42" with no terminator, and bytes 13 and 14 the two
    // sequence bytes.
    uint8_t msg[15] = {0};
    in_addr a;
    inet_pton(AF_INET, devAddr, &a);
    memcpy(msg + 1, &a, 4);
    memcpy(msg + 5, "JOBID-42", 8);
    msg[13] = seqLow;
    msg[14] = seqHigh;
    std::vector<uint8_t> ack;
    // The acknowledgement is read only after the whole message was sent, and only a single 0 byte
    // within 10000 ms keeps the connection; otherwise it is closed and -1 returned.
    if (send(s, msg, sizeof msg, MSG_NOSIGNAL) != ssize_t(sizeof msg) || (ack = recvBytes(s, 1, 10000)).size() != 1 ||
        ack[0] != 0) {
        close(s);
        return -1;
    }
    return s;
}

std::vector<uint8_t> recvBytes(int fd, size_t n, int timeoutMs)
{
    std::vector<uint8_t> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buf[65536];
    while (out.size() < n) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count());
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        // Never asks for more than is still missing, so bytes beyond n stay queued on the socket.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

std::vector<uint8_t> recvToEnd(int fd, int timeoutMs, bool* closed)
{
    std::vector<uint8_t> out;
    *closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buf[65536];
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count());
        pollfd p = {fd, POLLIN, 0};
        // A time-out or poll failure returns what arrived with closed left false; any recv of 0 or
        // less, whether an orderly close or an error such as a reset, sets closed.
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return out;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            *closed = true;
            return out;
        }
        out.insert(out.end(), buf, buf + r);
    }
}

bool closedWithoutData(int fd, int timeoutMs)
{
    bool closed = false;
    std::vector<uint8_t> got = recvToEnd(fd, timeoutMs, &closed);
    return closed && got.empty();
}

bool quiet(int fd, int timeoutMs)
{
    pollfd p = {fd, POLLIN, 0};
    // Readable data and end of file both make poll return above 0, and an error makes it -1, so
    // each of these gives false.
    return poll(&p, 1, timeoutMs) == 0;
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // Two digits per byte; a lone trailing digit is dropped, e.g. "0a1" gives {0x0a}, and a pair
    // that is not hex converts to 0.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}
