#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

std::string qdxrHomeDir()
{
    struct passwd* pw = getpwuid(getuid());
    if (!pw || !pw->pw_dir)
        return std::string();
    return std::string(pw->pw_dir);
}

LoadResult LoadSettingsText(const char* path, std::string& text)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return LoadResult::OpenError;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return LoadResult::FstatError;
    }
    try {
        text.assign(static_cast<size_t>(st.st_size), '\0');
    } catch (...) {
        close(fd);
        return LoadResult::MallocError;
    }
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    // Treated as one C string: an embedded zero ends the text.
    text.resize(strlen(text.c_str()));
    close(fd);
    return LoadResult::Ok;
}

int ReadConfName(const char* text, const char* key, char* val, size_t valSize)
{
    if (!text || !key || !*key)
        return 0;
    size_t keyLen = strlen(key);
    const char* line = text;
    while (*line) {
        if (strncasecmp(line, key, keyLen) == 0 && line[keyLen] == '=') {
            const char* p = line + keyLen + 1;
            if (*p)
                ++p;  // the opening quote, whatever it is
            const char* end = strchr(p, '\n');
            if (!end)
                end = p + strlen(p);
            const char* quote = nullptr;
            for (const char* q = p; q < end; ++q)
                if (*q == '"')
                    quote = q;
            size_t n = quote ? static_cast<size_t>(quote - p) : 0;
            if (valSize > 0) {
                if (n > valSize - 1)
                    n = valSize - 1;
                memcpy(val, p, n);
                val[n] = '\0';
            }
            return 1;
        }
        const char* nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
    return 0;
}

bool WriteSettingsFile(const char* path,
                       const std::vector<std::pair<std::string, std::string>>& entries)
{
    FILE* f = fopen(path, "w");
    if (!f)
        return false;
    bool ok = true;
    for (const auto& [k, v] : entries)
        if (fprintf(f, "%s=\"%s\"\n", k.c_str(), v.c_str()) < 0)
            ok = false;
    if (fclose(f) != 0)
        ok = false;
    return ok;
}

bool MakeDirIfMissing(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

LoadResult LoadUserSettings(std::string& text, std::string* path)
{
    std::string home = qdxrHomeDir();
    std::string file = home + QDXR_SETTINGS_FILE;
    if (path)
        *path = file;
    if (home.empty())
        return LoadResult::OpenError;
    return LoadSettingsText(file.c_str(), text);
}

const char* LoadResultText(LoadResult r)
{
    switch (r) {
    case LoadResult::Ok:
        return "";
    case LoadResult::OpenError:
        return "Setting File open Error";
    case LoadResult::FstatError:
        return "fstat Error";
    case LoadResult::MallocError:
        return "malloc Error";
    }
    return "";
}
