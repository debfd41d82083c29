/*
 * Reads one short sysfs attribute as a non-negative number. It builds the path, reads at most 16
 * bytes and drops one trailing line feed, then requires strtol to consume every remaining byte and
 * land within 0..max. Any failure gives -1.
 */
#include "sysfsid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "fd.h"

namespace {

constexpr size_t kPathMax = 1024;
constexpr size_t kTextMax = 16;

}  // namespace

long readSysNumber(const char* dir, const char* leaf, int base, long max)
{
    char path[kPathMax];
    int n = snprintf(path, sizeof path, "%s%s", dir, leaf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return -1;
    Fd f(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!f.ok())
        return -1;
    char text[kTextMax + 1] = {};
    ssize_t r = read(f.get(), text, kTextMax);
    if (r <= 0)
        return -1;
    if (text[r - 1] == '\n')
        text[--r] = '\0';
    // strtol itself would accept a sign or leading blanks, so text like "-1" or " 12" is refused
    // here.
    if (r == 0 || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return -1;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, base);
    if (errno != 0 || end != text + r || v < 0 || v > max)
        return -1;
    return v;
}

// With base 16 and max 0xffff, "1a2b\n" reads as 0x1a2b, while "12345" is over max and gives -1.
int readSysId(const char* dir, const char* leaf) { return static_cast<int>(readSysNumber(dir, leaf, 16, 0xffff)); }
