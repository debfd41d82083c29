/*
 * Answers who owns a shared file and whether anyone holds it. inspectSharedFile looks at the name
 * with lstat and asks another user's socket by connecting. For a regular file it probes the lock
 * with F_GETLK and finds the holder's user through /proc. reportBlockingFile turns that answer
 * into one message on standard error and the debug log, and picks the exit status.
 */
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
#include "fd.h"

namespace {

// A successful connect means a listener is there; a failed socket() counts as nobody.
bool socketAccepts(const char* path)
{
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.ok())
        return false;
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    return connect(s.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

std::string userName(uid_t uid)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    // When the lookup fails, for example uid 1001 with no passwd entry, the result is "1001".
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

bool lockHeldByOther(int fd, pid_t* holder)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_GETLK reports only a lock that would block this one, so locks of this process never count;
    // a failed fcntl counts as not held.
    bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    if (holder)
        *holder = held ? fl.l_pid : 0;
    return held;
}

SharedFileInfo inspectSharedFile(const char* path)
{
    SharedFileInfo info;
    struct stat st;
    // A missing name returns the defaults: exists false, known true, held false.
    if (lstat(path, &st) != 0)
        return info;
    info.exists = true;
    info.link = S_ISLNK(st.st_mode);
    info.uid = st.st_uid;
    info.user = userName(st.st_uid);
    if (S_ISSOCK(st.st_mode)) {
        // Asked by connecting: this user's own program would take the
        // connection for a request, so only another user's socket is asked.
        if (st.st_uid == geteuid())
            info.known = false;
        else
            info.held = socketAccepts(path);
        return info;
    }
    // Other kinds, such as a directory or FIFO, return with held false and known true.
    if (!S_ISREG(st.st_mode))
        return info;
    // Read-only and non-blocking: testing a lock needs no write access, and
    // a FIFO swapped in at the name must not hang us.
    Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.ok()) {
        info.known = false;
        return info;
    }
    info.held = lockHeldByOther(fd.get(), &info.holder);
    if (info.holder > 0) {
        char proc[32];
        snprintf(proc, sizeof proc, "/proc/%d", static_cast<int>(info.holder));
        struct stat ps;
        // The owner of /proc/<pid> is taken as the holder's user.
        if (stat(proc, &ps) == 0) {
            info.holderUid = ps.st_uid;
            info.holderUser = userName(ps.st_uid);
        } else {
            info.holder = 0;  // a process of another pid namespace, or gone
        }
    }
    return info;
}

std::string leftoverFix(const char* path)
{
    return std::string("the next boot removes it, or the administrator: sudo rm ") + path;
}

int reportBlockingFile(const char* prog, const char* kind, const char* path)
{
    SharedFileInfo f = inspectSharedFile(path);
    // When no holder user was found, the file's owner is named instead.
    if (f.held && !f.link) {
        std::string who = f.holderUser.empty() ? f.user : f.holderUser;
        fprintf(stderr, "%s: another user's program is running: user %s holds %s %s\n", prog, who.c_str(), kind,
                path);
        DBG("%s: another user's program is running: user %s holds %s %s\n", prog, who.c_str(), kind, path);
        return QDXR_EXIT_ALREADY_RUNNING;
    }
    // Reached when nobody holds the file or the name is a link; this path always returns
    // QDXR_EXIT_BLOCKED.
    const char* what = f.link ? "it is a symbolic link" : "it belongs to another user";
    const char* nobody = f.known ? "nobody holds it" : "it cannot be opened to see whether anyone holds it";
    fprintf(stderr, "%s: %s %s not used: %s (%s) and %s; %s\n", prog, kind, path, what, f.user.c_str(), nobody,
            leftoverFix(path).c_str());
    DBG("%s: %s %s not used: %s (%s)\n", prog, kind, path, what, f.user.c_str());
    return QDXR_EXIT_BLOCKED;
}
