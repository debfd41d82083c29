// Lock, port and socket files in /var/tmp that belong to another user: a
// program of that user still running, or one that crashed and left them.
// In the sticky /var/tmp this user may neither use nor remove them.
#pragma once

#include <string>
#include <sys/types.h>

struct SharedFileInfo {
    bool exists = false;
    bool link = false;   // the name is a symbolic link
    uid_t uid = 0;       // owner of the name itself
    std::string user;    // the owner's login name, else the number
    bool held = false;   // a lock on the file is held, or the socket accepts
};

// What lies at `path`, without following a link.
SharedFileInfo inspectSharedFile(const char* path);

// Prints on standard error the one line that says why `prog` cannot use
// `path` (a `kind` such as "lock file") and what clears it, and returns the
// exit status: QDXR_EXIT_ALREADY_RUNNING when another user's running
// program holds it, QDXR_EXIT_BLOCKED otherwise.
int reportBlockingFile(const char* prog, const char* kind, const char* path);
