// libFuzzer target: texts the doctor reads, as the first byte chooses: lines
// of /proc/locks or /proc/net/tcp, or ufw's status output or saved rules.
#include <cstdint>
#include <string>

#include "doctor_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0:
    case 1: {
        size_t start = 0;
        while (start <= text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                nl = text.size();
            std::string line = text.substr(start, nl - start);
            doctor::LockEntry l;
            doctor::TcpEntry t;
            if (data[0] % 4 == 0)
                doctor::parseLockLine(line.c_str(), &l);
            else
                doctor::parseTcpLine(line.c_str(), &t);
            start = nl + 1;
        }
        break;
    }
    case 2:
        doctor::ufwStatusVerdict(text);
        break;
    default:
        doctor::ufwRulesVerdict(text);
        break;
    }
    return 0;
}
