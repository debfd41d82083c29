#include "usernotice.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "dbglog.h"

void userNotice(const char* fmt, ...)
{
    int saved = errno;
    char line[1024];
    int n = snprintf(line, sizeof line, "%s: ", program_invocation_short_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line)
        n = 0;
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof line - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    size_t len = m < 0 ? static_cast<size_t>(n) : static_cast<size_t>(n) + static_cast<size_t>(m);
    if (len > sizeof line - 2)
        len = sizeof line - 2;  // cut, but still one line
    if (len == 0 || line[len - 1] != '\n')
        line[len++] = '\n';
    // One write, so that lines of several threads do not mix.
    (void)!write(STDERR_FILENO, line, len);
    // The log gets it too, when there is one.
    if (myDbgFunc != myDbgOutputStderr)
        myDbgFunc("%.*s", static_cast<int>(len), line);
    errno = saved;
}
