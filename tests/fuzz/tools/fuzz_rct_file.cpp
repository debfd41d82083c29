// libFuzzer target: a language file as a user may edit it, read and then
// looked up, cleared and read again.
#include <cstdio>
#include <cstring>
#include <vector>

#include "rctfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> copy(data, data + size);
    copy.push_back('\0');
    FILE* f = fmemopen(copy.data(), size ? size : 1, "r");
    if (!f)
        return 0;
    CRctFile rct;
    rct.LoadRctFile(f);
    const uint16_t dialogs[] = {0, 1, 100, 101, 102, 103, 65535};
    for (uint16_t d : dialogs)
        for (uint16_t id = 0; id < 400; ++id)
            if (const char* s = rct.LoadDlgString(d, id))
                (void)strlen(s);
    rewind(f);
    rct.Clear();
    rct.LoadRctFile(f);
    fclose(f);
    return 0;
}
