// What the doctor reads of the kernel's tables: who holds a lock on a file
// (/proc/locks), who listens on a Unix-domain socket (/proc/net/unix), and
// which process has which TCP connection (/proc/net/tcp and /proc/PID/fd).
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "doctor_internal.h"
#include "fd.h"

namespace doctor {

namespace {

constexpr int kTcpEstablished = 1;
constexpr unsigned long kUnixListening = 0x00010000;  // __SO_ACCEPTCON

// Calls fn(line) for every line of a /proc file.
template <typename Fn>
void eachLine(const char* path, Fn fn)
{
    FILE* f = fopen(path, "re");
    if (!f)
        return;
    char line[1024];
    while (fgets(line, sizeof line, f))
        fn(line);
    fclose(f);
}

}  // namespace

SharedFile sharedFileState(const char* path)
{
    SharedFile f;
    struct stat st;
    if (lstat(path, &st) != 0)
        return f;
    f.exists = true;
    f.owner = st.st_uid;
    eachLine("/proc/locks", [&](const char* line) {
        LockEntry e;
        if (f.holder == 0 && parseLockLine(line, &e) && e.posix && e.pid > 0 && e.major == major(st.st_dev) &&
            e.minor == minor(st.st_dev) && e.inode == st.st_ino)
            f.holder = e.pid;
    });
    if (f.holder > 0) {
        char proc[32];
        snprintf(proc, sizeof proc, "/proc/%d", static_cast<int>(f.holder));
        struct stat ps;
        if (stat(proc, &ps) == 0)
            f.holderUid = ps.st_uid;
        else
            f.holder = 0;  // ended meanwhile
    }
    return f;
}

bool unixSocketListening(const char* path)
{
    bool found = false;
    eachLine("/proc/net/unix", [&](const char* line) {
        // "0000000000000000: 00000002 00000000 00010000 0001 01 12345 /path"
        unsigned long flags;
        char name[512];
        if (sscanf(line, "%*[^:]: %*x %*x %lx %*x %*x %*u %511s", &flags, name) == 2 &&
            (flags & kUnixListening) && strcmp(name, path) == 0)
            found = true;
    });
    return found;
}

bool connectedToLoopbackPort(pid_t pid, uint16_t port)
{
    std::set<unsigned long> inodes;
    eachLine("/proc/net/tcp", [&](const char* line) {
        TcpEntry e;
        if (parseTcpLine(line, &e) && e.state == kTcpEstablished && e.remoteAddr == htonl(INADDR_LOOPBACK) &&
            e.remotePort == port)
            inodes.insert(e.inode);
    });
    if (inodes.empty())
        return false;
    char dirPath[64];
    snprintf(dirPath, sizeof dirPath, "/proc/%d/fd", static_cast<int>(pid));
    DIR* d = opendir(dirPath);
    if (!d)
        return false;
    bool found = false;
    while (struct dirent* de = readdir(d)) {
        char link[320], target[64];
        snprintf(link, sizeof link, "%s/%s", dirPath, de->d_name);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long ino;
        if (sscanf(target, "socket:[%lu]", &ino) == 1 && inodes.count(ino)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

uint16_t readPortFile(const char* path)
{
    Fd f(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!f.ok())
        return 0;
    char text[17] = {};
    ssize_t n = read(f.get(), text, sizeof text - 1);
    if (n <= 0)
        return 0;
    char* end;
    long v = strtol(text, &end, 10);
    if (end == text || (*end != '\n' && *end != '\0') || v <= 0 || v > 65535)
        return 0;
    return static_cast<uint16_t>(v);
}

}  // namespace doctor
