// Helpers for tests that run the suite's programs as child processes.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with the arguments; `env` entries "NAME=value" are
// added to (or replace in) the current environment, "NAME=" entries with no
// value remove NAME. Kills the child after timeoutSec.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     int timeoutSec = 60);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, int mode = 0644);
// All regular files under dir (relative names, sorted), recursively.
std::vector<std::string> listFiles(const std::string& dir);
// Runs a shell command, returns its exit status.
int sh(const std::string& cmd);
// Output of a shell command.
std::string shOut(const std::string& cmd);
std::string buildDir();   // QDXR_BUILD_DIR
std::string sourceDir();  // QDXR_SOURCE_DIR
