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

SafeFile failed(SafeStatus status, int err)
{
    SafeFile f;
    f.status = status;
    f.err = err;
    return f;
}

bool trusted(const struct stat& st)
{
    uid_t me = geteuid();
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == me || st.st_uid == 0);
}

}  // namespace

SafeFile safeOpen(const char* path, int accessFlags, SafeCreate create, mode_t mode)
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
            if (e == ELOOP)
                return failed(SafeStatus::Link, e);
            if (e == ENOENT)
                return failed(SafeStatus::Missing, e);
            // A FIFO without a reader, a device that refuses: not ours to use.
            if (e == ENXIO || e == EWOULDBLOCK)
                return failed(SafeStatus::NotOwned, e);
            return failed(SafeStatus::Failed, e);
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int e = errno;
            close(fd);
            return failed(SafeStatus::Failed, e);
        }
        if (!trusted(st)) {
            close(fd);
            return failed(SafeStatus::NotOwned, EPERM);
        }
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        // The umask must not narrow a mode the caller chose for its own file.
        if (created && fchmod(fd, mode) != 0) {
            int e = errno;
            close(fd);
            unlink(path);
            return failed(SafeStatus::Failed, e);
        }
        SafeFile f;
        f.fd.reset(fd);
        f.created = created;
        f.status = SafeStatus::Ok;
        return f;
    }
    return failed(SafeStatus::Failed, EAGAIN);
}

bool safeOpenForeign(const SafeFile& f)
{
    return f.status == SafeStatus::Link || f.status == SafeStatus::NotOwned ||
           (f.status == SafeStatus::Failed && (f.err == EACCES || f.err == EPERM));
}

const char* safeOpenWhy(const SafeFile& f)
{
    switch (f.status) {
    case SafeStatus::Ok:
        return "it is fine";
    case SafeStatus::Missing:
        return "it does not exist";
    case SafeStatus::Link:
        return "it is a symbolic link";
    case SafeStatus::NotOwned:
        return "it belongs to another user or is no plain file";
    case SafeStatus::Failed:
        break;
    }
    return strerror(f.err);
}
