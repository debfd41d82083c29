/*
 * Runs programs and shell commands for tests and handles files. runProgram builds the child's
 * environment from the current one plus overrides, forks, execs argv[0], drains standard output
 * and error through two pipes until both close or the deadline passes, then reaps the child and
 * folds its status into one number. The other helpers read, write and list files, run shell
 * commands and read the build and source folders from the environment.
 */
#include "run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutSec)
{
    RunResult r;
    int outp[2], errp[2];
    // On failure the result keeps status -1 and empty output.
    if (pipe(outp) != 0 || pipe(errp) != 0)
        return r;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        envs.emplace_back(*e);
    // Each override first drops every entry for its name; "PATH=/bin" then adds the new value,
    // while "HOME=" with nothing after the equals sign only removes HOME.
    for (const std::string& kv : env) {
        std::string name = kv.substr(0, kv.find('='));
        // Comparing with the trailing '=' keeps "FOO=" from removing "FOOBAR=...".
        envs.erase(std::remove_if(envs.begin(), envs.end(),
                                  [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0; }),
                   envs.end());
        if (kv.size() > name.size() + 1)
            envs.push_back(kv);
    }
    // execve needs null-terminated arrays of char pointers; these point into argv and envs, which
    // live until the function returns.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    // The child closes all four pipe ends after the dup2 calls, so the parent sees end of file
    // once the child and anything it started close standard output and error.
    if (pid == 0) {
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        close(outp[0]);
        close(errp[0]);
        close(outp[1]);
        close(errp[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        // An ignored SIGCHLD would survive the exec and change how the program's own waits behave.
        signal(SIGCHLD, SIG_DFL);
        execve(cargv[0], cargv.data(), cenv.data());
        // 127 when execve fails, the same code a shell gives for a command it cannot run.
        _exit(127);
    }
    // Without closing the write ends here, the reads below would never see end of file.
    close(outp[1]);
    close(errp[1]);
    struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    time_t deadline = time(nullptr) + timeoutSec;
    int open_ = 2;
    while (open_ > 0) {
        // The time left is recomputed in whole seconds on each pass, so the poll wait shrinks
        // towards the deadline.
        int left = static_cast<int>(deadline - time(nullptr));
        if (left <= 0) {
            // The killed child is still reaped below, giving status 128 + 9 = 137.
            kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupted poll goes back to the deadline check.
        if (poll(fds, 2, left * 1000) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // End of file or a read error closes that pipe; the loop ends when both are closed.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Exit code as is, or 128 plus the signal: killed by SIGTERM gives 143.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text, int mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // chmod after writing sets the exact mode, which the umask would otherwise narrow at creation.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

static void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out)
{
    DIR* d = opendir((root + "/" + rel).c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat does not follow links: a link to a folder is listed as an entry, not walked.
        if (lstat((root + "/" + r).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            walk(root, r, out);
        else
            out.push_back(r);
    }
    closedir(d);
}

std::vector<std::string> listFiles(const std::string& dir)
{
    std::vector<std::string> out;
    walk(dir, "", out);
    // readdir order depends on the file system; sorting makes results comparable.
    std::sort(out.begin(), out.end());
    return out;
}

int sh(const std::string& cmd)
{
    int st = system(cmd.c_str());
    // A command ended by a signal gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string shOut(const std::string& cmd)
{
    std::string out;
    // A command that could not be started gives the same empty string as one with no output.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string buildDir()
{
    const char* d = getenv("QDXR_BUILD_DIR");
    // An unset variable gives an empty path.
    return d ? d : "";
}

std::string sourceDir()
{
    const char* d = getenv("QDXR_SOURCE_DIR");
    return d ? d : "";
}
