/*
 * Closes what an Fd owns; reset keeps errno so a caller's failure code survives.
 */
#include "fd.h"

#include <cerrno>
#include <unistd.h>

void Fd::reset(int fd)
{
    if (fd_ >= 0 && fd_ != fd) {
        int e = errno;
        ::close(fd_);
        errno = e;
    }
    fd_ = fd;
}

bool Fd::close()
{
    int f = release();
    return f < 0 || ::close(f) == 0;
}
