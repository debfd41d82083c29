/*
 * Tests the loader's configuration search: how SANE_CONFIG_DIR becomes a colon-separated search
 * path, which directory's file sanei_config_open opens, and how sanei_config_read trims lines and
 * bounds what it writes. The fixture makes a temporary directory holding subdirectories a and b.
 * Each case calls sanei_config_reset_paths before changing the variable, because the path is
 * computed once and then kept, as PathIsComputedOnce checks. TearDown unsets the variable, resets
 * the path and removes the file written into /etc/sane.d, so later tests see the default search
 * again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "saneload.h"

namespace fs = std::filesystem;

namespace {

class ConfigSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // /etc/sane.d is the machine's own outside the sandbox.
        if (!getenv("QDXR_SANDBOX"))
            GTEST_SKIP() << "needs the test sandbox";
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; dir_
        // then takes the created name.
        char tmpl[] = "/tmp/saneconfig.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "a");
        fs::create_directories(dir_ / "b");
        // Drops any path cached by an earlier test so this one starts from the environment as it
        // is now.
        sanei_config_reset_paths();
    }
    void TearDown() override
    {
        // dir_ is still empty when SetUp skipped or failed before assigning it, and then there is
        // nothing to undo.
        if (dir_.empty())
            return;
        // Unset first and reset second, so the next computation of the path sees the default.
        unsetenv("SANE_CONFIG_DIR");
        sanei_config_reset_paths();
        std::error_code ec;
        // The error_code overloads make a file or directory that was never created a quiet no-op.
        fs::remove("/etc/sane.d/quildxr.conf", ec);
        fs::remove_all(dir_, ec);
    }
    static void write(const fs::path& p, const std::string& text)
    {
        // Truncating lets a later write to the same path replace the earlier contents.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << text;
    }
    // First line of the file the search opens, or "<none>".
    static std::string firstLine(const char* name)
    {
        FILE* f = sanei_config_open(name);
        if (!f)
            return "<none>";
        char buf[256];
        // "<empty>" separates a file that opened but yields no line from one that did not open at
        // all.
        std::string line = sanei_config_read(buf, sizeof buf, f) ? buf : "<empty>";
        fclose(f);
        return line;
    }
    fs::path dir_;
};

// A trailing colon appends the default /etc/sane.d after the listed directories; without it only
// the listed ones are searched.
TEST_F(ConfigSearch, SearchPathFromEnvironment)
{
    const std::string a = (dir_ / "a").string();
    const std::string b = (dir_ / "b").string();
    struct Case {
        const char* env;  // null: unset
        std::string expected;
    } cases[] = {
        {nullptr, "/etc/sane.d"},
        {"A:", a + ":/etc/sane.d"},
        {"A", a},
        {"A:B:", a + ":" + b + ":/etc/sane.d"},
        {"A:B", a + ":" + b},
    };
    for (const Case& c : cases) {
        sanei_config_reset_paths();
        if (c.env) {
            std::string v = c.env;
            // The letters A and B are placeholders for the real directories, and i jumps past each
            // inserted path so its own characters are not replaced again: for "A:" with a
            // 24-character path, i becomes 23 and the loop goes on at the colon.
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i] == 'A' || v[i] == 'B') {
                    const std::string& d = v[i] == 'A' ? a : b;
                    v.replace(i, 1, d);
                    i += d.size() - 1;
                }
            setenv("SANE_CONFIG_DIR", v.c_str(), 1);
        } else {
            unsetenv("SANE_CONFIG_DIR");
        }
        // The reset at the top of each case matters because the path is cached after the first
        // call.
        EXPECT_EQ(sanei_config_get_paths(), c.expected) << (c.env ? c.env : "(unset)");
    }
}

TEST_F(ConfigSearch, PathIsComputedOnce)
{
    // The first call fixes the path, so the second setenv has no effect until a reset.
    setenv("SANE_CONFIG_DIR", (dir_ / "a").c_str(), 1);
    std::string first = sanei_config_get_paths();
    setenv("SANE_CONFIG_DIR", (dir_ / "b").c_str(), 1);
    EXPECT_EQ(sanei_config_get_paths(), first);
}

TEST_F(ConfigSearch, OpensFirstDirectoryHoldingTheFile)
{
    // The default directory and b hold the file, a does not, so the result shows which directory
    // won.
    write("/etc/sane.d/quildxr.conf", "from-default\n");
    write(dir_ / "b" / "quildxr.conf", "from-b\n");
    struct Case {
        std::string env;
        const char* expected;
    } cases[] = {
        // Trailing colon: the directory, then the default one.
        {(dir_ / "a").string() + ":", "from-default"},
        // Without it the default directory is not searched.
        {(dir_ / "a").string(), "<none>"},
        {(dir_ / "a").string() + ":" + (dir_ / "b").string() + ":", "from-b"},
        {(dir_ / "b").string() + ":", "from-b"},
    };
    for (const Case& c : cases) {
        sanei_config_reset_paths();
        setenv("SANE_CONFIG_DIR", c.env.c_str(), 1);
        EXPECT_EQ(firstLine("quildxr.conf"), c.expected) << c.env;
    }
    // With the variable unset only the default directory is searched.
    sanei_config_reset_paths();
    unsetenv("SANE_CONFIG_DIR");
    EXPECT_EQ(firstLine("quildxr.conf"), "from-default");
    EXPECT_EQ(firstLine("missing.conf"), "<none>");
}

// Spaces, tabs and a CR are trimmed at both ends, a blank line comes back as "", a '#' line comes
// back unchanged, and a last line without a newline is still returned before the final null.
TEST_F(ConfigSearch, ReadTrimsBothEndsAndKeepsInnerBlanks)
{
    write(dir_ / "lines",
          "   usb 0x1234  0x5678   \n"
          "\t network DXR-100 \t\r\n"
          "      \n"
          "#comment\n"
          "last line without feed  ");
    FILE* f = fopen((dir_ / "lines").c_str(), "r");
    ASSERT_NE(f, nullptr);
    const char* expected[] = {"usb 0x1234  0x5678", "network DXR-100", "", "#comment",
                              "last line without feed"};
    char buf[128];
    for (const char* e : expected) {
        // A successful read returns the buffer it was given.
        ASSERT_EQ(sanei_config_read(buf, sizeof buf, f), buf);
        EXPECT_STREQ(buf, e);
    }
    EXPECT_EQ(sanei_config_read(buf, sizeof buf, f), nullptr);
    fclose(f);
}

// A size of 8 allows at most 7 characters plus the terminator, and the 'X' at index 8 shows
// nothing was written there; the rest of the long line arrives on the next call.
TEST_F(ConfigSearch, ReadNeverWritesPastTheBuffer)
{
    write(dir_ / "long", "abcdefghijkl\n");
    FILE* f = fopen((dir_ / "long").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[9];
    memset(buf, 'X', sizeof buf);
    ASSERT_NE(sanei_config_read(buf, 8, f), nullptr);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(buf[8], 'X');
    ASSERT_NE(sanei_config_read(buf, 8, f), nullptr);
    EXPECT_STREQ(buf, "hijkl");
    fclose(f);
}

}  // namespace
