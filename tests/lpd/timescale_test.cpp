// The test-only scale of the listener's connection deadlines may only
// shorten them; anything else in the variable leaves them as they are.
#include <gtest/gtest.h>

#include "lpd_internal.h"

namespace {

TEST(TimeScale, OnlyAPlainNumberInRangeShortensTheDeadlines)
{
    struct Case {
        const char* text;
        int scale;
    } cases[] = {
        {nullptr, 1},      {"", 1},         {"14", 14},    {"1", 1},      {"3600", 3600},
        {"3601", 1},       {"0", 1},        {"-14", 1},    {"+14", 1},    {" 14", 1},
        {"14x", 1},        {"14 ", 1},      {"0x10", 1},   {"1e3", 1},    {"2.5", 1},
        {"99999999999999999999", 1},        {"x", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(c.scale, lpdTimeScale(c.text));
    }
}

}  // namespace
