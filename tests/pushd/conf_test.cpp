// The daemon's reading of the settings file and of "quildxr.conf".
// Runs in the sandbox: the home directory is the empty /tmp/home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "pushd.h"
#include "run.h"
#include "saneload.h"

namespace {

// Each Settings test starts with this directory freshly made and ends with it removed, so no case
// sees a settings file left by another test.
const std::string kSettingsDir = "/tmp/home/.QuillmontDXR";
const std::string kSettings = kSettingsDir + "/dxrtools.conf";

// The input is copied into a zeroed PUSHD_HOSTNAME_SIZE buffer, so longer names are cut before
// ValidateHostName rewrites the buffer in place. The result is the name the daemon would use.
std::string validated(const std::string& in)
{
    char buf[PUSHD_HOSTNAME_SIZE] = {};
    snprintf(buf, sizeof buf, "%s", in.c_str());
    ValidateHostName(buf);
    return buf;
}

std::string systemName()
{
    // One byte less than the buffer is passed, so the last byte stays zero even when gethostname
    // cuts a long name without ending it.
    char sys[256] = {};
    gethostname(sys, sizeof sys - 1);
    // Passed through validated so it can be compared with the daemon's fallback name, which goes
    // through the same rules.
    return validated(sys);
}

class Settings : public ::testing::Test {
protected:
    // ASSERT in SetUp stops the test if the directory cannot be made, so later failures are not
    // blamed on the parsing.
    void SetUp() override { ASSERT_EQ(0, sh("mkdir -p " + kSettingsDir)); }
    void TearDown() override { sh("rm -rf " + kSettingsDir); }
};

TEST_F(Settings, NameRules)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"office-pc", "office-pc"},
        {"my pc", "mypc"},                       // the blank is dropped
        {"a\\b(c).d_e{f}", "a\\b(c).d_e{f}"},    // punctuation of the set stays
        {"x*y+z/w", "xyzw"},                     // other punctuation goes
        {"\xe5\x8f\xb0\xe5\xb8\xb3", "Dozov-OV"}, // non-ASCII script
        {"abc\xc3\xa9", "Dozov-OV"},             // one non-ASCII letter is enough
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, validated(c.in)) << c.in;
    // An empty name falls back to the system's host name.
    EXPECT_EQ(systemName(), validated(""));
    // Without this check, the equality above would also pass if both names came out empty.
    EXPECT_FALSE(validated("").empty());
}

TEST_F(Settings, ListingSwitchAndName)
{
    struct Case {
        const char* file;  // nullptr: no settings file
        int listUp;
        const char* name;  // nullptr: the system's host name
    } cases[] = {
        {nullptr, 1, nullptr},
        {"pcname=\"desk\"\npcListUp=\"0\"\n", 0, "desk"},
        {"pcname=\"desk\"\npcListUp=\"1\"\n", 1, "desk"},
        {"pcname=\"desk\"\npcListUp=\"\"\n", 1, "desk"},
        {"pcname=\"desk\"\n", 1, "desk"},
        {"pcListUp=\"x\"\n", 0, nullptr},   // no leading digit reads as 0
        {"pcListUp=\"00\"\n", 0, nullptr},
        {"pcListUp=\"12\"\n", 1, nullptr},
        {"PCNAME=\"Upper\"\n", 1, "Upper"},  // keys ignore case
        {"pcname=\"a\"b\"\n", 1, "ab"},      // value runs to the last quote
        {"pcname=\"\"\n", 1, nullptr},
        {"pcname=\"open\n", 1, nullptr},     // no closing quote: empty value
        {"pcname=\"two words\"\n", 1, "twowords"},
        {"scanpath=\"/tmp/home\"\nocrpath=\"\"\npcname=\"lab-7\"\npcListUp=\"0\"\n", 0, "lab-7"},
        {"pcname=\"tail-without-newline\"", 1, "tail-without-newline"},
    };
    for (const Case& c : cases) {
        // Removing the file matters because an earlier case may have written one.
        if (c.file)
            writeFile(kSettings, c.file);
        else
            unlink(kSettings.c_str());
        // A fresh zeroed buffer for each case, so a name left by the previous case cannot make a
        // case pass.
        char name[PUSHD_HOSTNAME_SIZE] = {};
        EXPECT_EQ(c.listUp, ReadSettingData(name)) << (c.file ? c.file : "(no file)");
        EXPECT_EQ(c.name ? std::string(c.name) : systemName(), name) << (c.file ? c.file : "(no file)");
    }
}

TEST_F(Settings, LongNameIsCutNotOverrun)
{
    std::string longName(200, 'n');
    writeFile(kSettings, "pcname=\"" + longName + "\"\n");
    // Eight guard bytes follow the PUSHD_HOSTNAME_SIZE bytes the function may use. They are filled
    // with 0x5a and must still hold it afterwards: a 200-character name is expected to be cut to
    // 63 characters, not written past the buffer.
    char name[PUSHD_HOSTNAME_SIZE + 8];
    memset(name, 0, sizeof name);
    memset(name + PUSHD_HOSTNAME_SIZE, 0x5a, 8);
    EXPECT_EQ(1, ReadSettingData(name));
    EXPECT_EQ(std::string(63, 'n'), std::string(name));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(0x5a, name[PUSHD_HOSTNAME_SIZE + i]);
}

class DeviceModels : public ::testing::Test {
protected:
    std::string dir;
    // Each test gets its own directory, named in SANE_CONFIG_DIR. The config paths are reset after
    // every change of that variable so ReadConf looks in this test's directory.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qdxr-conf.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
        sanei_config_reset_paths();
    }
    void TearDown() override
    {
        sh("rm -rf " + dir);
        unsetenv("SANE_CONFIG_DIR");
        sanei_config_reset_paths();
    }
    void load(const std::string& text)
    {
        writeFile(dir + "/quildxr.conf", text);
        ReadConf();
    }
    std::vector<net_scanners_supported> table()
    {
        std::vector<net_scanners_supported> t;
        net_scanners_supported e;
        // Walks entries until netScannerAt fails, then checks that the walk and netScannerCount
        // agree on the size.
        for (int i = 0; netScannerAt(i, &e); ++i)
            t.push_back(e);
        EXPECT_EQ(static_cast<int>(t.size()), netScannerCount());
        return t;
    }
};

TEST_F(DeviceModels, LinesBecomeTableEntries)
{
    // Nine lines give four entries: the usb line with surrounding blanks, DXR-5000, the 20-letter
    // model cut to 16 letters, and "networkless". The comment, DBG_LEVEL, "Network" with a
    // capital, a usb line with one id, and a usb line with a non-hex id add nothing.
    load("# supported devices\n"
         "DBG_LEVEL 5\n"
         "  usb 0x1234 0x5678  \n"
         "network DXR-5000\n"
         "network ABCDEFGHIJKLMNOPQRST trailing words\n"
         "networkless\n"
         "Network DXR-9\n"
         "usb 0x12\n"
         "usb 0xzz12 0x0001\n");
    auto t = table();
    ASSERT_EQ(4u, t.size());
    EXPECT_STREQ("Quillmont", t[0].vendor);
    EXPECT_STREQ("", t[0].model);
    EXPECT_EQ(1, t[0].type);
    EXPECT_EQ(0x1234, t[0].vendor_id);
    EXPECT_EQ(0x5678, t[0].product_id);
    EXPECT_STREQ("DXR-5000", t[1].model);
    EXPECT_EQ(2, t[1].type);
    EXPECT_STREQ("ABCDEFGHIJKLMNOP", t[2].model);  // at most 16 characters
    EXPECT_STREQ("less", t[3].model);               // "network" is a prefix test
}

TEST_F(DeviceModels, FileWithoutEntriesKeepsTheTable)
{
    // A file with no entries, or no file at all, leaves the previous table in place. A file with
    // entries replaces the table rather than adding to it, which gives two entries, not three.
    load("network DXR-5000\n");
    ASSERT_EQ(1u, table().size());
    load("# nothing here\nDBG_LEVEL 1\n");
    ASSERT_EQ(1u, table().size());
    unlink((dir + "/quildxr.conf").c_str());
    ReadConf();
    ASSERT_EQ(1u, table().size());
    load("network A\nnetwork B\n");
    auto t = table();
    ASSERT_EQ(2u, t.size());
    EXPECT_STREQ("B", t[1].model);
}

TEST_F(DeviceModels, Matching)
{
    // netScannerMatch returns the index of the matching entry, or -1. A model matches when it
    // contains the entry's model: "MF20x" contains "MF20", so it matches entry 1.
    load("network DXR-5000\nnetwork MF20\n");
    struct Case {
        const char* vendor;
        const char* model;
        int index;
    } cases[] = {
        {"Quillmont", "DXR-5000", 0},
        {"QUILLMONT", "quillmont dxr-5000 series", 0},  // both ignore case
        {"Quillmont", "MF20x", 1},
        {"Quillmont", "DXR-6000", -1},
        {"Quillmonts", "DXR-5000", -1},  // the vendor is compared whole
        {"Other", "DXR-5000", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.index, netScannerMatch(c.vendor, c.model)) << c.vendor << " / " << c.model;

    // A usb line before the network lines admits every device of the maker.
    load("usb 0x1234 0x5678\nnetwork DXR-5000\n");
    // The usb entry is index 0 and has an empty model, so any model from the vendor matches it.
    EXPECT_EQ(0, netScannerMatch("quillmont", "anything at all"));
    EXPECT_EQ(-1, netScannerMatch("Other", "DXR-5000"));
}

}  // namespace
