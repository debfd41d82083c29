#include "portfile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbglog.h"

void* dns_svc = nullptr;

int bonjour_register(void*, const char* path, const char*, uint16_t portNet)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        DBG("cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    // Readers of every user test the lock.
    fchmod(fd, 0666);
    if (lockf(fd, F_TLOCK, 0) != 0) {
        DBG("%s is locked by another process\n", path);
        close(fd);
        return -1;
    }
    // Locked first, so that a reader never sees a half-written number as
    // valid; truncated, so that no older tail follows the newline.
    char text[16];
    int len = snprintf(text, sizeof text, "%d\n", ntohs(portNet));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) {
        DBG("cannot write %s: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    // Kept open: the lock is the announcement.
    return 0;
}

int bonjour_resolve(const char* path, const char*, uint16_t* portNet)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (lockf(fd, F_TLOCK, 0) == 0) {
        // Nobody publishes; closing releases the probe's lock.
        close(fd);
        return -1;
    }
    char text[17] = {};
    ssize_t n = pread(fd, text, 16, 0);
    close(fd);
    if (n <= 0)
        return -1;
    long port = 0;
    int digits = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && digits < 6; ++i, ++digits)
        port = port * 10 + (text[i] - '0');
    // Written but not yet filled in, or not a port at all.
    if (digits == 0 || port < 1 || port > 65535)
        return -1;
    *portNet = htons(static_cast<uint16_t>(port));
    return 0;
}

int bonjour_unregister(void*) { return 0; }
