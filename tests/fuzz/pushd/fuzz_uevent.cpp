// libFuzzer target: kernel device events as the listener relays them, cut
// into receives at places the first byte chooses, split into strings and
// classified as the daemon does.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernelmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t piece = data[0] % 64 + 1;
    const char* in = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    constexpr size_t kCap = 4096;
    std::vector<char> buf(kCap + 1);
    size_t have = 0;
    while (left > 0) {
        size_t n = left < piece ? left : piece;
        if (n > kCap - have)
            n = kCap - have;
        memcpy(buf.data() + have, in, n);
        in += n;
        left -= n;
        size_t total = have + n;
        buf[total] = '\0';
        size_t done = ueventSplit(buf.data(), total, [&](const char* s, size_t len) {
            if (len == 0 || s + len > buf.data() + total || s[len] != '\0')
                __builtin_trap();
            const char* path = nullptr;
            if (ueventKind(s, &path) == UeventKind::Add && (path < s || path > s + len))
                __builtin_trap();
        });
        if (done > total)
            __builtin_trap();
        have = total - done;
        if (have == kCap)
            have = 0;
        memmove(buf.data(), buf.data() + done, have);
    }
    return 0;
}
