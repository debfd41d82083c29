#include "fileutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

int qdxrCreateExclusive(char* path, size_t size)
{
    if (!path || size == 0)
        return -1;
    std::string orig(path);
    size_t slash = orig.rfind('/');
    size_t dot = orig.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        dot = orig.size();
    for (int n = 1; n < 10000; ++n) {
        std::string cand = orig;
        if (n > 1)
            cand = orig.substr(0, dot) + "-" + std::to_string(n) + orig.substr(dot);
        if (cand.size() >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(cand.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            memcpy(path, cand.c_str(), cand.size() + 1);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

int qdxrRenameNoReplace(const char* from, const char* to)
{
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    // Filesystems without renameat2: a hard link fails on an existing target.
    if (link(from, to) != 0)
        return -1;
    unlink(from);
    return 0;
}
