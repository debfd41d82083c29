// libFuzzer target: texts the doctor reads, as the first byte chooses: lines
// of /proc/net/tcp, ufw's status output, saved rules or ufw.conf, or what
// firewall-cmd prints.
#include <cstdint>
#include <string>

#include "doctor_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0: {
        size_t start = 0;
        while (start <= text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                nl = text.size();
            std::string line = text.substr(start, nl - start);
            doctor::TcpEntry t;
            doctor::parseTcpLine(line.c_str(), &t);
            start = nl + 1;
        }
        break;
    }
    case 1:
        doctor::ufwStatusVerdict(text);
        break;
    case 2:
        doctor::ufwRulesVerdict(text);
        break;
    case 3:
        doctor::ufwConfEnabled(text);
        break;
    default:
        doctor::firewallCmdAnswer(text);
        break;
    }
    return 0;
}
