// States of processes, sockets and files as anyone on the machine can see
// them (in /proc, or through inotify): what tests wait on, instead of a
// program's log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Polls `state` every 20 ms until it holds, at most `timeoutMs`.
bool waitUntil(const std::function<bool()>& state, int timeoutMs = 15000);

// The inodes of the sockets `pid` holds open.
std::vector<unsigned long> socketInodes(pid_t pid);

// Tables of the network namespace `pid` lives in (0: this process's).
struct UnixSocket {
    unsigned long inode = 0;
    bool listening = false;
    std::string path;
};
std::vector<UnixSocket> unixSockets(pid_t pid = 0);

struct InetSocket {
    uint32_t localAddr = 0, remoteAddr = 0;  // network byte order
    uint16_t localPort = 0, remotePort = 0;
    int state = 0;  // TCP_ESTABLISHED, TCP_LISTEN, ... (netinet/tcp.h)
    unsigned long rxQueue = 0;
    unsigned long inode = 0;  // 0 for a connection no process holds
};
std::vector<InetSocket> tcpSockets(pid_t pid = 0);
std::vector<InetSocket> udpSockets(pid_t pid = 0);

// The inode of the socket listening at `path`, 0 when none does. Looks at
// the table only: connecting would be a request the program must serve.
unsigned long unixListener(const std::string& path, pid_t pid = 0);
// How many sockets are bound at `path`: the listener and the connections
// it accepted or has yet to accept, until they are closed.
int unixSocketsAt(const std::string& path, pid_t pid = 0);
// An established TCP connection to `port` whose local end `pid` holds (0:
// anyone's, in this process's network namespace).
bool connectedTo(uint16_t port, pid_t pid = 0);
// A socket of `pid` listens on TCP `port` / is bound to UDP `port`.
bool tcpListening(pid_t pid, uint16_t port);
bool udpBound(pid_t pid, uint16_t port);

// Bytes waiting to be read on the netlink sockets of `pid` for `protocol`
// (NETLINK_KOBJECT_UEVENT, ...); -1 when it has none.
long netlinkQueued(pid_t pid, int protocol);

// `pid` holds a lock on `path` (/proc/locks).
bool lockedBy(const std::string& path, pid_t pid);
// `pid` has `path` open (also once the name was removed).
bool holdsOpen(pid_t pid, const std::string& path);
// One of the threads of `pid` is called `name`.
bool hasThread(pid_t pid, const std::string& name);
// Names of this process's threads but the calling one, a line each: taken
// before and after a piece of code, they show a thread it left running.
std::string otherThreads();

// Counts the opens of a file by anyone, this process too, from then on.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool ok() const { return fd_ >= 0; }
    int opens();

private:
    int fd_ = -1;
    int opens_ = 0;
};
