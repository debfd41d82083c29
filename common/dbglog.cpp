#include "dbglog.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "safefile.h"

namespace {
char g_logPath[512];
// The log is read by its owner and the administrator only.
constexpr mode_t kLogMode = 0644;

Fd openLog(SafeCreate create)
{
    return safeOpen(g_logPath, O_WRONLY | O_APPEND, create, kLogMode);
}
}  // namespace

DbgFunc myDbgFunc = myDbgNop;

int myDbgNop(const char*, ...) { return 0; }

int myDbgOutputStderr(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
    return n;
}

int myDbgOutputLog(const char* fmt, ...)
{
    // Opened and closed per line so that a crash loses nothing and the file
    // can be removed while the program runs; a file another user put in
    // its place is never written.
    Fd f = openLog(SafeCreate::Yes);
    if (!f.ok())
        return 0;
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string big;
    const char* text = small;
    if (n >= static_cast<int>(sizeof small)) {
        big.resize(static_cast<size_t>(n) + 1);
        va_start(ap, fmt);
        vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        text = big.c_str();
    }
    // One write per line, so that lines of several threads do not mix.
    bool ok = n > 0 && write(f.get(), text, static_cast<size_t>(n)) == n;
    if (!f.close())
        ok = false;
    return ok ? n : 0;
}

const char* dbgLogFilePath() { return g_logPath; }

void initDebug(const char* progName, bool createLogFile)
{
    const char* base = progName;
    for (const char* p = progName; *p; ++p)
        if (*p == '/')
            base = p + 1;

    char marker[512];
    snprintf(g_logPath, sizeof g_logPath, "/tmp/%s.log", base);

    snprintf(marker, sizeof marker, QDXR_MARKER_DIR "%s.err", base);
    if (access(marker, F_OK) == 0) {
        myDbgFunc = myDbgOutputStderr;
        return;
    }
    snprintf(marker, sizeof marker, QDXR_MARKER_DIR "%s.log", base);
    if (access(marker, F_OK) == 0) {
        myDbgFunc = myDbgOutputLog;
        Fd f = openLog(createLogFile ? SafeCreate::Yes : SafeCreate::No);
        if (!f.ok() && errno != ENOENT)
            fprintf(stderr, "%s: log file %s not used: %s\n", base, g_logPath, safeOpenWhy(errno));
        return;
    }
    myDbgFunc = myDbgNop;
}
