#include "leftover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "dbglog.h"
#include "exitcodes.h"

namespace {

std::string userName(uid_t uid)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

bool lockHeld(const char* path)
{
    // Read-only and non-blocking: testing a lock needs no write access, and
    // a FIFO planted at the name must not hang us.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

bool socketAccepts(const char* path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    bool ok = connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace

SharedFileInfo inspectSharedFile(const char* path)
{
    SharedFileInfo info;
    struct stat st;
    if (lstat(path, &st) != 0)
        return info;
    info.exists = true;
    info.link = S_ISLNK(st.st_mode);
    info.uid = st.st_uid;
    info.user = userName(st.st_uid);
    if (S_ISREG(st.st_mode))
        info.held = lockHeld(path);
    else if (S_ISSOCK(st.st_mode))
        info.held = socketAccepts(path);
    return info;
}

int reportBlockingFile(const char* prog, const char* kind, const char* path)
{
    SharedFileInfo f = inspectSharedFile(path);
    if (f.held && !f.link) {
        fprintf(stderr, "%s: another user's program is running: user %s holds %s %s\n", prog, f.user.c_str(), kind,
                path);
        DBG("%s: another user's program is running: user %s holds %s %s\n", prog, f.user.c_str(), kind, path);
        return QDXR_EXIT_ALREADY_RUNNING;
    }
    const char* what = f.link ? "it is a symbolic link" : "it belongs to another user";
    fprintf(stderr,
            "%s: %s %s not used: %s (%s) and nobody holds it; the next boot removes it, or root: rm %s\n",
            prog, kind, path, what, f.user.c_str(), path);
    DBG("%s: %s %s not used: %s (%s)\n", prog, kind, path, what, f.user.c_str());
    return QDXR_EXIT_BLOCKED;
}
