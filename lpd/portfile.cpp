#include "portfile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbglog.h"
#include "leftover.h"
#include "safefile.h"

void* dns_svc = nullptr;

namespace {

// Readers test the lock without writing: nobody else can take it.
constexpr mode_t kPortFileMode = 0644;

// The files this process published, removed again by bonjour_unregister.
// A fixed table: it is also emptied from a signal handler.
struct Published {
    const char* path;
    int fd;
};
Published g_published[4] = {{nullptr, -1}, {nullptr, -1}, {nullptr, -1}, {nullptr, -1}};

}  // namespace

int bonjour_register(void*, const char* path, const char*, uint16_t portNet)
{
    Fd f = safeOpen(path, O_RDWR, SafeCreate::Yes, kPortFileMode);
    if (!f.ok() && (errno == ELOOP || errno == EPERM)) {
        DBG("port file %s not used: %s\n", path, safeOpenWhy(errno));
        return PORTFILE_REFUSED;
    }
    if (!f.ok()) {
        DBG("cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (lockf(f.get(), F_TLOCK, 0) != 0) {
        DBG("%s is locked by another process\n", path);
        return -1;
    }
    // Locked first, so that a reader never sees a half-written number as
    // valid. Not truncated: readers stop at the newline.
    char text[16];
    int len = snprintf(text, sizeof text, "%d\n", ntohs(portNet));
    if (pwrite(f.get(), text, static_cast<size_t>(len), 0) != len) {
        DBG("cannot write %s: %s\n", path, strerror(errno));
        return -1;
    }
    // Kept open: the lock is the announcement.
    for (Published& p : g_published) {
        if (p.fd < 0) {
            p.path = path;
            p.fd = f.release();
            break;
        }
    }
    return 0;
}

int bonjour_resolve(const char* path, const char*, uint16_t* portNet)
{
    // Another user's file announces nothing this user may attach to.
    Fd f = safeOpen(path, O_RDONLY, SafeCreate::No, 0);
    if (!f.ok()) {
        if (errno == ELOOP || errno == EPERM)
            DBG("port file %s not used: %s\n", path, safeOpenWhy(errno));
        return -1;
    }
    char text[17] = {};
    ssize_t n = -1;
    if (lockHeldByOther(f.get()))
        n = pread(f.get(), text, 16, 0);
    f.reset();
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

int bonjour_unregister(void*)
{
    // Async-signal-safe calls only. The name goes only while it is still
    // the file this process holds.
    for (Published& p : g_published) {
        if (p.fd < 0)
            continue;
        struct stat held, named;
        if (fstat(p.fd, &held) == 0 && lstat(p.path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            unlink(p.path);
        close(p.fd);
        p.fd = -1;
    }
    return 0;
}
