// The language file: its search by LANG, its sections and entries, and the
// order of language file, compiled-in tables and English default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "rcres.h"
#include "rctfile.h"
#include "textids.h"

namespace {

// ---------------------------------------------------------------------------
// Search

struct SearchCase {
    const char* lang;  // null: unset
    std::vector<std::string> paths;
};

// The candidates are language_region, language, then en_US, en, and the folder itself. A bare
// language gets a region (sv to sv_SE, de to de_DE), an encoding suffix such as .UTF-8 is dropped,
// a given region is kept (de_AT), and C gets none. An unset or empty LANG gives an empty folder
// name, so "/d//F" comes first, and it names the same file as "/d/F".
const SearchCase kSearches[] = {
    {nullptr, {"/d//F", "/d//F", "/d/en_US/F", "/d/en/F", "/d/F"}},
    {"", {"/d//F", "/d//F", "/d/en_US/F", "/d/en/F", "/d/F"}},
    {"sv", {"/d/sv_SE/F", "/d/sv/F", "/d/en_US/F", "/d/en/F", "/d/F"}},
    {"de", {"/d/de_DE/F", "/d/de/F", "/d/en_US/F", "/d/en/F", "/d/F"}},
    {"ja_JP.UTF-8", {"/d/ja_JP/F", "/d/ja/F", "/d/en_US/F", "/d/en/F", "/d/F"}},
    {"cs", {"/d/cs_CZ/F", "/d/cs/F", "/d/en_US/F", "/d/en/F", "/d/F"}},
    {"en", {"/d/en_US/F", "/d/en/F", "/d/en_US/F", "/d/en/F", "/d/F"}},
    {"zh", {"/d/zh_CN/F", "/d/zh/F", "/d/en_US/F", "/d/en/F", "/d/F"}},
    {"ja", {"/d/ja_JP/F", "/d/ja/F", "/d/en_US/F", "/d/en/F", "/d/F"}},
    {"C", {"/d/C/F", "/d/C/F", "/d/en_US/F", "/d/en/F", "/d/F"}},
    {"de_AT", {"/d/de_AT/F", "/d/de/F", "/d/en_US/F", "/d/en/F", "/d/F"}},
};

TEST(RctSearch, CandidatesInOrder)
{
    for (const SearchCase& c : kSearches)
        EXPECT_EQ(CRctFile::SearchPaths("/d/", "F", c.lang), c.paths) << (c.lang ? c.lang : "(unset)");
}

class RctFiles : public testing::Test {
protected:
    // Each test gets a fresh directory of its own; dir_ ends in "/", the form in which these tests
    // pass the folder to Load.
    void SetUp() override
    {
        char tmpl[] = "/tmp/rct.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
    }
    void TearDown() override
    {
        // Removes the directory and LANG, so no later test inherits either.
        system(("rm -rf " + dir_).c_str());
        unsetenv("LANG");
    }
    // A file in `sub` ("" for the data folder) whose common string 1 names it.
    void put(const std::string& sub)
    {
        // mkdir's result is not checked, so a folder that already exists is reused.
        if (!sub.empty())
            mkdir((dir_ + sub).c_str(), 0755);
        // The file holds only a [string] section, whose entry 1 the tests read back as
        // LoadDlgString(0, 1).
        std::ofstream(dir_ + sub + (sub.empty() ? "" : "/") + "DXRTOOLS.RCT")
            << "[string]\n1=" << (sub.empty() ? "top" : sub) << "\n";
    }
    std::string dir_;
};

TEST_F(RctFiles, FirstExistingCandidateWins)
{
    struct Case {
        const char* lang;
        std::vector<std::string> present;
        const char* found;  // null: none opened
    } cases[] = {
        {"de_DE.UTF-8", {"de_DE", "de", "en", ""}, "de_DE"},
        {"de_DE.UTF-8", {"de", "en_US", ""}, "de"},
        {"sv", {"sv", "en_US"}, "sv"},
        {"ja_JP.UTF-8", {"en_US", "en", ""}, "en_US"},
        {"fr", {"en", ""}, "en"},
        {nullptr, {"en", ""}, "top"},
        {"fr", {}, nullptr},
    };
    for (const auto& c : cases) {
        // Clearing the folder's contents keeps one case's files from counting in the next. For
        // example, de_DE.UTF-8 without de_DE falls to de, and ja_JP.UTF-8 with only en_US, en and
        // the top file falls to en_US. With LANG unset, the first candidate names the top-level
        // file, so "top" wins over en.
        system(("rm -rf " + dir_ + "*").c_str());
        for (const auto& p : c.present)
            put(p);
        if (c.lang)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        CRctFile rct;
        // With a found file that holds common strings, Load returns true; with no file, it returns
        // false and string 1 stays null.
        EXPECT_EQ(rct.Load(dir_.c_str(), "DXRTOOLS.RCT"), c.found != nullptr) << c.lang;
        const char* got = rct.LoadDlgString(0, 1);
        EXPECT_STREQ(got, c.found) << (c.lang ? c.lang : "(unset)");
    }
}

TEST_F(RctFiles, DirectoryInTheWayIsSkipped)
{
    setenv("LANG", "de", 1);
    // The first candidate exists but is a directory; Load must pass over it to de rather than
    // fail.
    mkdir((dir_ + "de_DE").c_str(), 0755);
    mkdir((dir_ + "de_DE/DXRTOOLS.RCT").c_str(), 0755);
    put("de");
    CRctFile rct;
    EXPECT_TRUE(rct.Load(dir_.c_str(), "DXRTOOLS.RCT"));
    EXPECT_STREQ(rct.LoadDlgString(0, 1), "de");
}

// ---------------------------------------------------------------------------
// Contents

CRctFile* parsed(const std::string& text)
{
    // The caller owns the returned object.
    auto* rct = new CRctFile;
    // fmemopen reads the string in place, so the text must stay alive until fclose, which happens
    // before the return.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    rct->LoadRctFile(f);
    fclose(f);
    return rct;
}

struct Lookup {
    uint16_t dialog, id;
    const char* text;  // null: absent
};

struct ContentCase {
    const char* what;
    std::string file;
    std::vector<Lookup> lookups;
};

// Cut after 1023 bytes, the rest would read as an entry "2=tail".
const std::string kLong(1021, 'x');
// The expected value keeps the long part and "2=tail" together as one value.
const std::string kLongValue = kLong + "2=tail";

// [string] is dialog 0, and section names match in any case. An unknown escape such as \q keeps
// only the letter, and a trailing backslash is dropped. Wrapped, [dlg65637] would be 101 and 65537
// would be 1, so both lookups must fail.
const ContentCase kContents[] = {
    {"sections and entries", "[String]\n1=one\n[DLG101]\n111=General\n[dlg102]\n211=Network\n",
     {{0, 1, "one"}, {101, 111, "General"}, {102, 211, "Network"}, {101, 211, nullptr}, {103, 1, nullptr}}},
    {"escapes", "[dlg101]\n5=two\\nlines\n6=a\\\\b\\tc\\qd\\\n", {{101, 5, "two\nlines"}, {101, 6, "a\\b\tcqd"}}},
    {"DialogInfo is string 0; 0 and words ignored", "[dlg100]\ndialoginfo=Info\n0=zero\nabc=word\n 7=blank\n",
     {{100, 0, "Info"}, {100, 7, "blank"}}},
    {"value keeps blanks and later equals signs", "[dlg100]\n8= a = b \n", {{100, 8, " a = b "}}},
    {"carriage returns removed", "[string]\r\n1=one\r\n2=two\r\r\n", {{0, 1, "one"}, {0, 2, "two"}}},
    {"lines before the first header ignored", "1=early\n[string]\n2=late\n", {{0, 1, nullptr}, {0, 2, "late"}}},
    {"comments and lines without = ignored", "[string]\n;1=c\n2 two\n3=three\n", {{0, 1, nullptr}, {0, 2, nullptr}, {0, 3, "three"}}},
    {"unknown header keeps the current section", "[dlg101]\n1=a\n[other]\n2=b\n[dlg]\n3=c\n[dlgx]\n4=d\n",
     {{101, 1, "a"}, {101, 2, "b"}, {101, 3, "c"}, {101, 4, "d"}}},
    {"header without ] ignored", "[dlg101]\n1=a\n[dlg102\n2=b\n", {{101, 2, "b"}, {102, 2, nullptr}}},
    {"later entry replaces", "[string]\n1=first\n1=second\n", {{0, 1, "second"}}},
    {"later section replaces the whole section", "[dlg101]\n1=a\n2=b\n[dlg102]\n1=x\n[dlg101]\n2=c\n",
     {{101, 1, nullptr}, {101, 2, "c"}, {102, 1, "x"}}},
    {"long line is one entry", "[string]\n1=" + kLong + "2=tail\n3=next\n",
     {{0, 1, kLongValue.c_str()}, {0, 2, nullptr}, {0, 3, "next"}}},
    {"numbers above 65535 ignored, not wrapped", "[dlg65637]\n1=wrapped\n[string]\n65537=wrapped\n65535=max\n99999999999999999999=big\n",
     {{101, 1, nullptr}, {0, 1, nullptr}, {0, 65535, "max"}}},
    {"section numbers up to 65535", "[dlg65535]\n1=last\n", {{65535, 1, "last"}}},
    {"last line without line feed", "[string]\n1=end", {{0, 1, "end"}}},
};

TEST(RctContents, Table)
{
    for (const ContentCase& c : kContents) {
        std::unique_ptr<CRctFile> rct(parsed(c.file));
        for (const Lookup& l : c.lookups) {
            const char* got = rct->LoadDlgString(l.dialog, l.id);
            // An absent text is checked against null exactly, so an empty string would fail.
            if (l.text)
                EXPECT_STREQ(got, l.text) << c.what << " (" << l.dialog << "," << l.id << ")";
            else
                EXPECT_EQ(got, nullptr) << c.what << " (" << l.dialog << "," << l.id << ") = " << got;
        }
    }
}

TEST_F(RctFiles, LoadResultNeedsCommonEntries)
{
    struct Case {
        const char* text;
        bool result;
    } cases[] = {
        {"[string]\n1=a\n[dlg101]\n1=b\n", true},
        {"[dlg101]\n1=b\n", false},
        {"[string]\n[dlg101]\n1=b\n", false},
    };
    for (const auto& c : cases) {
        std::ofstream(dir_ + "DXRTOOLS.RCT", std::ios::trunc) << c.text;
        CRctFile rct;
        // Load returns true only when the [string] section holds at least one entry; an empty
        // section counts as none.
        EXPECT_EQ(rct.Load(dir_.c_str(), "DXRTOOLS.RCT"), c.result) << c.text;
        // The dialog sections are used either way.
        EXPECT_STREQ(rct.LoadDlgString(101, 1), "b") << c.text;
    }
    // Load starts from nothing.
    std::ofstream(dir_ + "DXRTOOLS.RCT", std::ios::trunc) << "[dlg102]\n1=c\n";
    CRctFile rct;
    rct.Load(dir_.c_str(), "DXRTOOLS.RCT");
    // A second Load starts from nothing, so the entries are not kept twice.
    rct.Load(dir_.c_str(), "DXRTOOLS.RCT");
    EXPECT_STREQ(rct.LoadDlgString(102, 1), "c");
    // Clear drops the dialog sections as well.
    rct.Clear();
    EXPECT_EQ(rct.LoadDlgString(102, 1), nullptr);
}

TEST(RctStrings, SetGetCountClear)
{
    CRctFile::CRctStrings s;
    char text[] = "abc";
    s.SetString(3, text);
    text[0] = 'X';  // a private copy was kept
    s.SetString(4, "d");
    // Setting an id again replaces its text, so the count stays 2.
    s.SetString(4, "e");
    EXPECT_STREQ(s.GetString(3), "abc");
    EXPECT_STREQ(s.GetString(4), "e");
    EXPECT_EQ(s.GetString(5), nullptr);
    EXPECT_EQ(s.GetCount(), 2);
    s.Clear();
    EXPECT_EQ(s.GetCount(), 0);
    EXPECT_EQ(s.GetString(3), nullptr);
}

// ---------------------------------------------------------------------------
// Compiled-in texts and images

const RcString kDeStrings[] = {{10, "Werkzeuge"}, {20, "Zwanzig"}};
const RcString kEnStrings[] = {{10, "Tools"}};
// Dialog 101 shares kDeStrings with a count of 1, so only id 10 is visible there and id 20 is
// absent.
const RcDialog kDe[] = {{100, kDeStrings, 2}, {101, kDeStrings, 1}};
const RcDialog kEn[] = {{100, kEnStrings, 1}};
// Names match in any case ("EN" for "en", "DE" for "de"), and each level is in ascending order.
// The last entry has no name, and no name lookup reaches it: "fr" finds nothing.
const RcLanguage kLangs[] = {{"de", kDe, 2}, {"EN", kEn, 1}, {nullptr, kEn, 1}};

TEST(RcTables, BinarySearchAtEachLevel)
{
    struct Case {
        const char* lang;
        uint16_t dialog, id;
        const char* text;
    } cases[] = {
        {"de", 100, 10, "Werkzeuge"}, {"DE", 100, 20, "Zwanzig"}, {"en", 100, 10, "Tools"},
        {"de", 101, 10, "Werkzeuge"}, {"de", 101, 20, nullptr},   {"de", 102, 10, nullptr},
        {"fr", 100, 10, nullptr},     {"de", 100, 15, nullptr},
    };
    for (const auto& c : cases) {
        // The search goes by language, then dialog, then id; a miss at any level gives null.
        const char* got = rc_find_string(kLangs, 3, c.lang, c.dialog, c.id);
        if (c.text)
            EXPECT_STREQ(got, c.text) << c.lang << " " << c.dialog << " " << c.id;
        else
            EXPECT_EQ(got, nullptr) << c.lang << " " << c.dialog << " " << c.id;
    }
}

TEST(RcTables, ShippedProgramFallsBackToEnglish)
{
    // The shipped program's own tables answer neither lookup, so rc_text must fall back: without a
    // file it gives the English default.
    EXPECT_EQ(rc_load_string(100, 10), nullptr);
    EXPECT_EQ(rc_load_Pixbuf(100), nullptr);
    EXPECT_STREQ(rc_text(nullptr, rctext::kWindowTitle), "Quillmont DXR Tools");
    std::unique_ptr<CRctFile> rct(parsed("[dlg100]\n10=Werkzeuge\n"));
    // kWindowTitle is read from dialog 100, id 10, of the file; kTabGeneral, missing from the
    // file, falls back to English.
    EXPECT_STREQ(rc_text(rct.get(), rctext::kWindowTitle), "Werkzeuge");
    EXPECT_STREQ(rc_text(rct.get(), rctext::kTabGeneral), "General");
    // A "%" in a translation is text, never a format.
    std::unique_ptr<CRctFile> pct(parsed("[dlg103]\n311=%s%n%s\n"));
    EXPECT_STREQ(rc_text(pct.get(), rctext::kSearching), "%s%n%s");
}

// The stream starts with six big-endian 32-bit header words: magic, total length, pixel type, row
// stride, width and height, 24 bytes in all. Then come `pixels` bytes, where byte i holds i modulo
// 256.
std::vector<uint8_t> pixdata(uint32_t length, uint32_t type, uint32_t stride, uint32_t w, uint32_t h, size_t pixels)
{
    std::vector<uint8_t> out;
    auto be = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(v >> s));
    };
    be(0x47646b50);  // "GdkP"
    be(length);
    be(type);
    be(stride);
    be(w);
    be(h);
    for (size_t i = 0; i < pixels; ++i)
        out.push_back(static_cast<uint8_t>(i));
    return out;
}

TEST(RcTables, PixbufFromStream)
{
    // RGBA, 8-bit samples, not run-length encoded.
    auto good = pixdata(24 + 64, 0x01010002, 16, 4, 4, 64);
    // 4 by 4 pixels at a stride of 16, 4 bytes each, make 64 bytes after the 24-byte header.
    GdkPixbuf* pb = rc_pixbuf_from_stream(good.data(), good.size());
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pb), 4);
    EXPECT_EQ(gdk_pixbuf_get_height(pb), 4);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pb));
    // Pixel byte 20 was written as 20.
    EXPECT_EQ(gdk_pixbuf_get_pixels(pb)[20], 20);
    good.assign(good.size(), 0);  // the pixels were copied, not borrowed
    EXPECT_EQ(gdk_pixbuf_get_pixels(pb)[20], 20);
    g_object_unref(pb);

    // The header claims 64 pixel bytes, but only 20 follow.
    auto truncated = pixdata(24 + 64, 0x01010002, 16, 4, 4, 20);
    EXPECT_EQ(rc_pixbuf_from_stream(truncated.data(), truncated.size()), nullptr);
    auto badMagic = good;
    badMagic[0] = 'X';
    EXPECT_EQ(rc_pixbuf_from_stream(badMagic.data(), badMagic.size()), nullptr);
    // 10 bytes are shorter than the 24-byte header.
    EXPECT_EQ(rc_pixbuf_from_stream(good.data(), 10), nullptr);
}

}  // namespace
