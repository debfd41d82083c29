// What a simulated device sends to the PC's listener: push notices and
// scan-data deliveries. Header-only parts shared with the tests.
#pragma once

#include <cstdint>

namespace netsim {

// Byte k of the data file of the delivery with sequence number `seq`
// (period 251, so that pieces delivered out of order show).
inline uint8_t deliveryByte(uint16_t seq, uint64_t k)
{
    return static_cast<uint8_t>(k % 251 + seq);
}

// Push-scan parameters sent with a key press unless the command names
// others: colour, brightness and contrast 3, A4, 100 dpi, viewer, PDF.
inline constexpr uint8_t kDefaultKeyRecord[24] = {3, 3, 3, 0, 100, 0, 100, 0, 2, 1, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace netsim
