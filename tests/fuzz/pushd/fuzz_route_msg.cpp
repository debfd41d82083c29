// libFuzzer target: a datagram from the routing netlink socket, over an
// exact-size copy.
#include <cstdint>
#include <vector>

#include "kernelmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    (void)routeHasNewAddr(copy.data(), copy.size());
    return 0;
}
