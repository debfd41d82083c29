// libFuzzer target: what a device sends in a job delivery, read by the
// subcommand parser and the control-file scanner over exact-size copies.
#include "lpd.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > LPD_BUF_SIZE)
        return 0;
    // An exact-size heap copy lets ASan catch any read past what arrived.
    uint8_t* copy = new uint8_t[size ? size : 1];
    if (size)
        memcpy(copy, data, size);
    int n = GetDataLength(reinterpret_cast<const char*>(copy), int(size));
    if (n < -1)
        __builtin_trap();
    int off = SearchMfpPacketFromCtrlFile(copy, int(size));
    // A packet found must hold a whole command header inside the file.
    if (off >= 0 && (size_t(off) > size || size - size_t(off) < LPD_CMD_HEADER_SIZE))
        __builtin_trap();
    delete[] copy;
    return 0;
}
