// SANE configuration-directory search: SANE_CONFIG_DIR, else /etc/sane.d.
#include "saneload.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "dbglog.h"

namespace {

constexpr const char* kDefaultDir = "/etc/sane.d";
// Limit on directory plus '/' plus file name, terminator included.
constexpr size_t kMaxPath = 4096;

// Computed once, kept for the life of the process (reset only by tests).
bool g_havePaths = false;
// g_havePaths guards g_dirList: after the first call the environment is not read again until
// sanei_config_reset_paths clears both.
std::string g_dirList;

}  // namespace

const char* sanei_config_get_paths()
{
    if (g_havePaths)
        return g_dirList.c_str();
    const char* env = getenv("SANE_CONFIG_DIR");
    // An empty SANE_CONFIG_DIR yields an empty list, so no file is ever found; "/opt/sane:"
    // becomes "/opt/sane:/etc/sane.d".
    if (env) {
        g_dirList = env;
        // A trailing colon means "and then the default directory".
        if (!g_dirList.empty() && g_dirList.back() == ':')
            g_dirList += kDefaultDir;
    } else {
        g_dirList = kDefaultDir;
    }
    g_havePaths = true;
    DBG("sanei_config_get_paths: using config directories %s\n", g_dirList.c_str());
    return g_dirList.c_str();
}

void sanei_config_reset_paths()
{
    g_havePaths = false;
    g_dirList.clear();
}

std::vector<std::string> sanei_config_candidates(const char* filename)
{
    std::vector<std::string> out;
    if (!filename || !*filename)
        return out;
    std::string paths = sanei_config_get_paths();
    size_t pos = 0;
    // Using <= runs the loop once more for the segment after the last colon; empty segments are
    // skipped, so "a::b" with file f gives a/f and b/f.
    while (pos <= paths.size()) {
        size_t colon = paths.find(':', pos);
        if (colon == std::string::npos)
            colon = paths.size();
        std::string dir = paths.substr(pos, colon - pos);
        pos = colon + 1;
        if (dir.empty())
            continue;
        // A cut name would open some other file.
        if (dir.size() + 1 + strlen(filename) >= kMaxPath) {
            DBG("sanei_config_open: path too long in %s\n", dir.c_str());
            continue;
        }
        out.push_back(dir + '/' + filename);
    }
    return out;
}

FILE* sanei_config_open(const char* filename)
{
    for (const std::string& path : sanei_config_candidates(filename)) {
        DBG("sanei_config_open: attempting to open `%s'\n", path.c_str());
        // "re" opens with close-on-exec, a glibc extension; the first directory whose file opens
        // wins.
        FILE* fp = fopen(path.c_str(), "re");
        if (fp) {
            DBG("sanei_config_open: using file `%s'\n", path.c_str());
            return fp;
        }
    }
    DBG("sanei_config_open: could not find config file `%s'\n", filename ? filename : "");
    return nullptr;
}

const char* quildxrBackendPath()
{
    static const char kLib64Path[] = "/usr/lib64/sane/libsane-quildxr.so";
    static const char kLibPath[] = "/usr/lib/sane/libsane-quildxr.so";
    struct stat st;
    // The lib64 path is chosen whenever stat finds it; otherwise the lib path is returned without
    // checking.
    return stat(kLib64Path, &st) == 0 ? kLib64Path : kLibPath;
}

char* sanei_config_read(char* buf, int n, FILE* stream)
{
    if (!buf || n <= 0 || !stream)
        return nullptr;
    char* rc = fgets(buf, n, stream);
    if (!rc)
        return nullptr;
    // Trailing whitespace, newline included, is cut first, then leading whitespace is shifted out
    // together with the terminator: "  foo \n" becomes "foo". A blank line gives an empty string,
    // not null.
    size_t len = strlen(buf);
    while (len > 0 && isspace(static_cast<unsigned char>(buf[len - 1])))
        buf[--len] = '\0';
    size_t start = 0;
    while (start < len && isspace(static_cast<unsigned char>(buf[start])))
        ++start;
    if (start > 0)
        memmove(buf, buf + start, len - start + 1);
    return buf;
}
