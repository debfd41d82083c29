#include "dbglog.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
char g_logPath[512];
}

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
    // can be removed while the program runs.
    FILE* f = fopen(g_logPath, "a");
    if (!f)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(f, fmt, ap);
    va_end(ap);
    fclose(f);
    return n;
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
        if (createLogFile && access(g_logPath, F_OK) != 0) {
            // Other users' daemons append to the same file.
            int fd = open(g_logPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fchmod(fd, 0666);
                close(fd);
            }
        }
        return;
    }
    myDbgFunc = myDbgNop;
}
