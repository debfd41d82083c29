/*
 * Reads a process's state from /proc: its sockets, locks, open files and threads, and counts file
 * opens with inotify. The socket queries read the network tables, which list the whole network
 * namespace, and then keep only rows whose inode appears among the process's descriptors.
 * waitUntil polls any of these predicates until it holds, so tests can wait for a process to reach
 * a state.
 */
#include "states.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "run.h"

namespace {

std::string procNet(pid_t pid, const char* table)
{
    // A pid of 0 or below reads the caller's own tables.
    return readFile((pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/net/" + table);
}

// "0100007F:0F34": the address as the kernel printed the 32-bit value, the
// port in host order.
bool parseEndpoint(const std::string& text, uint32_t* addr, uint16_t* port)
{
    size_t colon = text.find(':');
    // Exactly eight hex digits, a colon and four more: 13 characters; any other form makes the
    // caller skip the row.
    if (colon != 8 || text.size() != 13)
        return false;
    *addr = static_cast<uint32_t>(strtoul(text.substr(0, 8).c_str(), nullptr, 16));
    *port = static_cast<uint16_t>(strtoul(text.substr(9).c_str(), nullptr, 16));
    return true;
}

std::vector<InetSocket> inetSockets(pid_t pid, const char* table)
{
    std::vector<InetSocket> out;
    std::istringstream in(procNet(pid, table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
        InetSocket s;
        // The columns follow the kernel's tcp and udp tables, with the inode tenth; a short or
        // malformed row is skipped.
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> s.inode))
            continue;
        if (!parseEndpoint(local, &s.localAddr, &s.localPort) || !parseEndpoint(remote, &s.remoteAddr, &s.remotePort))
            continue;
        // State is printed in hex, so "0A" reads 10, which is TCP_LISTEN, and "01" is
        // TCP_ESTABLISHED.
        s.state = static_cast<int>(strtol(state.c_str(), nullptr, 16));
        // The queue column is "tx:rx", and only the part after the colon is kept.
        size_t colon = queues.find(':');
        if (colon != std::string::npos)
            s.rxQueue = strtoul(queues.c_str() + colon + 1, nullptr, 16);
        out.push_back(s);
    }
    return out;
}

bool owns(pid_t pid, unsigned long inode)
{
    std::vector<unsigned long> mine = socketInodes(pid);
    // Inode 0 never counts as owned.
    return inode != 0 && std::find(mine.begin(), mine.end(), inode) != mine.end();
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent* e = readdir(d)) {
        // Hidden names are skipped, and with them "." and "..".
        if (e->d_name[0] != '.')
            out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

std::string linkTarget(const std::string& path)
{
    char target[1024];
    // readlink does not add a terminator, so the string is built from the returned length; an
    // error gives an empty string.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Checks every 20 ms, then once more after the deadline, so a state reached at the end still
// counts; a timeout of 0 gives one check.
bool waitUntil(const std::function<bool()>& state, int timeoutMs)
{
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
         std::chrono::steady_clock::now() < end;) {
        if (state())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return state();
}

std::vector<unsigned long> socketInodes(pid_t pid)
{
    std::vector<unsigned long> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (const std::string& fd : entries(dir)) {
        std::string t = linkTarget(dir + fd);
        // Descriptor links to sockets read "socket:[12345]", and the number inside is the inode.
        if (t.compare(0, 8, "socket:[") == 0)
            out.push_back(strtoul(t.c_str() + 8, nullptr, 10));
    }
    return out;
}

std::vector<UnixSocket> unixSockets(pid_t pid)
{
    std::vector<UnixSocket> out;
    std::istringstream in(procNet(pid, "unix"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string num, refs, proto, flags, type, st;
        UnixSocket s;
        if (!(f >> num >> refs >> proto >> flags >> type >> st >> s.inode))
            continue;
        // The path column is absent for an unnamed socket, so the path stays empty.
        f >> s.path;  // none for an unnamed socket
        constexpr unsigned long kAcceptConn = 0x10000;
        s.listening = strtoul(flags.c_str(), nullptr, 16) & kAcceptConn;
        out.push_back(s);
    }
    return out;
}

std::vector<InetSocket> tcpSockets(pid_t pid) { return inetSockets(pid, "tcp"); }
std::vector<InetSocket> udpSockets(pid_t pid) { return inetSockets(pid, "udp"); }

// The unix table is not filtered by owner, so a listener of any process in the namespace matches;
// 0 when none does.
unsigned long unixListener(const std::string& path, pid_t pid)
{
    for (const UnixSocket& s : unixSockets(pid)) {
        if (s.listening && s.path == path)
            return s.inode;
    }
    return 0;
}

int unixSocketsAt(const std::string& path, pid_t pid)
{
    std::vector<UnixSocket> all = unixSockets(pid);
    // Counts every row with that path, listening or not, of any process.
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const UnixSocket& s) { return s.path == path; }));
}

bool connectedTo(uint16_t port, pid_t pid)
{
    for (const InetSocket& s : tcpSockets(pid)) {
        // A pid of 0 reads the caller's tables and accepts any established connection to the port
        // there.
        if (s.state == TCP_ESTABLISHED && s.remotePort == port && (pid == 0 || owns(pid, s.inode)))
            return true;
    }
    return false;
}

bool tcpListening(pid_t pid, uint16_t port)
{
    for (const InetSocket& s : tcpSockets(pid)) {
        if (s.state == TCP_LISTEN && s.localPort == port && owns(pid, s.inode))
            return true;
    }
    return false;
}

bool udpBound(pid_t pid, uint16_t port)
{
    for (const InetSocket& s : udpSockets(pid)) {
        if (s.localPort == port && owns(pid, s.inode))
            return true;
    }
    return false;
}

// Sums the receive memory of the sockets for this protocol that the process owns; -1 when it owns
// none.
long netlinkQueued(pid_t pid, int protocol)
{
    long queued = -1;
    std::istringstream in(procNet(pid, "netlink"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
        std::istringstream f(line);
        std::string sk, groups;
        int eth = -1;
        unsigned long port = 0, wmem = 0, dump = 0, locks = 0, drops = 0, inode = 0;
        long rmem = 0;
        if (!(f >> sk >> eth >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode))
            continue;
        if (eth == protocol && owns(pid, inode))
            queued = std::max(queued, 0L) + rmem;
    }
    return queued;
}

bool lockedBy(const std::string& path, pid_t pid)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    char file[64];
    // /proc/locks names a file as major:minor:inode with the device numbers in hex, e.g. device
    // 0:42 and inode 5678 give "00:2a:5678".
    snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long>(st.st_ino));
    std::istringstream in(readFile("/proc/locks"));
    std::string line;
    while (std::getline(in, line)) {
        // "1: POSIX  ADVISORY  WRITE 1234 00:2a:5678 0 EOF"; waiters have "->".
        std::istringstream f(line);
        std::string id, kind, mode, access, holder, where;
        if (!(f >> id >> kind) || kind == "->")
            continue;
        // The holder is compared as a decimal string, and both holder and file must match on the
        // same line.
        if (f >> mode >> access >> holder >> where && holder == std::to_string(pid) && where == file)
            return true;
    }
    return false;
}

bool holdsOpen(pid_t pid, const std::string& path)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (const std::string& fd : entries(dir)) {
        std::string t = linkTarget(dir + fd);
        // A file unlinked while open keeps its descriptor link, with " (deleted)" appended.
        if (t == path || t == path + " (deleted)")
            return true;
    }
    return false;
}

bool hasThread(pid_t pid, const std::string& name)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    for (const std::string& task : entries(dir)) {
        // comm ends in a newline, and the kernel shortens long thread names, so a name longer than
        // it keeps never matches.
        if (readFile(dir + task + "/comm") == name + "\n")
            return true;
    }
    return false;
}

// Names of every thread but the caller, one per line in directory order; PushdChild compares this
// before and after the daemon's run.
std::string otherThreads()
{
    std::string names;
    const std::string self = std::to_string(gettid());
    for (const std::string& task : entries("/proc/self/task/"))
        if (task != self)
            names += readFile("/proc/self/task/" + task + "/comm");
    return names;
}

OpenWatch::OpenWatch(const std::string& path)
{
    // Non-blocking, so opens() returns at once when nothing is pending; on any failure fd_ stays
    // -1 and only the stored count is returned.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

OpenWatch::~OpenWatch()
{
    if (fd_ >= 0)
        close(fd_);
}

int OpenWatch::opens()
{
    // Aligned so the event records can be read in place through the struct pointer.
    alignas(struct inotify_event) char buf[4096];
    // Reads until no events remain, adding to a total kept across calls.
    for (ssize_t n; fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0;) {
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const struct inotify_event* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
            opens_ += (ev->mask & IN_OPEN) != 0;
            // Each record is the header plus ev->len name bytes; for a watched file len is 0.
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
    }
    return opens_;
}
