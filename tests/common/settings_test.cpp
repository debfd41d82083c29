/*
 * Tests settings reading and writing. ReadConfName looks up key="value" lines. ParseUserSettings
 * fills typed fields with defaults. WriteSettingsFile output is read back through
 * LoadSettingsText. Refused or failed writes must leave the old file whole with nothing beside it.
 * Several tests work under /tmp/home, which the home-directory test expects qdxrHomeDir to return.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "run.h"
#include "hostname.h"
#include "settings.h"

namespace {

struct LookupCase {
    const char* name;
    const char* text;
    const char* key;
    int found;
    const char* value;
};

// val starts as "unchanged" so the absent-key row can show the buffer is left untouched.
class ReadConfNameTest : public testing::TestWithParam<LookupCase> {};

TEST_P(ReadConfNameTest, Value)
{
    const LookupCase& c = GetParam();
    char val[64] = "unchanged";
    EXPECT_EQ(ReadConfName(c.text, c.key, val, sizeof val), c.found);
    EXPECT_STREQ(val, c.value);
}

// Rows cover the lookup's rules. Keys match without regard to case, only at a line start and only
// when = follows. The value runs to the last quote on the line, so a"b is kept whole. A missing
// closing quote or nothing after = gives an empty value with found 1. CRLF endings work, and the
// first occurrence wins.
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
    {"nothing after = before the next line", "pcname=\nocrpath=\"/usr/bin/ocr\"\n", "pcname", 1, ""},
    {"key in last line of CRLF file", "a=\"1\"\r\npcname=\"x\"\r\n", "pcname", 1, "x"},
    {"first occurrence wins", "pcname=\"one\"\npcname=\"two\"\n", "pcname", 1, "one"},
};

// Names come from the index because the descriptions contain spaces and punctuation that test
// names cannot hold.
INSTANTIATE_TEST_SUITE_P(Cases, ReadConfNameTest, testing::ValuesIn(kLookups),
                         [](const testing::TestParamInfo<LookupCase>& i) { return "case" + std::to_string(i.index); });

// A 64-byte buffer takes 63 characters plus the terminator.
TEST(ReadConfName, LongValueIsCutToBuffer)
{
    std::string text = "pcname=\"" + std::string(200, 'a') + "\"\n";
    char val[64];
    ASSERT_EQ(ReadConfName(text.c_str(), "pcname", val, sizeof val), 1);
    EXPECT_EQ(std::string(val), std::string(63, 'a'));
}

// The one reading shared by the daemon, the scan application and the tool.
TEST(ParseUserSettings, TypedFields)
{
    // The host name goes through ValidateHostName so that rows expecting the default name compare
    // against the same text.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    ValidateHostName(host);
    // Rows show listing is on when absent or empty, or when the value is 1, 2 or 10. It is off for
    // 00 or a value without digits. Names are filtered, so "my pc*1" becomes mypc1. An empty name
    // falls back to the host name. An empty path still counts as present.
    struct Row {
        const char* what;
        const char* text;  // nullptr: no file
        bool listUp;
        const char* pcname;  // nullptr: the validated host name
        const char* scanpath;  // nullptr: key absent
        const char* ocrpath;
    } rows[] = {
        {"no file: defaults", nullptr, true, nullptr, nullptr, nullptr},
        {"as the tool writes it", "scanpath=\"/s\"\nocrpath=\"/o\"\npcname=\"desk\"\npcListUp=\"0\"\n", false, "desk",
         "/s", "/o"},
        {"listed", "pcListUp=\"1\"\n", true, nullptr, nullptr, nullptr},
        {"listing empty: on", "pcListUp=\"\"\n", true, nullptr, nullptr, nullptr},
        {"listing 00: off (the tool once read it as on)", "pcListUp=\"00\"\n", false, nullptr, nullptr, nullptr},
        {"listing 10: on", "pcListUp=\"10\"\n", true, nullptr, nullptr, nullptr},
        {"listing without digits: off", "pcListUp=\"x\"\n", false, nullptr, nullptr, nullptr},
        {"listing 2: on", "pcListUp=\"2\"\n", true, nullptr, nullptr, nullptr},
        {"name filtered to the devices' set", "pcname=\"my pc*1\"\n", true, "mypc1", nullptr, nullptr},
        {"non-ASCII name", "pcname=\"\xe5\x8f\xb0\"\n", true, "Dozov-OV", nullptr, nullptr},
        {"empty name: host name", "pcname=\"\"\n", true, nullptr, nullptr, nullptr},
        {"empty paths are present", "scanpath=\"\"\nocrpath=\"\"\n", true, nullptr, "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        UserSettings s = ParseUserSettings(r.text);
        EXPECT_EQ(s.listUp, r.listUp);
        EXPECT_EQ(s.pcname, r.pcname ? r.pcname : host);
        EXPECT_EQ(s.hasScanpath, r.scanpath != nullptr);
        EXPECT_EQ(s.scanpath, r.scanpath ? r.scanpath : "");
        EXPECT_EQ(s.hasOcrpath, r.ocrpath != nullptr);
        EXPECT_EQ(s.ocrpath, r.ocrpath ? r.ocrpath : "");
    }
    // Long values are cut to the programs' buffers.
    std::string text = "scanpath=\"" + std::string(600, 'a') + "\"\npcname=\"" + std::string(100, 'b') + "\"\n";
    UserSettings s = ParseUserSettings(text.c_str());
    EXPECT_EQ(s.scanpath, std::string(QDXR_SETTINGS_VALUE_MAX, 'a'));
    EXPECT_EQ(s.pcname, std::string(QDXR_HOSTNAME_SIZE - 1, 'b'));
}

// Keys come back in the order given, and an empty value is written as "". A file that cannot be
// opened gives OpenError.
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

// Replacing the settings: the old file stays whole and nothing is left
// behind whenever the new one cannot be written completely.
class SettingsWriter : public testing::Test {
protected:
    // kOld is written before every test so expectOldKept has a known file to compare against.
    void SetUp() override
    {
        char tmpl[] = "/tmp/home/writer.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/dxrtools.conf";
        writeFile(path_, kOld);
    }
    void TearDown() override { system(("rm -rf " + dir_).c_str()); }

    // Checks both the content and that the folder holds only the settings file, so no partly
    // written file remains.
    void expectOldKept(const char* what)
    {
        EXPECT_EQ(readFile(path_), kOld) << what;
        EXPECT_EQ(listFiles(dir_), std::vector<std::string>{"dxrtools.conf"}) << what;
    }

    static constexpr const char* kOld = "scanpath=\"/old/\"\npcname=\"old\"\n";
    std::string dir_, path_;
};

// Each call also carries a valid scanpath pair, so the whole write must be refused, not just the
// bad pair. A line feed in a value could otherwise add a pcListUp line of its own.
TEST_F(SettingsWriter, RefusesLineBreaksAndBadKeys)
{
    struct Case {
        const char* what;
        std::string key, value;
    } cases[] = {
        {"line feed in a value", "pcname", "a\npcListUp=\"0"},
        {"carriage return in a value", "pcname", "a\rb"},
        {"line feed in a key", "pc\nname", "a"},
        {"equals sign in a key", "pc=name", "a"},
        {"empty key", "", "a"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(WriteSettingsFile(path_.c_str(), {{"scanpath", "/new/"}, {c.key, c.value}})) << c.what;
        expectOldKept(c.what);
    }
}

TEST_F(SettingsWriter, FailedWriteLeavesOldFile)
{
    // A file-size limit makes the write fail as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = WriteSettingsFile(path_.c_str(), {{"scanpath", std::string(100, 's')}});
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(ok);
    expectOldKept("write beyond the size limit");
}

// A 0600 file keeps its mode when replaced. When a link is planted at the path, the path becomes a
// regular file and the link's target keeps its text.
TEST_F(SettingsWriter, KeepsModeAndReplacesPlantedLink)
{
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    ASSERT_TRUE(WriteSettingsFile(path_.c_str(), {{"pcname", "new"}}));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(path_), "pcname=\"new\"\n");

    // A link in place of the file is replaced, its target left alone.
    std::string target = dir_ + "/target";
    writeFile(target, "keep");
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    ASSERT_TRUE(WriteSettingsFile(path_.c_str(), {{"pcname", "again"}}));
    EXPECT_EQ(readFile(target), "keep");
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(path_), "pcname=\"again\"\n");
}

// The write fails when the folder is missing, and the existing settings file in dir_ is
// unaffected.
TEST_F(SettingsWriter, MissingFolderFails)
{
    std::string p = dir_ + "/no/such/dir/dxrtools.conf";
    EXPECT_FALSE(WriteSettingsFile(p.c_str(), {{"pcname", "x"}}));
    expectOldKept("missing folder");
}

// HOME is set elsewhere, yet qdxrHomeDir still returns /tmp/home, so it does not follow HOME. The
// changed HOME stays for the rest of the process.
TEST(Settings, HomeComesFromPasswordDatabase)
{
    // The sandbox points the password entry at /tmp/home and HOME elsewhere.
    setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(qdxrHomeDir(), "/tmp/home");
}

}  // namespace
