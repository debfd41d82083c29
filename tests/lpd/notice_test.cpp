// How much of a push datagram the listener relays: the daemon frames the
// relay stream by the announced parameter size, so a datagram short of it
// is not relayed and nothing behind it is.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lpd.h"

namespace {

std::vector<uint8_t> datagram(uint8_t paramSize, size_t params, const char* model = "ML01")
{
    std::vector<uint8_t> d = {'M', 'F', 'P', 'P', '0', '2', '0', '0', 0, 0, 0, 0, 0x42, 0x42, '7', 1, paramSize, 0, 0, 0};
    memcpy(d.data() + 8, model, 4);
    d.resize(d.size() + params, 0x5a);
    return d;
}

TEST(PushNoticeLength, RelayedBytes)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> dgram;
        int expect;
    } cases[] = {
        {"key notice", datagram(24, 24), 44},
        {"header only", datagram(0, 0), 20},
        {"largest announcement, complete", datagram(255, 255), 275},
        {"tail behind the parameters dropped", datagram(0, 60), 20},
        {"forged record behind a harmless header", datagram(24, 24 + 16 + 44), 44},
        {"255 announced, none there", datagram(255, 0), -1},
        {"24 announced, 10 there", datagram(24, 10), -1},
        {"shorter than a header", std::vector<uint8_t>(19, 'M'), -1},
        {"other model", datagram(24, 24, "ML02"), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expect, PushNoticeLength(c.dgram.data(), static_cast<int>(c.dgram.size()))) << c.what;
}

}  // namespace
