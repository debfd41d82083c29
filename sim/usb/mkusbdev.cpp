// qdxr-mkusbdev: writes the descriptor file of a simulated USB device.
//
//   qdxr-mkusbdev FILE VENDOR PRODUCT [DEVCLASS [IFACE...]]
//
// Ids and classes in C notation (0x04f9). IFACE is CLASS[/EP,EP...] with
// EP an endpoint address followed by its type letter: c control,
// s isochronous, b bulk, i interrupt (0x81b,0x02b,0x83i). Without IFACE the
// device is a push-button scanner (one vendor-specific interface with
// bulk-in 0x81, bulk-out 0x02 and interrupt-in 0x83).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "usbdesc.h"

using namespace qdxrusbsim;

namespace {

bool parseNum(const char* s, long max, long* out)
{
    char* end = nullptr;
    long v = strtol(s, &end, 0);
    if (!*s || (*end && *end != '/') || v < 0 || v > max)
        return false;
    *out = v;
    return true;
}

bool parseIface(const char* s, Interface* out)
{
    long cls;
    if (!parseNum(s, 255, &cls))
        return false;
    out->cls = static_cast<uint8_t>(cls);
    const char* eps = strchr(s, '/');
    if (!eps)
        return true;
    std::string list(eps + 1);
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        std::string tok = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? list.size() : comma + 1;
        if (tok.size() < 2)
            return false;
        char kind = tok.back();
        tok.pop_back();
        char* end = nullptr;
        long addr = strtol(tok.c_str(), &end, 0);
        if (*end || addr < 0 || addr > 255)
            return false;
        const char* kinds = "csbi";
        const char* k = strchr(kinds, kind);
        if (!k || !kind)
            return false;
        out->endpoints.push_back({static_cast<uint8_t>(addr), static_cast<uint8_t>(k - kinds)});
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s FILE VENDOR PRODUCT [DEVCLASS [IFACE...]]\n", argv[0]);
        return 2;
    }
    long vendor, product, cls = 0;
    if (!parseNum(argv[2], 0xffff, &vendor) || !parseNum(argv[3], 0xffff, &product) ||
        (argc > 4 && !parseNum(argv[4], 255, &cls))) {
        fprintf(stderr, "%s: bad number\n", argv[0]);
        return 2;
    }
    Device d = scannerDevice(static_cast<uint16_t>(vendor), static_cast<uint16_t>(product));
    d.cls = static_cast<uint8_t>(cls);
    if (argc > 5) {
        d.configs.assign(1, {});
        for (int i = 5; i < argc; ++i) {
            Interface it;
            if (!parseIface(argv[i], &it)) {
                fprintf(stderr, "%s: bad interface %s\n", argv[0], argv[i]);
                return 2;
            }
            d.configs[0].push_back(it);
        }
    }
    std::vector<uint8_t> bytes = descriptorBytes(d);
    FILE* f = fopen(argv[1], "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        perror(argv[1]);
        if (f)
            fclose(f);
        return 1;
    }
    return fclose(f) == 0 ? 0 : 1;
}
