// Lock, port and log files in shared directories (/tmp, /var/tmp), where
// other local users may have planted a link or a file of their own first.
#pragma once

#include <sys/types.h>

#include "sysio.h"

enum class SafeCreate { No, Yes };

enum class SafeStatus {
    Ok,
    Missing,     // no such file, and not asked to create it
    Link,        // the name is a symbolic link
    NotOwned,    // owned by another user (not root), or not a plain file,
                 // or with more than one name
    Failed,      // any other error; errno-style code in `err`
};

struct SafeFile {
    Fd fd;  // open with O_CLOEXEC; closed with this record
    bool created = false;
    SafeStatus status = SafeStatus::Failed;
    int err = 0;
};

// Opens `path` with `accessFlags` (O_RDONLY, O_RDWR, O_WRONLY, optionally
// O_APPEND) without following a symbolic link. An existing file is used
// only when it is a plain file with one name, owned by this user or root;
// it is never truncated and its mode is left alone. A missing file is
// created exclusively when asked, with exactly `mode`.
SafeFile safeOpen(const char* path, int accessFlags, SafeCreate create, mode_t mode);

// True when `f` was refused because the name is another user's (or a
// link, or a file this user may not open): never ours to use or remove.
bool safeOpenForeign(const SafeFile& f);

// One line's worth of why `f` was not opened ("it is a symbolic link",
// or the system's error text).
const char* safeOpenWhy(const SafeFile& f);
