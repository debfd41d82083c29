// libFuzzer target: a reply datagram of the command protocol, read into
// buffers of the sizes the callers use.
#include "netdev.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > UDPCMD_RECV_BUF)
        return 0;
    uint8_t* copy = new uint8_t[size ? size : 1];
    if (size)
        memcpy(copy, data, size);
    uint16_t seq = size >= 14 ? uint16_t(copy[12] | copy[13] << 8) : 0;
    // 28-byte registration buffer, a 1-byte buffer and no buffer at all.
    uint8_t* reg = new uint8_t[28];
    UDPCMD a{0, 0, 28, 0, reg};
    UdpCommandParseReply(copy, int(size), seq, &a);
    uint8_t* one = new uint8_t[1];
    UDPCMD b{0, 0, 1, 0, one};
    UdpCommandParseReply(copy, int(size), seq, &b);
    UDPCMD c{};
    UdpCommandParseReply(copy, int(size), seq, &c);
    delete[] one;
    delete[] reg;
    delete[] copy;
    return 0;
}
