// Raw descriptor files of simulated USB devices, in the layout libusb 0.1
// reads from a device file under /dev/bus/usb: the 18-byte device
// descriptor followed by each configuration with its interfaces and
// endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qdxrusbsim {

struct Endpoint {
    uint8_t address;     // direction bit included (0x81: interrupt-in 1)
    uint8_t attributes;  // transfer type in bits 0-1
};

struct Interface {
    uint8_t cls;
    std::vector<Endpoint> endpoints;
    int altsettings = 1;  // 0: the interface number is announced but has no descriptor
};

struct Device {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint8_t cls = 0;
    std::vector<std::vector<Interface>> configs;  // empty: not configured
};

inline constexpr uint8_t kControl = 0, kIso = 1, kBulk = 2, kInterrupt = 3;

// A push-button scanner: one vendor-specific interface with bulk in/out and
// an interrupt-in endpoint.
inline Device scannerDevice(uint16_t vendor, uint16_t product)
{
    Device d;
    d.vendor = vendor;
    d.product = product;
    d.configs.push_back({Interface{0xff, {{0x81, kBulk}, {0x02, kBulk}, {0x83, kInterrupt}}}});
    return d;
}

inline std::vector<uint8_t> descriptorBytes(const Device& d)
{
    std::vector<uint8_t> b = {18, 1, 0x00, 0x02, d.cls, 0, 0, 64,
                              uint8_t(d.vendor & 0xff), uint8_t(d.vendor >> 8),
                              uint8_t(d.product & 0xff), uint8_t(d.product >> 8),
                              0x00, 0x01, 0, 0, 0, uint8_t(d.configs.size())};
    for (size_t c = 0; c < d.configs.size(); ++c) {
        std::vector<uint8_t> body;
        uint8_t ifaceNo = 0;
        for (const Interface& i : d.configs[c]) {
            for (int alt = 0; alt < i.altsettings; ++alt) {
                std::vector<uint8_t> id = {9, 4, ifaceNo, uint8_t(alt), uint8_t(i.endpoints.size()), i.cls, 0, 0, 0};
                body.insert(body.end(), id.begin(), id.end());
                for (const Endpoint& e : i.endpoints) {
                    std::vector<uint8_t> ed = {7, 5, e.address, e.attributes, 0x40, 0x00, 1};
                    body.insert(body.end(), ed.begin(), ed.end());
                }
            }
            ++ifaceNo;
        }
        uint16_t total = uint16_t(9 + body.size());
        std::vector<uint8_t> cd = {9, 2, uint8_t(total & 0xff), uint8_t(total >> 8), ifaceNo, uint8_t(c + 1), 0, 0x80, 50};
        b.insert(b.end(), cd.begin(), cd.end());
        b.insert(b.end(), body.begin(), body.end());
    }
    return b;
}

}  // namespace qdxrusbsim
