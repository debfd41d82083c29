// Files in /var/tmp that programs of this suite share: whose file is it,
// does anyone hold it, and which process of which user. Lock, port and
// socket files of another user may be a program of that user still
// running, or one that crashed and left them; in the sticky /var/tmp this
// user may neither use nor remove them.
#pragma once

#include <string>
#include <sys/types.h>

struct SharedFileInfo {
    bool exists = false;
    bool link = false;      // the name is a symbolic link
    uid_t uid = 0;          // owner of the name itself
    std::string user;       // the owner's login name, else the number
    bool known = true;      // false: the file could not be opened, or it is
                            // a socket of this user, which is not asked
    bool held = false;      // a lock on the file is held, or the socket accepts
    pid_t holder = 0;       // the process holding the lock, when one does
    uid_t holderUid = 0;    // and its user
    std::string holderUser;
};

// What lies at `path`, without following a link.
SharedFileInfo inspectSharedFile(const char* path);

// True when another process holds a lock on the open file; its process id
// goes to *holder (may be null).
bool lockHeldByOther(int fd, pid_t* holder = nullptr);

// A user's login name, else the number.
std::string userName(uid_t uid);

// What clears a file of another user that nobody holds.
std::string leftoverFix(const char* path);

// Prints on standard error the one line that says why `prog` cannot use
// `path` (a `kind` such as "lock file") and what clears it, and returns the
// exit status: QDXR_EXIT_ALREADY_RUNNING when another user's running
// program holds it, QDXR_EXIT_BLOCKED otherwise.
int reportBlockingFile(const char* prog, const char* kind, const char* path);
