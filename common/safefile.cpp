#include "safefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kBaseFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
// A name that keeps appearing and vanishing between the two opens.
constexpr int kRaceTries = 8;

Fd failed(int err)
{
    errno = err;
    return Fd();
}

bool trusted(const struct stat& st)
{
    uid_t me = geteuid();
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == me || st.st_uid == 0);
}

}  // namespace

Fd safeOpen(const char* path, int accessFlags, SafeCreate create, mode_t mode, bool* createdOut)
{
    for (int i = 0; i < kRaceTries; ++i) {
        // O_NONBLOCK: a FIFO planted at the name must not hang the open.
        int fd = open(path, accessFlags | kBaseFlags | O_NONBLOCK);
        bool created = false;
        if (fd < 0 && errno == ENOENT && create == SafeCreate::Yes) {
            fd = open(path, accessFlags | kBaseFlags | O_CREAT | O_EXCL, mode);
            if (fd < 0 && errno == EEXIST)
                continue;
            created = fd >= 0;
        }
        if (fd < 0) {
            int e = errno;
            // A FIFO without a reader, a device that refuses: not ours to use.
            return failed(e == ENXIO || e == EWOULDBLOCK ? EPERM : e);
        }
        Fd held(fd);
        struct stat st;
        if (fstat(fd, &st) != 0)
            return failed(errno);
        if (!trusted(st))
            return failed(EPERM);
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        // The umask must not narrow a mode the caller chose for its own file.
        if (created && fchmod(fd, mode) != 0) {
            int e = errno;
            held.reset();
            unlink(path);
            return failed(e);
        }
        if (createdOut)
            *createdOut = created;
        return held;
    }
    return failed(EAGAIN);
}

bool safeOpenForeign(int err) { return err == ELOOP || err == EPERM || err == EACCES; }

const char* safeOpenWhy(int err)
{
    switch (err) {
    case ENOENT:
        return "it does not exist";
    case ELOOP:
        return "it is a symbolic link";
    case EPERM:
        return "it belongs to another user or is no plain file";
    default:
        return strerror(err);
    }
}
