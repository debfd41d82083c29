// libFuzzer target: the event record a USB scanner sends on its interrupt
// endpoint (a short read leaves zeros), turned into the scan application's
// argument vector as for a key press.
#include <cstring>

#include "joblaunch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t rec[32] = {};
    memcpy(rec, data, size < sizeof rec ? size : sizeof rec);
    PushscanArgs args;
    if (BuildPushscanArgs(rec + 8, "usb", "libusb:001:002", &args) != 0)
        return 0;
    for (int i = 0; i < PUSHSCAN_ARGC; ++i)
        if (!args.argv[i] || strlen(args.argv[i]) > 64)
            __builtin_trap();
    if (args.argv[PUSHSCAN_ARGC])
        __builtin_trap();
    return 0;
}
