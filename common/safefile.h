// Lock, port and log files in shared directories (/tmp, /var/tmp), where
// other local users may have planted a link or a file of their own first.
#pragma once

#include <sys/types.h>

#include "fd.h"

enum class SafeCreate { No, Yes };

// Opens `path` with `accessFlags` (O_RDONLY, O_RDWR, O_WRONLY, optionally
// O_APPEND) and O_CLOEXEC without following a symbolic link. An existing
// file is used only when it is a plain file with one name, owned by this
// user or root; it is never truncated and its mode is left alone. A missing
// file is created exclusively when asked, with exactly `mode`; *created
// (when given) tells whether it was. Not ok() on failure, with errno:
// ENOENT missing (and not to be created), ELOOP a symbolic link, EPERM
// another user's file, no plain file or one with more than one name, else
// the system's error.
Fd safeOpen(const char* path, int accessFlags, SafeCreate create, mode_t mode, bool* created = nullptr);

// True when errno `err` of a failed safeOpen means the name is another
// user's (or a link, or a file this user may not open): never ours to use
// or remove.
bool safeOpenForeign(int err);

// One line's worth of why safeOpen failed with `err` ("it is a symbolic
// link", or the system's error text).
const char* safeOpenWhy(int err);
