#include "fileutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Tries `path`, then the same name with "-2", "-3", ... before the extension
// of the last component, until `take` succeeds or fails otherwise than with
// EEXIST; the name taken is written back into `path`. take's result, or -1.
template <typename Take>
int firstFreeName(char* path, size_t size, Take take)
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
        int r = take(cand.c_str());
        if (r >= 0) {
            memcpy(path, cand.c_str(), cand.size() + 1);
            return r;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int qdxrCreateExclusive(char* path, size_t size)
{
    return firstFreeName(path, size,
                         [](const char* cand) { return open(cand, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644); });
}

int qdxrRenameToFreeName(const char* from, char* path, size_t size)
{
    return firstFreeName(path, size, [from](const char* cand) { return qdxrRenameNoReplace(from, cand); });
}

int qdxrCreateTempBeside(const char* dst, char* tmp, size_t size)
{
    std::string d(dst ? dst : "");
    size_t slash = d.rfind('/');
    std::string name = d.substr(0, slash + 1) + "." + d.substr(slash + 1) + ".XXXXXX";
    if (!dst || name.size() >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(tmp, name.c_str(), name.size() + 1);
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd >= 0) {
        // mkostemp makes 0600; the whole file is to look as if created 0644.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0644 & ~mask);
    }
    return fd;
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
