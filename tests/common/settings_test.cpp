#include <gtest/gtest.h>

#include <string>

#include "settings.h"

namespace {

struct LookupCase {
    const char* name;
    const char* text;
    const char* key;
    int found;
    const char* value;
};

class ReadConfNameTest : public testing::TestWithParam<LookupCase> {};

TEST_P(ReadConfNameTest, Value)
{
    const LookupCase& c = GetParam();
    char val[64] = "unchanged";
    EXPECT_EQ(ReadConfName(c.text, c.key, val, sizeof val), c.found);
    EXPECT_STREQ(val, c.value);
}

const LookupCase kLookups[] = {
    {"plain", "pcname=\"desk\"\n", "pcname", 1, "desk"},
    {"ignores key case", "PCNAME=\"desk\"\n", "pcname", 1, "desk"},
    {"absent", "scanpath=\"/x/\"\n", "pcname", 0, "unchanged"},
    {"only at line start: folder named pcname-scans", "scanpath=\"/home/u/pcname-scans/\"\npcname=\"desk\"\n",
     "pcname", 1, "desk"},
    {"key must be followed by =", "pcnamex=\"a\"\npcname=\"b\"\n", "pcname", 1, "b"},
    {"value ends at last quote", "pcname=\"a\"b\"\n", "pcname", 1, "a\"b"},
    {"missing closing quote is empty", "scanpath=\"/tmp/x\n", "scanpath", 1, ""},
    {"last line without line feed", "pcListUp=\"0\"", "pcListUp", 1, "0"},
    {"nothing after =", "pcname=", "pcname", 1, ""},
    {"key in last line of CRLF file", "a=\"1\"\r\npcname=\"x\"\r\n", "pcname", 1, "x"},
    {"first occurrence wins", "pcname=\"one\"\npcname=\"two\"\n", "pcname", 1, "one"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadConfNameTest, testing::ValuesIn(kLookups),
                         [](const testing::TestParamInfo<LookupCase>& i) { return "case" + std::to_string(i.index); });

TEST(ReadConfName, LongValueIsCutToBuffer)
{
    std::string text = "pcname=\"" + std::string(200, 'a') + "\"\n";
    char val[64];
    ASSERT_EQ(ReadConfName(text.c_str(), "pcname", val, sizeof val), 1);
    EXPECT_EQ(std::string(val), std::string(63, 'a'));
}

TEST(Settings, WriteThenReadBack)
{
    std::string path = qdxrHomeDir() + "/settings-roundtrip.conf";
    ASSERT_TRUE(WriteSettingsFile(path.c_str(), {{"scanpath", "/s/"}, {"ocrpath", ""}, {"pcname", "pc"}, {"pcListUp", "1"}}));
    std::string text;
    ASSERT_EQ(LoadSettingsText(path.c_str(), text), LoadResult::Ok);
    EXPECT_EQ(text, "scanpath=\"/s/\"\nocrpath=\"\"\npcname=\"pc\"\npcListUp=\"1\"\n");
    char val[16] = "x";
    EXPECT_EQ(ReadConfName(text.c_str(), "ocrpath", val, sizeof val), 1);
    EXPECT_STREQ(val, "");
    EXPECT_EQ(LoadSettingsText("/nonexistent/file", text), LoadResult::OpenError);
}

TEST(Settings, HomeComesFromPasswordDatabase)
{
    // The sandbox points the password entry at /tmp/home and HOME elsewhere.
    setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(qdxrHomeDir(), "/tmp/home");
}

}  // namespace
