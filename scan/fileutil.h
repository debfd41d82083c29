// Creating output files without ever overwriting or appending to one that
// is already there.
#pragma once

#include <cstddef>

// Creates `path` exclusively, open for reading and writing (libtiff reads
// back what it wrote), mode 0644 before umask. When
// the name is taken, tries the same name with "-2", "-3", ... inserted before
// the extension of the last component, and writes the name used back into
// `path` (at most size-1 bytes). Returns the open descriptor, or -1.
int qdxrCreateExclusive(char* path, size_t size);

// Renames without replacing an existing target; 0 or -1 (errno set).
int qdxrRenameNoReplace(const char* from, const char* to);

// Renames `from` to `path` without replacing anything: when the name is
// taken, the same "-2", "-3", ... names as above; the name used is written
// back into `path`. 0 or -1 (errno set).
int qdxrRenameToFreeName(const char* from, char* path, size_t size);

// Creates a hidden file beside `dst` (".<name>.XXXXXX" in its folder) for
// writing it until it is whole; the name goes into `tmp`. The descriptor,
// or -1.
int qdxrCreateTempBeside(const char* dst, char* tmp, size_t size);
