// Parsers of the device's job delivery: the bytes come from the network.
#include <climits>
#include <cstring>

#include "lpd.h"

int GetDataLength(const char* pcbuf, int nSize)
{
    char digits[24];
    int n = 0;
    // Byte 0 is the subcommand code; the count runs from byte 1 up to the first blank, and more
    // than 23 characters is refused.
    for (int i = 1; i < nSize && pcbuf[i] != ' '; ++i) {
        if (n == 23)
            return -1;
        digits[n++] = pcbuf[i];
    }
    if (n == 0)
        return -1;
    long long v = 0;
    // Conversion stops at the first non-digit, so "12a" gives 12 and a leading non-digit gives 0.
    for (int i = 0; i < n && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        v = v * 10 + (digits[i] - '0');
        // A count no int can hold is no usable count.
        if (v > INT_MAX)
            return -1;
    }
    return static_cast<int>(v);
}

int SearchMfpPacketFromCtrlFile(const uint8_t* ctrl, int len)
{
    static const char kLetters[] = "CHIJLMNPSTUW1234cdfgklnoprtvz";
    int i = 0;
    while (i < len) {
        uint8_t c = ctrl[i];
        if (c != 0 && strchr(kLetters, c)) {
            const void* nl = memchr(ctrl + i, '\n', static_cast<size_t>(len - i));
            // A control line is skipped through its newline; without one, two bytes are skipped.
            i = nl ? static_cast<int>(static_cast<const uint8_t*>(nl) - ctrl) + 1 : i + 2;
        } else if (c == 0x80) {
            if (i + 1 >= len)
                return -1;
            if (ctrl[i + 1] == 'M') {
                int off = i + 3;
                return len - off >= LPD_CMD_HEADER_SIZE ? off : -1;
            }
            if (i + 2 >= len)
                return -1;
            // Another binary record is skipped whole: marker, type, length byte and that many
            // bytes, so length 5 moves 8 bytes on.
            i += 3 + ctrl[i + 2];
        } else {
            return -1;
        }
    }
    return -1;
}

int PushNoticeLength(const uint8_t* dgram, int len)
{
    if (len < LPD_CMD_HEADER_SIZE || memcmp(dgram + 8, "ML01", 4) != 0)
        return -1;
    // Byte 16 announces the parameter size.
    int want = LPD_CMD_HEADER_SIZE + dgram[16];
    return len >= want ? want : -1;
}
