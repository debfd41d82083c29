// libFuzzer target: the relay stream from the listener, framed record by
// record as the daemon does, over an exact-size copy.
#include <cstring>
#include <vector>

#include "netpush.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    size_t at = 0;
    for (;;) {
        size_t len = 0;
        RelayFrame f = relayFrame(copy.data() + at, size - at, &len);
        if (f != RelayFrame::Record)
            break;
        // A record holds an address, a whole header and what it announces.
        if (len < NETPUSH_ADDR_SIZE + 20 || len > NETPUSH_RECORD_MAX || len > size - at)
            __builtin_trap();
        if (len != NETPUSH_ADDR_SIZE + 20 + copy[at + NETPUSH_ADDR_SIZE + 16])
            __builtin_trap();
        at += len;
    }
    return 0;
}
