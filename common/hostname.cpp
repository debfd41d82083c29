/*
 * Normalises a PC name in place. An empty name is filled from gethostname, any byte above 0x7F
 * swaps in a fixed name, and otherwise the name is filtered to the allowed set.
 */
#include "hostname.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "dbglog.h"

void ValidateHostName(char* hostname)
{
    DBG("Enter\n");
    if (hostname[0] == '\0') {
        char sys[256] = {};
        if (gethostname(sys, sizeof sys - 1) == 0) {
            // Cut to 63 characters so the terminator fits the 64-byte buffer.
            size_t n = strnlen(sys, QDXR_HOSTNAME_SIZE - 1);
            memcpy(hostname, sys, n);
            hostname[n] = '\0';
        }
    }
    for (const char* p = hostname; *p; ++p) {
        if (static_cast<unsigned char>(*p) & 0x80) {
            snprintf(hostname, QDXR_HOSTNAME_SIZE, "%s", "Dozov-OV");
            return;
        }
    }
    char szNameTmp[QDXR_HOSTNAME_SIZE] = {};
    size_t n = 0;
    for (const char* p = hostname; *p && n < sizeof szNameTmp - 1; ++p)
        if (strchr(QDXR_PCNAME_CHARS, *p))
            szNameTmp[n++] = *p;
    DBG("szNameTmp = '%s'\n", szNameTmp);
    // For example, "my pc" becomes "mypc"; copying n+1 bytes carries the terminator.
    if (strcmp(szNameTmp, hostname) != 0)
        memcpy(hostname, szNameTmp, n + 1);
}
