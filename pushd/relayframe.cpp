// Framing of the listener's relay stream (see netpush.h).
#include <cstring>
#include <netinet/in.h>

#include "netpush.h"

namespace {

constexpr size_t kHeader = 20;  // the command packet header

// As much of a relay record's address part as `n` bytes show: family 2 in
// host order, eight zero bytes at the end.
bool plausibleAddr(const uint8_t* a, size_t n)
{
    uint16_t family = AF_INET;
    uint8_t fam[2];
    memcpy(fam, &family, 2);
    for (size_t i = 0; i < n && i < NETPUSH_ADDR_SIZE; ++i) {
        if (i < 2 && a[i] != fam[i])
            return false;
        if (i >= 8 && a[i] != 0)
            return false;
    }
    return true;
}

}  // namespace

RelayFrame relayFrame(const uint8_t* buf, size_t have, size_t* recordLen)
{
    static const uint8_t kModel[4] = {'M', 'L', '0', '1'};
    if (!plausibleAddr(buf, have))
        return RelayFrame::OutOfStep;
    size_t pktHave = have > NETPUSH_ADDR_SIZE ? have - NETPUSH_ADDR_SIZE : 0;
    for (size_t i = 8; i < 12 && i < pktHave; ++i)
        if (buf[NETPUSH_ADDR_SIZE + i] != kModel[i - 8])
            return RelayFrame::OutOfStep;
    if (pktHave < kHeader)
        return RelayFrame::NeedMore;
    size_t len = NETPUSH_ADDR_SIZE + kHeader + buf[NETPUSH_ADDR_SIZE + 16];
    if (have < len)
        return RelayFrame::NeedMore;
    *recordLen = len;
    return RelayFrame::Record;
}
