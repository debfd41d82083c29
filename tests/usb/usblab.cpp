/*
 * Gives the test process a private /dev and /sys/devices, then plays USB devices, kernel events
 * and the daemon's peers against the code under test. setUp must succeed first, because the
 * descriptor files and sysfs id files written later live only in the tmpfs mounts it creates in
 * its own mount namespace. Device files go where libusb 0.1 scans for nodes, and uevents go out
 * over a netlink socket. Daemon runs the push daemon as a child and can wait until it watches a
 * path. HotplugRelay publishes a loopback port in a locked file, takes one client and exchanges
 * bytes with it.
 */
#include "usblab.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <linux/netlink.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "readable.h"
#include "run.h"
#include "states.h"

namespace usblab {

bool setUp(std::string* why)
{
    // Cached for the process: after the first call, later calls only report state and reason, so a
    // failed set-up is never retried.
    static int state = 0;  // 0 not tried, 1 ready, -1 failed
    static std::string reason;
    if (state == 0) {
        // Marked failed first; only the path that completes every step sets it to 1.
        state = -1;
        const char* sb = getenv("QDXR_SANDBOX");
        // Proceeds only when QDXR_SANDBOX is exactly "1". It then takes a new mount namespace and
        // makes every mount recursively private, so the mounts below do not propagate outside this
        // process's namespace.
        if (!sb || strcmp(sb, "1") != 0) {
            reason = "not inside qdxr-sandbox";
        } else if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            reason = std::string("own mount namespace: ") + strerror(errno);
        } else {
            // Everything below lives in this process's mount namespace only.
            int rc = sh("set -e; old=$(mktemp -d /tmp/olddev.XXXXXX); mount --bind /dev $old; "
                        "mount -t tmpfs -o mode=755 qdxr-dev /dev; "
                        "for n in null zero full random urandom tty ptmx; do "
                        "  [ -e $old/$n ] || continue; touch /dev/$n; mount --bind $old/$n /dev/$n; done; "
                        "mkdir -p /dev/pts /dev/shm /dev/bus/usb /dev/usb; mount --bind $old/pts /dev/pts; "
                        "mount -t tmpfs -o mode=1777 qdxr-shm /dev/shm; "
                        "ln -s /proc/self/fd /dev/fd; ln -s /proc/self/fd/0 /dev/stdin; "
                        "ln -s /proc/self/fd/1 /dev/stdout; ln -s /proc/self/fd/2 /dev/stderr; "
                        "umount -l $old; rmdir $old; "
                        "mount -t tmpfs -o mode=755 qdxr-sys /sys/devices");
            if (rc != 0)
                reason = "private /dev or /sys/devices could not be mounted";
            else
                state = 1;
        }
    }
    // why may be null. Once set-up has succeeded, the reason is empty.
    if (why)
        *why = reason;
    return state == 1;
}

void addDevice(const std::string& bus, const std::string& dev, const qdxrusbsim::Device& d)
{
    // Creates the bus directory on demand. The file gets mode 0664 and holds the raw descriptor
    // bytes.
    sh("mkdir -p /dev/bus/usb/" + bus);
    std::vector<uint8_t> b = qdxrusbsim::descriptorBytes(d);
    writeFile("/dev/bus/usb/" + bus + "/" + dev, std::string(b.begin(), b.end()), 0664);
}

void removeDevice(const std::string& bus, const std::string& dev) { unlink(("/dev/bus/usb/" + bus + "/" + dev).c_str()); }

// A shell glob, so it also removes kernel-driver FIFOs under /dev/usb and any /dev/usbscanner*
// nodes.
void clearDevices() { sh("rm -rf /dev/bus/usb/* /dev/usb/* /dev/usbscanner*"); }

// A negative id leaves its file out. Otherwise the id is written as four lower-case hex digits and
// a newline: 0x1a2b gives "1a2b\n".
void addSysEntry(const std::string& path, int vendor, int product)
{
    std::string dir = "/sys/devices/" + path;
    sh("mkdir -p '" + dir + "'");
    char text[16];
    if (vendor >= 0) {
        snprintf(text, sizeof text, "%04x\n", vendor);
        writeFile(dir + "/idVendor", text);
    }
    if (product >= 0) {
        snprintf(text, sizeof text, "%04x\n", product);
        writeFile(dir + "/idProduct", text);
    }
}

// Lays out the payload as "action@devpath" followed by NUL-terminated KEY=VALUE fields. For
// example, "add" and "/devices/x" give
// "add@/devices/x\0ACTION=add\0DEVPATH=/devices/x\0SUBSYSTEM=usb\0".
bool injectUevent(const std::string& action, const std::string& devpath)
{
    int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (s < 0)
        return false;
    std::string payload = action + "@" + devpath;
    payload.push_back('\0');
    payload += "ACTION=" + action;
    payload.push_back('\0');
    payload += "DEVPATH=" + devpath;
    payload.push_back('\0');
    payload += "SUBSYSTEM=usb";
    payload.push_back('\0');  // the kernel appends SEQNUM

    // NLMSG_HDRLEN zero bytes are reserved at the front and then filled as the header, whose
    // length covers the header plus the payload.
    std::string msg(NLMSG_HDRLEN, '\0');
    msg += payload;
    struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(&msg[0]);
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_type = 0x10;
    h->nlmsg_flags = NLM_F_REQUEST;  // anything else is dropped unread
    struct sockaddr_nl to;
    memset(&to, 0, sizeof to);
    to.nl_family = AF_NETLINK;
    // The destination is all zero except its family. The call returns true only when every byte is
    // sent, and the socket is closed either way.
    bool ok = sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(msg.size());
    close(s);
    return ok;
}

}  // namespace usblab

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace usblab {

// Kills and reaps the child if it is still running.
Daemon::~Daemon() { stop(); }

bool Daemon::start(const std::vector<std::string>& env, bool holdNetlink, const std::string& user)
{
    std::string bin = buildDir() + "/pushd/QuillmontDXRpushd";
    if (!user.empty()) {
        // The user may not be able to enter the build tree.
        bin = readableCopy(bin);
        useReadableSanitizerOptions();
        if (bin.empty())
            return false;
    }
    // The child's output goes to this temporary file: its fd is handed to redirectChild, and the
    // parent closes its own copy once the child is forked.
    int fd = log_.create("/tmp/qdxr-usbmon-log.XXXXXX");
    if (fd < 0)
        return false;
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        redirectChild(fd);
        if (holdNetlink) {
            // Survives the exec under the daemon's own process id.
            int nl = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
            struct sockaddr_nl sa;
            memset(&sa, 0, sizeof sa);
            sa.nl_family = AF_NETLINK;
            // Binding with the child's pid claims that netlink port id, which remains the daemon's
            // after exec because exec keeps the pid.
            sa.nl_pid = static_cast<uint32_t>(getpid());
            if (nl < 0 || bind(nl, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0)
                _exit(126);
        }
        if (!user.empty()) {
            const struct passwd* pw = getpwnam(user.c_str());
            // Groups are dropped and the gid is set before setuid, because changing them needs the
            // privilege that setuid gives up.
            if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
                _exit(125);
        }
        for (const std::string& kv : env)
            putenv(strdup(kv.c_str()));
        execl(bin.c_str(), "QuillmontDXRpushd", "daemon", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd);
    return true;
}

// SIGKILL and then reap; pid_ becomes -1 so that repeated calls and the destructor do nothing.
void Daemon::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

int Daemon::waitEnd(int timeoutMs)
{
    // Polls every 20 ms and returns the raw wait status once the child has ended. With timeoutMs
    // 100, it checks at 0, 20, … 100 ms (six polls) and then returns -1, leaving the child
    // running.
    for (int waited = 0; pid_ > 0; waited += 20) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        if (waited >= timeoutMs)
            break;
        usleep(20000);
    }
    return -1;
}

HotplugRelay::~HotplugRelay()
{
    dropClient();
    if (listen_ >= 0)
        close(listen_);
    // The lock file is removed only when this object opened it.
    if (lockFd_ >= 0) {
        close(lockFd_);
        unlink("/var/tmp/com.quillmont.dxr.lpdusbhotplug.lock");
    }
}

bool HotplugRelay::start()
{
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // The port stays 0 from the memset, so bind picks a free one and getsockname reads back which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Any failure returns false and leaves listen_ for the destructor to close.
    if (listen_ < 0 || bind(listen_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<struct sockaddr*>(&a), &len) != 0)
        return false;
    lockFd_ = open(portFile_, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // F_TLOCK fails at once if another process holds the lock, instead of waiting for it.
    if (lockFd_ < 0 || lockf(lockFd_, F_TLOCK, 0) != 0)
        return false;
    char text[16];
    // Written as decimal text at offset 0: port 40123 gives "40123\n", six bytes.
    int n = snprintf(text, sizeof text, "%d\n", ntohs(a.sin_port));
    return pwrite(lockFd_, text, static_cast<size_t>(n), 0) == n;
}

int HotplugRelay::accept(int timeoutMs)
{
    // Drops any earlier client. It then waits up to timeoutMs for a connection and up to timeoutMs
    // again for its first byte, returning that byte (0–255) or -1. The client stays open for send.
    dropClient();
    struct pollfd p = {listen_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return -1;
    client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0)
        return -1;
    struct pollfd c = {client_, POLLIN, 0};
    unsigned char b = 0;
    if (poll(&c, 1, timeoutMs) != 1 || recv(client_, &b, 1, 0) != 1)
        return -1;
    return b;
}

bool HotplugRelay::send(const std::string& bytes)
{
    // Succeeds only when there is a client and the whole buffer goes in one call. MSG_NOSIGNAL
    // avoids SIGPIPE if the client has closed.
    return client_ >= 0 && ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void HotplugRelay::dropClient()
{
    if (client_ >= 0)
        close(client_);
    client_ = -1;
}

namespace {

// Inotify watches of process `pid` on the inode `ino`.
int watchesOn(pid_t pid, ino_t ino)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* d = opendir(dir.c_str());
    // A process whose fdinfo cannot be opened counts as having no watches.
    if (!d)
        return 0;
    char want[40];
    // Spaces on both sides, so inode 0x1a does not match a line for 0x1a2.
    snprintf(want, sizeof want, " ino:%lx ", static_cast<unsigned long>(ino));
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string info = readFile(dir + "/" + e->d_name);
        // Each "inotify wd:" line is cut at its newline and counted once if it names the inode.
        for (size_t at = info.find("inotify wd:"); at != std::string::npos; at = info.find("inotify wd:", at + 1)) {
            size_t end = info.find('\n', at);
            if (info.substr(at, end - at).find(want) != std::string::npos)
                ++n;
        }
    }
    closedir(d);
    return n;
}

}  // namespace

bool watching(pid_t pid, const std::string& path)
{
    struct stat st;
    // False when the path cannot be stat'd. The watch is matched by inode number alone.
    return stat(path.c_str(), &st) == 0 && watchesOn(pid, st.st_ino) > 0;
}

bool Daemon::waitForWatch(const std::string& path, int timeoutMs) const
{
    // Repeats the watch check until it holds or timeoutMs runs out, as waitUntil decides.
    return waitUntil([&] { return watching(pid_, path); }, timeoutMs);
}

bool Daemon::holds(const std::string& path) const { return holdsOpen(pid_, path); }

bool Daemon::hasThread(const std::string& name) const { return ::hasThread(pid_, name); }

}  // namespace usblab
