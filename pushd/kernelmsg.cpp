/*
 * Parses kernel messages without trusting their lengths: event strings are matched by
 * case-insensitive search, relayed buffers are cut at zero bytes, and routing buffers are walked
 * header by header.
 */
#include "kernelmsg.h"

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <strings.h>

namespace {

// strcasestr within n bytes of s (s need not end inside them).
const char* findNoCase(const char* s, size_t n, const char* what)
{
    size_t w = strlen(what);
    for (size_t i = 0; i + w <= n; ++i)
        if (strncasecmp(s + i, what, w) == 0)
            return s + i;
    return nullptr;
}

}  // namespace

UeventKind ueventKind(const char* s, const char** addPath)
{
    size_t n = strlen(s);
    // Add is tested first, so a string holding both "add@" and "remove@" counts as an addition.
    if (const char* a = findNoCase(s, n, "add@")) {
        *addPath = a + 4;
        return UeventKind::Add;
    }
    if (findNoCase(s, n, "remove@"))
        return UeventKind::Remove;
    return UeventKind::Other;
}

size_t ueventSplit(const char* buf, size_t total, const std::function<void(const char*, size_t)>& each)
{
    size_t complete = total;
    // Bytes after the last zero wait for the next receive: for "ab\0cd" with total 5, complete is
    // 3 and only "ab" is passed.
    while (complete > 0 && buf[complete - 1] != '\0')
        --complete;
    size_t off = 0;
    while (off < complete) {
        size_t len = strnlen(buf + off, complete - off);
        if (len > 0)
            each(buf + off, len);
        off += len + 1;
    }
    return complete;
}

bool routeHasNewAddr(const void* buf, size_t n)
{
    const char* at = static_cast<const char*>(buf);
    size_t left = n;
    while (left >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr h;
        memcpy(&h, at, sizeof h);
        // A length below the header or past the buffer ends the walk as no new address.
        if (h.nlmsg_len < sizeof(struct nlmsghdr) || h.nlmsg_len > left)
            return false;
        if (h.nlmsg_type == RTM_NEWADDR)
            return true;
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step >= left)
            return false;
        at += step;
        left -= step;
    }
    return false;
}
