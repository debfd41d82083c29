// What the doctor reads of the kernel's tables: which process has which TCP
// connection (/proc/net/tcp and /proc/PID/fd).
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
#include <unistd.h>

#include "doctor_internal.h"
#include "fd.h"

namespace doctor {

namespace {

// The state code that the kernel's TCP table gives an established connection.
constexpr int kTcpEstablished = 1;

// Calls fn(line) for every line of a /proc file.
template <typename Fn>
void eachLine(const char* path, Fn fn)
{
    // Opened close-on-exec; a file that cannot be opened calls fn for no line. A line longer than
    // the buffer reaches fn in pieces.
    FILE* f = fopen(path, "re");
    if (!f)
        return;
    char line[1024];
    while (fgets(line, sizeof line, f))
        fn(line);
    fclose(f);
}

}  // namespace

bool connectedToLoopbackPort(pid_t pid, uint16_t port)
{
    std::set<unsigned long> inodes;
    eachLine("/proc/net/tcp", [&](const char* line) {
        TcpEntry e;
        if (parseTcpLine(line, &e) && e.state == kTcpEstablished && e.remoteAddr == htonl(INADDR_LOOPBACK) &&
            e.remotePort == port)
            inodes.insert(e.inode);
    });
    // When no such connection exists, the process's descriptors are not read at all.
    if (inodes.empty())
        return false;
    char dirPath[64];
    snprintf(dirPath, sizeof dirPath, "/proc/%d/fd", static_cast<int>(pid));
    DIR* d = opendir(dirPath);
    // A directory that cannot be opened, such as that of an ended process, also gives false.
    if (!d)
        return false;
    bool found = false;
    while (struct dirent* de = readdir(d)) {
        char link[320], target[64];
        snprintf(link, sizeof link, "%s/%s", dirPath, de->d_name);
        // One byte is kept free because readlink does not end the text with a null. Entries that
        // are no links, such as "." and "..", fail here and are skipped.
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
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO.
    Fd f(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!f.ok())
        return 0;
    char text[17] = {};
    ssize_t n = read(f.get(), text, sizeof text - 1);
    if (n <= 0)
        return 0;
    char* end;
    long v = strtol(text, &end, 10);
    // "40000\n" gives 40000; "12x", "0", "70000" or an empty file give 0.
    if (end == text || (*end != '\n' && *end != '\0') || v <= 0 || v > 65535)
        return 0;
    return static_cast<uint16_t>(v);
}

}  // namespace doctor
