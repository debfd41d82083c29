// The per-user settings file "~/.QuillmontDXR/dxrtools.conf": one line per
// key, exactly  key="value"  followed by a line feed. Every program reads
// it through ParseUserSettings (one set of rules for every program) and
// writes it with WriteSettingsFile.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#define QDXR_SETTINGS_DIR "/.QuillmontDXR"
#define QDXR_SETTINGS_FILE "/.QuillmontDXR/dxrtools.conf"
// Longest path value the programs keep (their buffers hold 512 bytes).
#define QDXR_SETTINGS_VALUE_MAX 511

// Home directory of the real user, from the password database (HOME is
// deliberately not consulted). Empty when there is no entry.
std::string qdxrHomeDir();

enum class LoadResult { Ok, OpenError, FstatError, MallocError };

// Reads the whole file into `text` (open, fstat, one read of its size).
LoadResult LoadSettingsText(const char* path, std::string& text);

// Looks `key` up in the settings text. The key counts only at the start of a
// line, ignoring case, directly followed by "=". The value starts after the
// "=" and the character following it (the opening quote), runs to the end of
// the line and ends at the last double quote on it; without a quote it is
// empty. Returns 1 and copies at most valSize-1 bytes into `val` when found;
// returns 0 and leaves `val` unchanged when not.
int ReadConfName(const char* text, const char* key, char* val, size_t valSize);

// Writes the entries as  key="value"  lines into a new file beside `path`
// and renames it over `path`, so the old settings stay whole until the new
// ones are complete. A key or value holding a line break (or a key with
// "=") is refused before anything is written. Returns false, with errno
// set and the old file untouched, on any failure.
bool WriteSettingsFile(const char* path,
                       const std::vector<std::pair<std::string, std::string>>& entries);

// Creates `dir` with mode 0755 unless it exists; true when it exists after.
bool MakeDirIfMissing(const std::string& dir);

// The real user's settings file into `text`; its path into *path when
// given. OpenError when there is no home directory.
LoadResult LoadUserSettings(std::string& text, std::string* path = nullptr);

// "Setting File open Error", "fstat Error" or "malloc Error" ("" for Ok).
const char* LoadResultText(LoadResult r);

// The settings as every program uses them.
struct UserSettings {
    bool hasScanpath = false;  // the key is in the file (its value may be empty)
    std::string scanpath;      // at most QDXR_SETTINGS_VALUE_MAX characters
    bool hasOcrpath = false;
    std::string ocrpath;  // likewise
    // The name to register: the file's value cut to 63 characters and made
    // acceptable to the devices (ValidateHostName); never empty when the
    // system has a host name.
    std::string pcname;
    // Whether this PC is listed on the network devices (PcListUpValue).
    bool listUp = true;
};

// The listing switch for the value of "pcListUp" (null: the key is absent).
// On when absent or empty; otherwise off exactly when the value's leading
// decimal number is 0, a value without leading digits included ("0",
// "00", "x" are off; "1", "12", "-1" are on).
bool PcListUpValue(const char* value);

// Every key of the settings text, with the rules above.
UserSettings ParseUserSettings(const char* text);

// The real user's settings; on a failed load `out` holds the defaults
// (no paths, the validated host name, listed) and the result says why.
LoadResult ReadUserSettings(UserSettings& out, std::string* path = nullptr);
