// Copies for programs run as another user. The clone, and so the build
// tree, may lie in a directory only root may enter (root's home is 0700):
// what such a program runs, preloads or reads from the tree is copied to a
// folder that every user can read, under the sandbox's /tmp.
#pragma once

#include <string>

// The path of a copy of `path` (made once per test process; an executable
// stays executable). Empty when the copy fails.
std::string readableCopy(const std::string& path);

// Points the suppressions files named in ASAN_OPTIONS, LSAN_OPTIONS,
// UBSAN_OPTIONS and TSAN_OPTIONS at readable copies, for every child started
// afterwards: a sanitizer build's program that cannot read its suppressions
// file dies at start. A report folder (log_path) becomes standard error.
void useReadableSanitizerOptions();
