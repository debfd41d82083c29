/*
 * Reads, parses and atomically rewrites the per-user key="value" settings text. LoadUserSettings
 * builds the file's path from the password-database home directory and LoadSettingsText pulls the
 * whole file into a string. ParseUserSettings then looks each key up with ReadConfName, and
 * ReadUserSettings chains the two so that a failed load still yields defaults. WriteSettingsFile
 * builds the whole text first, writes it to a temporary file beside the target and renames it over
 * the target only after fsync, so a reader sees either the old text or the new one.
 */
#include "settings.h"

#include "hostname.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

std::string qdxrHomeDir()
{
    // getuid is the real user, so a set-uid program still gets the invoking user's home.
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
        // Sized once from fstat: a file that grows afterwards is read only up to this size, and
        // one that shrinks ends the loop early at read's 0.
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
        // End of file or any other read error stops here; what was read so far is kept and Ok is
        // still returned.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Drops the unfilled tail when fewer bytes came than fstat reported.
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
        // For key "pcname", the line PCName="box" matches, but pcname2="x" does not (line[6] is
        // '2'), and neither does a key found later in a line.
        if (strncasecmp(line, key, keyLen) == 0 && line[keyLen] == '=') {
            const char* p = line + keyLen + 1;
            // For key="" this leaves p on the closing quote, and the search below then yields an
            // empty value.
            if (*p && *p != '\n')
                ++p;  // the opening quote, whatever it is
            const char* end = strchr(p, '\n');
            if (!end)
                end = p + strlen(p);
            const char* quote = nullptr;
            // The last quote counts, so k="/a/"b" gives /a/"b (5 bytes), while k="abc with no
            // closing quote gives an empty value and still returns 1.
            for (const char* q = p; q < end; ++q)
                if (*q == '"')
                    quote = q;
            size_t n = quote ? static_cast<size_t>(quote - p) : 0;
            // valSize 0 copies nothing, yet the key still counts as found.
            if (valSize > 0) {
                if (n > valSize - 1)
                    n = valSize - 1;
                memcpy(val, p, n);
                val[n] = '\0';
            }
            return 1;
        }
        // Skips to the next line, so only line starts are tried.
        const char* nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
    return 0;
}

namespace {

bool fitsOneLine(const std::string& s)
{
    return s.find_first_of("\r\n") == std::string::npos;
}

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteSettingsFile(const char* path,
                       const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string text;
    for (const auto& [k, v] : entries) {
        // A line break would start a line of its own, read as another key.
        if (k.empty() || !fitsOneLine(k) || k.find('=') != std::string::npos || !fitsOneLine(v)) {
            errno = EINVAL;
            return false;
        }
        // A value that holds quotes reads back whole, because the reader ends at the last quote on
        // the line: v = a"b is written as k="a"b" and read as a"b.
        text += k + "=\"" + v + "\"\n";
    }

    // The replaced file keeps its permissions; a new one is readable by all.
    mode_t mode = 0644;
    struct stat old;
    // A symlink, a non-regular file or a file of another owner gets 0644, and rename then replaces
    // the link itself rather than its target.
    if (lstat(path, &old) == 0 && S_ISREG(old.st_mode) && old.st_uid == geteuid())
        mode = old.st_mode & 07777;

    std::string tmp = std::string(path) + ".XXXXXX";
    // mkostemp replaces the XXXXXX with unique characters and creates the file only for the owner;
    // fchmod below sets the intended mode.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // errno is taken right after the chain, so the first failing step's reason survives close and
    // unlink.
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    int saved = errno;
    // A failed close matters only when all else succeeded, so an earlier cause is not overwritten.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tmp.c_str(), path) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // The temporary file is removed on any failure; the target was never touched.
        unlink(tmp.c_str());
        errno = saved;
    }
    return ok;
}

bool MakeDirIfMissing(const std::string& dir)
{
    struct stat st;
    // An existing path that is not a directory gives false without trying mkdir.
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // EEXIST covers a directory made by someone else between the stat and the mkdir.
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

LoadResult LoadUserSettings(std::string& text, std::string* path)
{
    std::string home = qdxrHomeDir();
    // The suffix starts with "/", so home /home/u gives /home/u/.QuillmontDXR/dxrtools.conf; *path
    // is set even when home is empty.
    std::string file = home + QDXR_SETTINGS_FILE;
    if (path)
        *path = file;
    // Without a home nothing is opened, so the bare suffix is never used as a path.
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
    // Reached only for a value outside the enumerators.
    return "";
}

bool PcListUpValue(const char* value)
{
    if (!value || value[0] == '\0')
        return true;
    return strtol(value, nullptr, 10) != 0;
}

UserSettings ParseUserSettings(const char* text)
{
    UserSettings s;
    // One byte more than the longest value, so longer values are cut to 511 characters.
    char path[QDXR_SETTINGS_VALUE_MAX + 1];
    if (text && ReadConfName(text, "scanpath", path, sizeof path)) {
        s.hasScanpath = true;
        s.scanpath = path;
    }
    if (text && ReadConfName(text, "ocrpath", path, sizeof path)) {
        s.hasOcrpath = true;
        s.ocrpath = path;
    }
    // Zero-filled so that an absent key passes ValidateHostName an empty name.
    char name[QDXR_HOSTNAME_SIZE] = {};
    if (text)
        ReadConfName(text, "pcname", name, sizeof name);
    ValidateHostName(name);
    s.pcname = name;
    char listUp[QDXR_HOSTNAME_SIZE];
    // The buffer is passed only when the key was found; otherwise null, which keeps listing on.
    s.listUp = PcListUpValue(text && ReadConfName(text, "pcListUp", listUp, sizeof listUp) ? listUp : nullptr);
    return s;
}

LoadResult ReadUserSettings(UserSettings& out, std::string* path)
{
    std::string text;
    LoadResult r = LoadUserSettings(text, path);
    // A failed load parses null, which leaves every field at its default apart from the validated
    // host name.
    out = ParseUserSettings(r == LoadResult::Ok ? text.c_str() : nullptr);
    return r;
}
