// Message texts and backend catalogue, read from language files installed in
// the sandbox's private data directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lang.h"
#include "params.h"

namespace fs = std::filesystem;

namespace {

// Paths are formed by appending relative names directly onto this directory, matching how the
// expected paths are built below.
const std::string kData = QDXR_LANG_DATA_DIR;

void writeFile(const std::string& path, const std::string& content)
{
    // Parent directories are created first because ofstream does not create them; a failed write
    // is not checked here.
    fs::create_directories(fs::path(path).parent_path());
    // Binary mode writes the CR bytes of the CRLF cases to the file unchanged.
    std::ofstream(path, std::ios::binary) << content;
}

// Takes ownership of a malloc'd result and frees it. A null result becomes "(null)", so it fails
// against the empty string the path cases expect when no file should be found.
std::string takeString(char* heap)
{
    std::string s = heap ? heap : "(null)";
    free(heap);
    return s;
}

// Copies the global list by following pNext from pItemStart, so comparisons see stored order and
// any duplicates.
std::vector<std::pair<std::string, std::string>> items()
{
    std::vector<std::pair<std::string, std::string>> v;
    for (LOCAL_LANG_ITEM* i = arrLocalLang.pItemStart; i; i = i->pNext)
        v.emplace_back(i->szKey, i->szValue);
    return v;
}

// Each test starts with an empty data directory, LANG unset and no list.
class LangFiles : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        // Freeing the list also returns the word tables to English, as a sample test below checks.
        freeLangItem(&arrLocalLang);
        unsetenv("LANG");
        // Created before iterating so directory_iterator does not throw when the directory does
        // not exist yet.
        fs::create_directories(kData);
        // Only the entries are removed; the directory itself stays for the next test.
        for (const auto& e : fs::directory_iterator(kData))
            fs::remove_all(e.path());
    }
    // Installs `po` as the catalogue of language "xx" and reads it.
    static void loadCatalogue(const std::string& po)
    {
        writeFile(kData + "xx/sane-quildxr.po", po);
        setenv("LANG", "xx", 1);
        // An ASSERT inside a helper returns only from the helper, so the calling test goes on to
        // its checks after a failure here.
        ASSERT_EQ(initLangStr(), 0);
    }
};

// --- Looking up a message in the RCT text -----------------------------------

struct MessageCase {
    const char* name;
    const char* text;
    int id;
    // Expected return: 1 when the identifier line is found, 0 otherwise.
    int found;
    // Expected buffer content; "default" means the call must leave the buffer untouched.
    const char* value;
};

// Lets gtest print the case's name in failure messages instead of the struct's raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class ReadLangINIDataTest : public testing::TestWithParam<MessageCase> {};

// Going by the rows, a match is a line that follows a line feed and starts with the decimal
// identifier and then '='. The first line of the text therefore never matches. The first match
// wins whatever its section, and the rest of the line is copied with CR and backslashes kept as
// written.
TEST_P(ReadLangINIDataTest, Value)
{
    const MessageCase& c = GetParam();
    // Pre-filled so a miss, which must leave the buffer alone, can be told apart from an empty
    // value, which writes "".
    char out[512] = "default";
    EXPECT_EQ(ReadLangINIData(c.text, c.id, out, sizeof out), c.found);
    EXPECT_STREQ(out, c.value);
}

// In the '1001 =a' row neither the line with a blank before '=' nor the longer identifier 10010
// matches, so the third line gives c.
const MessageCase kMessages[] = {
    {"no text", nullptr, 1001, 0, "default"},
    {"plain", "[String]\n1001=Fehlgeschlagen.\n", 1001, 1, "Fehlgeschlagen."},
    {"identifier on the first line is not found", "1001=Erste\n", 1001, 0, "default"},
    {"first occurrence wins, whatever the section",
     "[DLG101]\n1001=eins\n[String]\n1001=zwei\n", 1001, 1, "eins"},
    {"carriage return stays", "[String]\r\n1002=Fehler\r\n1003=x\r\n", 1002, 1, "Fehler\r"},
    {"last line without line feed", "[String]\n1008=Ende", 1008, 1, "Ende"},
    {"escapes are not decoded", "[String]\n1005=a\\nb\n", 1005, 1, "a\\nb"},
    {"needs = right after the number", "[String]\n1001 =a\n10010=b\n1001=c\n", 1001, 1, "c"},
    {"longer identifier does not match", "[String]\n11001=x\n", 1001, 0, "default"},
    {"value may hold =", "[String]\n1006=a=b\n", 1006, 1, "a=b"},
    {"empty value", "[String]\n1004=\n1005=x\n", 1004, 1, ""},
    {"empty text", "", 1000, 0, "default"},
};

// Cases are named case0, case1 and so on by index, because gtest accepts only letters, digits and
// underscores in test names.
INSTANTIATE_TEST_SUITE_P(Cases, ReadLangINIDataTest, testing::ValuesIn(kMessages),
                         [](const testing::TestParamInfo<MessageCase>& i) { return "case" + std::to_string(i.index); });

// A 700-byte value read with a limit of 512 gives 511 x's plus the terminator. The '#' fill from
// byte 512 to the end of the larger array proves nothing is written past the stated size.
TEST(ReadLangINIData, LongValueIsCutToTheBuffer)
{
    std::string text = "[String]\n1003=" + std::string(700, 'x') + "\n1004=y\n";
    char out[600];
    memset(out, '#', sizeof out);
    ASSERT_EQ(ReadLangINIData(text.c_str(), 1003, out, 512), 1);
    EXPECT_EQ(std::string(out), std::string(511, 'x'));
    for (size_t i = 512; i < sizeof out; ++i)
        ASSERT_EQ(out[i], '#') << "written past the buffer at " << i;
}

// --- Choosing the files by LANG ---------------------------------------------

struct PathCase {
    const char* name;
    const char* lang;  // null: unset
    std::vector<std::string> files;  // relative to the data directory
    const char* rct;   // expected, relative; "" none
    const char* po;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// Mixes in the fixture so each parameterised path case starts with an empty directory and LANG
// unset.
class LangPathTest : public LangFiles, public testing::WithParamInterface<PathCase> {};

TEST_P(LangPathTest, ChoosesFile)
{
    const PathCase& c = GetParam();
    // Files hold dummy text because only their existence decides the choice.
    for (const auto& f : c.files)
        writeFile(kData + f, "x\n");
    // A null lang leaves LANG unset, which differs from the empty-string case that sets LANG to
    // "".
    if (c.lang)
        setenv("LANG", c.lang, 1);
    // An empty relative name means no file is expected, shown as an empty string; anything else is
    // expected as a full path.
    auto expect = [](const char* rel) { return *rel ? kData + rel : std::string(); };
    EXPECT_EQ(takeString(getLangFilePathPushScan()), expect(c.rct));
    EXPECT_EQ(takeString(getLangFilePath()), expect(c.po));
}

// From the rows: the part of LANG before the dot is tried as a directory first, then its first two
// letters. A LANG that is already short is used whole. The RCT file and the catalogue are searched
// independently. Files lying directly in the data directory are never chosen.
const PathCase kPaths[] = {
    {"LANG unset uses nothing", nullptr, {"DXRTOOLS.RCT", "sane-quildxr.po", "de/DXRTOOLS.RCT"}, "", ""},
    {"LANG empty uses nothing", "", {"DXRTOOLS.RCT", "sane-quildxr.po"}, "", ""},
    {"ll_CC before ll", "de_DE.UTF-8",
     {"de_DE/DXRTOOLS.RCT", "de/DXRTOOLS.RCT", "de_DE/sane-quildxr.po", "de/sane-quildxr.po"},
     "de_DE/DXRTOOLS.RCT", "de_DE/sane-quildxr.po"},
    {"ll when ll_CC is missing", "de_DE.UTF-8", {"de/DXRTOOLS.RCT", "de/sane-quildxr.po"},
     "de/DXRTOOLS.RCT", "de/sane-quildxr.po"},
    {"each file searched on its own", "de_DE.UTF-8", {"de_DE/DXRTOOLS.RCT", "de/sane-quildxr.po"},
     "de_DE/DXRTOOLS.RCT", "de/sane-quildxr.po"},
    {"neither exists", "fr_FR.UTF-8", {"de/DXRTOOLS.RCT", "DXRTOOLS.RCT"}, "", ""},
    {"no country mapping for two letters", "ja", {"ja_JP/DXRTOOLS.RCT", "ja/sane-quildxr.po"},
     "", "ja/sane-quildxr.po"},
    {"short LANG used whole", "C", {"C/DXRTOOLS.RCT"}, "C/DXRTOOLS.RCT", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, LangPathTest, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<PathCase>& i) { return "case" + std::to_string(i.index); });

// checkLangFilePath reports whether a path exists. ReadPushScanLangData returns the whole file as
// a malloc'd string: an empty string for an empty file, and null for a missing path or a
// directory.
TEST_F(LangFiles, ReadsWholeFileOrNothing)
{
    std::string body = "[String]\r\n1001=Fehler\r\n";
    writeFile(kData + "de/DXRTOOLS.RCT", body);
    writeFile(kData + "de/empty.RCT", "");

    EXPECT_EQ(checkLangFilePath((kData + "de/DXRTOOLS.RCT").c_str()), 1);
    EXPECT_EQ(checkLangFilePath((kData + "fr/DXRTOOLS.RCT").c_str()), 0);
    EXPECT_EQ(takeString(ReadPushScanLangData((kData + "de/DXRTOOLS.RCT").c_str())), body);
    EXPECT_EQ(takeString(ReadPushScanLangData((kData + "de/empty.RCT").c_str())), "");
    EXPECT_EQ(ReadPushScanLangData((kData + "fr/DXRTOOLS.RCT").c_str()), nullptr);
    EXPECT_EQ(ReadPushScanLangData((kData + "de").c_str()), nullptr);
}

// --- Reading the backend catalogue -------------------------------------------

using Items = std::vector<std::pair<std::string, std::string>>;

struct CatalogueCase {
    const char* name;
    std::string po;
    // Key and value pairs in the order the list holds them.
    Items expected;
};

void PrintTo(const CatalogueCase& c, std::ostream* os) { *os << c.name; }

class CatalogueTest : public LangFiles, public testing::WithParamInterface<CatalogueCase> {};

TEST_P(CatalogueTest, Items)
{
    loadCatalogue(GetParam().po);
    EXPECT_EQ(items(), GetParam().expected);
    // iItemCount must agree with the number of nodes reached through pNext.
    EXPECT_EQ(arrLocalLang.iItemCount, static_cast<int>(GetParam().expected.size()));
}

const CatalogueCase kCatalogues[] = {
    {"header and comments are not stored",
     "# comment\nmsgid \"\"\nmsgstr \"\"\n\"Language: xx\\n\"\n\n#: file.c:1\nmsgid \"Color\"\nmsgstr \"Farbe\"\n",
     {{"Color", "Farbe"}}},
    {"empty translation is skipped",
     "msgid \"None\"\nmsgstr \"\"\n\nmsgid \"Color\"\nmsgstr \"Farbe\"\n",
     {{"Color", "Farbe"}}},
    {"msgstr continued after an empty first line",
     "msgid \"Flip on Long Edge\"\nmsgstr \"\"\n\"Wenden an der \"\n\"langen Kante\"\n\nmsgid \"A4\"\nmsgstr \"A4\"\n",
     {{"Flip on Long Edge", "Wenden an der langen Kante"}, {"A4", "A4"}}},
    {"msgid continued",
     "msgid \"\"\n\"Black and \"\n\"White\"\nmsgstr \"Schwarzweiß\"\n",
     {{"Black and White", "Schwarzweiß"}}},
    {"escapes decoded in both",
     "msgid \"8.5\\\"x13\\\"\"\nmsgstr \"a\\tb\\nc\\rd\\\\e\\qf\"\n",
     {{"8.5\"x13\"", "a\tb\nc\rd\\eqf"}}},
    {"backslash at the end is dropped", "msgid \"K\"\nmsgstr \"abc\\\"\n", {{"K", "abc"}}},
    {"CRLF line ends and leading blanks",
     "  msgid \"Color\"\r\n\tmsgstr \"Farbe\"\r\nmsgid \"Grayscale\"\r\nmsgstr \"Graustufen\"\r\n",
     {{"Color", "Farbe"}, {"Grayscale", "Graustufen"}}},
    {"last entry without final line feed is stored once",
     "msgid \"Color\"\nmsgstr \"\"\n\"Far\"\n\"be\"",
     {{"Color", "Farbe"}}},
    {"msgstr without msgid is ignored",
     "msgstr \"lost\"\nmsgid \"Color\"\nmsgstr \"Farbe\"\n",
     {{"Color", "Farbe"}}},
    {"msgid without msgstr is not stored",
     "msgid \"Orphan\"\n\nmsgid \"Color\"\nmsgstr \"Farbe\"\n",
     {{"Color", "Farbe"}}},
    {"file order kept, duplicates kept",
     "msgid \"Color\"\nmsgstr \"Farbe\"\nmsgid \"Grayscale\"\nmsgstr \"Grau\"\nmsgid \"Color\"\nmsgstr \"Bunt\"\n",
     {{"Color", "Farbe"}, {"Grayscale", "Grau"}, {"Color", "Bunt"}}},
    {"empty file", "", {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CatalogueTest, testing::ValuesIn(kCatalogues),
                         [](const testing::TestParamInfo<CatalogueCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(LangFiles, CatalogueLineLongerThanTheLineBuffer)
{
    // The overlong line is read in pieces; the entries after it still count.
    loadCatalogue("msgid \"Long\"\nmsgstr \"" + std::string(3000, 'a') +
                  "\"\nmsgid \"Color\"\nmsgstr \"Farbe\"\n");
    Items got = items();
    // Exactly two entries: the later pieces of the overlong line must not be stored as an extra
    // entry.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "Long");
    // Only part of the 3000 a's survives, less than 1024 bytes of it.
    EXPECT_LT(got[0].second.size(), 1024u);
    EXPECT_EQ(got[0].second.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>("Color", "Farbe")));
}

// Six 500-byte continuation lines join to 3000 bytes and are cut to 1023 bytes plus the
// terminator: 500 a's, 500 b's and 23 c's. The msgid built the same way is cut to 1023 k's, and
// the entry after both must still be read.
TEST_F(LangFiles, JoinedTranslationIsCutToTheBuffer)
{
    std::string po = "msgid \"Long\"\nmsgstr \"\"\n";
    for (int i = 0; i < 6; ++i)
        po += "\"" + std::string(500, static_cast<char>('a' + i)) + "\"\n";
    po += "msgid \"\"\n";
    for (int i = 0; i < 6; ++i)
        po += "\"" + std::string(500, 'k') + "\"\n";
    po += "msgstr \"cut key\"\nmsgid \"Color\"\nmsgstr \"Farbe\"\n";
    loadCatalogue(po);
    Items got = items();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].second, std::string(500, 'a') + std::string(500, 'b') + std::string(23, 'c'));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>(std::string(1023, 'k'), "cut key")));
    EXPECT_EQ(got[2].first, "Color");
}

// A catalogue lying directly in the data directory is ignored, both with LANG unset and with no
// matching language directory. initLangStr still returns 0 and leaves the list empty.
TEST_F(LangFiles, NoCatalogueLeavesTheListEmpty)
{
    writeFile(kData + "sane-quildxr.po", "msgid \"Color\"\nmsgstr \"Farbe\"\n");
    ASSERT_EQ(initLangStr(), 0);  // LANG unset
    EXPECT_EQ(arrLocalLang.iItemCount, 0);
    setenv("LANG", "de_DE.UTF-8", 1);
    ASSERT_EQ(initLangStr(), 0);  // no de_DE or de directory
    EXPECT_EQ(arrLocalLang.pItemStart, nullptr);
}

// A second read frees the first list instead of appending to it.
TEST_F(LangFiles, ReadingAgainReplacesTheList)
{
    loadCatalogue("msgid \"Color\"\nmsgstr \"Farbe\"\n");
    loadCatalogue("msgid \"Grayscale\"\nmsgstr \"Graustufen\"\n");
    EXPECT_EQ(items(), (Items{{"Grayscale", "Graustufen"}}));
}

// When nothing matches, getLocalStr returns the very pointer it was given, which the address
// comparisons check. Matching is exact and case-sensitive, a trailing blank included, and with
// duplicate keys the first in file order wins.
TEST_F(LangFiles, GetLocalStrMatchesExactlyAndFirstWins)
{
    const char* key = "Color";
    EXPECT_EQ(getLocalStr(key), key);  // empty list: the key itself
    loadCatalogue("msgid \"Color\"\nmsgstr \"Farbe\"\nmsgid \"Color\"\nmsgstr \"Bunt\"\n");
    EXPECT_STREQ(getLocalStr("Color"), "Farbe");
    EXPECT_EQ(getLocalStr("color"), std::string("color"));
    const char* other = "Color ";
    EXPECT_EQ(getLocalStr(other), other);
}

// --- Translating the word tables ---------------------------------------------

std::vector<std::string> tableWords()
{
    // Reads the current word of every translatable table in a fixed order; kEnglish and kGerman
    // follow that order entry by entry.
    std::vector<std::string> v;
    for (const auto& p : paper_sizes)
        v.emplace_back(p.name);
    for (const char* w : paper_source_list)
        v.emplace_back(w);
    for (const char* w : duplex_list)
        v.emplace_back(w);
    for (const char* w : scan_mode_list)
        v.emplace_back(w);
    v.emplace_back(user_define_word);
    return v;
}

// Order: paper sizes, paper sources, duplex choices, scan modes, then the user-define word.
const std::vector<std::string> kEnglish = {
    "A4", "Letter", "Legal", "B5(ISO)", "B5(JIS)", "16K", "8.5\"x13\"", "A5", "8.5\"x13.4\"", "B6(ISO)",
    "B6(JIS)", "A6-R", "Long Paper", "A5-R", "B6-R(ISO)", "B6-R(JIS)", "A6", "Flatbed", "Document Feeder",
    "None", "Flip on Long Edge", "Flip on Short Edge", "Black and White", "Grayscale", "Color", "User Define"};

const std::vector<std::string> kGerman = {
    "A4", "Brief", "US-Legal", "B5 (ISO)", "B5 (JIS)", "16K", "8,5\"x13\"", "A5", "8,5\"x13,4\"", "B6 (ISO)",
    "B6 (JIS)", "A6 quer", "Langes Papier", "A5 quer", "B6 quer (ISO)", "B6 quer (JIS)", "A6", "Flachbett",
    "Dokumenteneinzug", "Keine", "Wenden an der langen Kante", "Wenden an der kurzen Kante", "Schwarzweiß",
    "Graustufen", "Farbe", "Benutzerdefiniert"};

void installSample()
{
    // Copies the sample German files from the source tree. copy_file throws when the target
    // exists, which the fixture's emptied directory rules out.
    for (const char* f : {"DXRTOOLS.RCT", "sane-quildxr.po"})
        fs::copy_file(std::string(QDXR_SOURCE_DIR) + "/tests/lang/data/de/" + f, kData + "de/" + f);
}

// With LANG unset nothing is loaded, so initLangValue must leave each table entry as it was, down
// to the same pointer for the colour mode.
TEST_F(LangFiles, WordTablesStayEnglishWithoutLang)
{
    fs::create_directories(kData + "de");
    installSample();
    const char* colour = scan_mode_list[2];
    initLangStr();
    initLangValue();
    EXPECT_EQ(tableWords(), kEnglish);
    EXPECT_EQ(scan_mode_list[2], colour);
}

// The sample catalogue must translate every table word. Preview coming back unchanged shows that a
// key without a stored translation falls back to itself.
TEST_F(LangFiles, SampleGermanCatalogueTranslatesEveryWord)
{
    fs::create_directories(kData + "de");
    installSample();
    setenv("LANG", "de_DE.UTF-8", 1);
    ASSERT_EQ(initLangStr(), 0);
    ASSERT_EQ(initLangValue(), 0);
    EXPECT_EQ(tableWords(), kGerman);
    // Untranslated option titles and the fuzzy empty entry are not words.
    EXPECT_STREQ(getLocalStr("Preview"), "Preview");

    // The tables point into the list; freeing it puts the English back.
    freeLangItem(&arrLocalLang);
    EXPECT_EQ(tableWords(), kEnglish);

    // Translating again starts from the English words, not the German ones.
    loadCatalogue("msgid \"Color\"\nmsgstr \"Couleur\"\n");
    initLangValue();
    EXPECT_STREQ(scan_mode_list[2], "Couleur");
    // Grayscale has no entry in this catalogue, so it must come back in English.
    EXPECT_STREQ(scan_mode_list[1], "Grayscale");
}

// Each message from 1000 to 1015 must exist in the sample RCT file and hold no CR or LF. Since
// ReadLangINIData keeps CR, the sample file must not use CRLF line ends.
TEST_F(LangFiles, SampleGermanMessages)
{
    fs::create_directories(kData + "de");
    installSample();
    setenv("LANG", "de_DE.UTF-8", 1);
    char* path = getLangFilePathPushScan();
    ASSERT_EQ(std::string(path), kData + "de/DXRTOOLS.RCT");
    char* text = ReadPushScanLangData(path);
    free(path);
    ASSERT_NE(text, nullptr);
    for (int id = 1000; id <= 1015; ++id) {
        char out[512] = "";
        EXPECT_EQ(ReadLangINIData(text, id, out, sizeof out), 1) << id;
        EXPECT_EQ(strpbrk(out, "\r\n"), nullptr) << id;
    }
    char out[512];
    ASSERT_EQ(ReadLangINIData(text, 1002, out, sizeof out), 1);
    EXPECT_STREQ(out, "Fehler beim Öffnen der Anwendung.");
    free(text);
}

}  // namespace
