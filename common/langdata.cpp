/*
 * Decodes backslash escapes in one pass, writing over the text as it reads it.
 */
#include "langdata.h"

char* decodeString(char* text)
{
    // w never passes r, so each write lands on text already read; for example, a, backslash, t, b
    // becomes a, tab, b.
    char* w = text;
    for (const char* r = text; *r; ++r) {
        if (*r != '\\') {
            *w++ = *r;
            continue;
        }
        ++r;
        switch (*r) {
        case '\0':
            --r;  // a backslash at the very end is dropped
            break;
        case 'n':
            *w++ = '\n';
            break;
        case 'r':
            *w++ = '\r';
            break;
        case 't':
            *w++ = '\t';
            break;
        default:
            *w++ = *r;
            break;
        }
    }
    *w = '\0';
    return text;
}
