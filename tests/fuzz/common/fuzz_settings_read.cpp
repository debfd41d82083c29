// libFuzzer target: a settings file as a user may edit it, loaded from a
// file and searched for every key into buffers of the callers' sizes, and
// read as the programs read it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "hostname.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("settings", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string text;
    if (LoadSettingsText(path.c_str(), text) != LoadResult::Ok) {
        close(fd);
        return 0;
    }
    close(fd);

    static const char* const kKeys[] = {"scanpath", "ocrpath", "pcname", "pcListUp", "p", ""};
    static const size_t kSizes[] = {1, 2, QDXR_HOSTNAME_SIZE, 512};
    for (const char* key : kKeys) {
        for (size_t n : kSizes) {
            char* val = static_cast<char*>(malloc(n));
            val[0] = '\0';
            if (ReadConfName(text.c_str(), key, val, n) == 1 && strnlen(val, n) == n)
                abort();  // the value must stay terminated inside the buffer
            if (n == QDXR_HOSTNAME_SIZE && strcmp(key, "pcname") == 0 && val[0])
                ValidateHostName(val);
            free(val);
        }
    }
    UserSettings us = ParseUserSettings(text.c_str());
    if (us.scanpath.size() > QDXR_SETTINGS_VALUE_MAX || us.ocrpath.size() > QDXR_SETTINGS_VALUE_MAX ||
        us.pcname.size() >= QDXR_HOSTNAME_SIZE)
        abort();  // every field stays within the programs' buffers
    return 0;
}
