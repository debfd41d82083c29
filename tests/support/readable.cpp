#include "readable.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "run.h"

namespace {

struct CopyFolder {
    std::string dir;
    pid_t owner = 0;
    std::map<std::string, std::string> copies;  // source -> copy

    ~CopyFolder()
    {
        if (!dir.empty() && owner == getpid())
            sh("rm -rf '" + dir + "'");
    }
    bool ready()
    {
        if (!dir.empty())
            return true;
        char tmpl[] = "/tmp/qdxr-readable.XXXXXX";
        if (!mkdtemp(tmpl) || chmod(tmpl, 0755) != 0)
            return false;
        dir = tmpl;
        owner = getpid();
        return true;
    }
};

CopyFolder& folder()
{
    static CopyFolder f;
    return f;
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool ok = out >= 0;
    char buf[65536];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0)
            break;
        ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
    }
    close(in);
    if (out >= 0) {
        ok = close(out) == 0 && ok;
        // The umask must not take the other users' bits away.
        ok = ok && chmod(to.c_str(), mode) == 0;
    }
    return ok;
}

}  // namespace

std::string readableCopy(const std::string& path)
{
    CopyFolder& f = folder();
    if (!f.dir.empty() && path.compare(0, f.dir.size() + 1, f.dir + "/") == 0)
        return path;  // a copy already
    auto known = f.copies.find(path);
    if (known != f.copies.end())
        return known->second;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !f.ready())
        return "";
    // Same base name as the original (programs may look at their own name);
    // a sub-folder per copy keeps two files of one name apart.
    std::string sub = f.dir + "/" + std::to_string(f.copies.size());
    std::string base = path.substr(path.rfind('/') + 1);
    std::string to = sub + "/" + base;
    if (mkdir(sub.c_str(), 0755) != 0 || chmod(sub.c_str(), 0755) != 0 ||
        !copyFile(path, to, (st.st_mode & 0111) ? 0755 : 0644))
        return "";
    f.copies[path] = to;
    return to;
}

void useReadableSanitizerOptions()
{
    for (const char* var : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = getenv(var);
        if (!value)
            continue;
        // Options are separated by ':' (also by spaces and commas).
        std::string in = value, out;
        const std::string key = "suppressions=";
        size_t at = 0;
        while (at <= in.size()) {
            size_t end = in.find_first_of(": ,", at);
            if (end == std::string::npos)
                end = in.size();
            std::string opt = in.substr(at, end - at);
            if (opt.compare(0, key.size(), key) == 0) {
                std::string copy = readableCopy(opt.substr(key.size()));
                if (!copy.empty())
                    opt = key + copy;
            }
            // The report folder lies in the build tree, which the other user
            // may not reach: the report goes to standard error instead, and
            // the program still ends with the sanitizer's status.
            if (opt.compare(0, 9, "log_path=") == 0)
                opt = "log_path=stderr";
            out += opt;
            if (end < in.size())
                out += in[end];
            at = end + 1;
        }
        setenv(var, out.c_str(), 1);
    }
}
