// Whole jobs of QuillmontDXRscan against the simulated backend, inside the
// sandbox: what the user is told, the exit status and the files left.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "run.h"
#include "simpage.h"

namespace {

const std::string kHome = "/tmp/home";
const std::string kScans = "/tmp/home/scans";
const std::string kRecord = "/tmp/quildxr-sim.record";
const std::string kLaunchLog = "/tmp/launch.log";

std::string scanBinary() { return buildDir() + "/scan/QuillmontDXRscan"; }

class JobFlow : public testing::Test {
protected:
    void SetUp() override
    {
        sh("rm -rf /tmp/home /tmp/QuillmontDXRscan.* " + kRecord + " " + kLaunchLog +
           " /usr/lib/sane/* /etc/sane.d/* /usr/bin/xdg-open /usr/bin/gnome-open /usr/bin/xdg-email");
        sh("mkdir -p " + kScans);
        installBackend();
        setSettings("scanpath=\"" + kScans + "\"\nocrpath=\"\"\n");
        installLauncher("/usr/bin/xdg-open");
    }

    static void installBackend() { sh("cp " QDXR_SIM_BACKEND " /usr/lib/sane/libsane-quildxr.so"); }
    static void setSettings(const std::string& text)
    {
        sh("mkdir -p " + kHome + "/.QuillmontDXR");
        writeFile(kHome + "/.QuillmontDXR/dxrtools.conf", text);
    }
    static void simConf(const std::string& text) { writeFile("/etc/sane.d/quildxr-sim.conf", text); }
    static void installLauncher(const std::string& path)
    {
        writeFile(path, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + kLaunchLog + "\n", 0755);
    }

    static RunResult scan(const std::string& app, const std::string& format, const std::string& extra = "",
                          const std::string& lang = "", const std::string& tmpDir = "")
    {
        std::vector<std::string> argv = {scanBinary()};
        std::string line = "-u usb libusb:001:002 -pushscan yes -brightness 3 -contrast 3 -xdpi 100 -ydpi 100 "
                           "-scanMode 2 -paperId 16 -app " +
                           app + " -fileFormat " + format + " -duplex 0 -mixSizeMode 0 " + extra;
        for (size_t p = 0, q; p < line.size(); p = q + 1) {
            q = line.find(' ', p);
            if (q == std::string::npos)
                q = line.size();
            if (q > p)
                argv.push_back(line.substr(p, q - p));
        }
        return runProgram(argv, {"DISPLAY=", "LANG=" + lang, "TMPDIR=" + tmpDir});
    }

    static std::vector<std::string> scans() { return listFiles(kScans); }
    // Private page directories the scan application left in /tmp.
    static std::vector<std::string> tmpLeftovers()
    {
        std::string out = shOut("ls -d /tmp/QuillmontDXRscan.* 2>/dev/null");
        std::vector<std::string> dirs;
        for (size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1)
            dirs.push_back(out.substr(p, q - p));
        return dirs;
    }
};

// The text of the message box, which the program also prints when there is
// no display to show it on.
std::string boxText(const RunResult& r)
{
    const std::string tag = "QuilDXRPushScanApp: no display for the message: ";
    size_t p = r.err.find(tag);
    if (p == std::string::npos)
        return "";
    std::string t = r.err.substr(p + tag.size());
    return t.substr(0, t.size() - 1);  // the final line feed
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n') + 1); }

struct FailureCase {
    const char* name;
    const char* simConf;
    const char* app;
    const char* format;
    const char* extra;
    const char* errLine;
    const char* box;
    int filesLeft;  // files in the scan folder afterwards
};

const FailureCase kFailures[] = {
    {"cloud", "", "cloud", "tiff", "", "QuilDXRPushScanApp: Cloud is not supported.\n",
     "Error: Cloud is not supported.", 0},
    {"mixed size", "", "file", "tiff", "-mixSizeMode 1", "QuilDXRPushScanApp: Mixed size is not supported.\n",
     "Error: Mixed size is not supported.", 0},
    {"bad format word", "", "file", "raw", "", "QuilDXRPushScanApp: Invalid parameters\n",
     "Error: Invalid parameters.", 0},
    {"paper outside the table", "", "file", "tiff", "-paperId 17", "QuilDXRPushScanApp: Invalid parameters\n",
     "Error: Invalid parameters.", 0},
    {"device refuses open", "open_status=ACCESS_DENIED\n", "file", "tiff", "", "QuilDXRPushScanApp: SANE Open Error:11\n",
     "Quillmont DXR push scan failed. (Open:11)", 0},
    {"jammed on the first page", "fail_start=1:JAMMED\n", "file", "jpeg", "", "QuilDXRPushScanApp: SANE Read Error:6\n",
     "Quillmont DXR push scan failed. (Read:6)", 0},
    {"cancelled on page 2 keeps page 1 (jpeg)", "sheets=3\nfail_start=2:CANCELLED\n", "viewer", "jpeg", "",
     "QuilDXRPushScanApp: SANE Read Error:2\n", "Quillmont DXR push scan failed. (Read:2)", 1},
    {"cover open on page 2 keeps page 1 (bmp)", "sheets=2\nfail_start=2:COVER_OPEN\n", "viewer", "bmp", "",
     "QuilDXRPushScanApp: SANE Read Error:8\n", "Quillmont DXR push scan failed. (Read:8)", 1},
    {"cancelled on page 2 assembles no tiff", "sheets=3\nfail_start=2:CANCELLED\n", "file", "tiff", "",
     "QuilDXRPushScanApp: SANE Read Error:2\n", "Quillmont DXR push scan failed. (Read:2)", 0},
    {"cancelled on page 2 assembles no pdf", "sheets=3\nfail_start=2:CANCELLED\n", "file", "pdf", "",
     "QuilDXRPushScanApp: SANE Read Error:2\n", "Quillmont DXR push scan failed. (Read:2)", 0},
    {"read error mid-page", "fail_read=1:40:IO_ERROR\n", "file", "jpeg", "", "QuilDXRPushScanApp: SANE Read Error:9\n",
     "Quillmont DXR push scan failed. (Read:9)", 0},
    {"depth 0 from the backend", "depth0=1\n", "file", "tiff", "", "QuilDXRPushScanApp: SANE Read Error:4\n",
     "Quillmont DXR push scan failed. (Read:4)", 0},
    {"empty feeder, jpeg: nothing to open", "sheets=0\n", "viewer", "jpeg", "", "QuilDXRPushScanApp: Launch EXE Error\n",
     "Application Open Error.\n\nScanned file path :\n/tmp/home/scans/", 0},
    {"empty feeder, tiff: nothing to open", "sheets=0\n", "viewer", "tiff", "", "QuilDXRPushScanApp: Launch EXE Error\n",
     "Application Open Error.\n\nScanned file path :\n/tmp/home/scans/", 0},
    {"ocr without an OCR application", "", "ocr", "tiff", "", "QuilDXRPushScanApp: Launch EXE Error\n",
     "Invalid OCR application path.\n\nScanned file path :\n/tmp/home/scans/", 1},
};

class JobFailure : public JobFlow, public testing::WithParamInterface<FailureCase> {};

TEST_P(JobFailure, ToldAndExitOne)
{
    const FailureCase& c = GetParam();
    simConf(c.simConf);
    RunResult r = scan(c.app, c.format, c.extra);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(firstLine(r.err), c.errLine);
    EXPECT_EQ(boxText(r), c.box);
    EXPECT_EQ(scans().size(), static_cast<size_t>(c.filesLeft)) << testing::PrintToString(scans());
    // No page file is ever left behind in the temporary directory.
    EXPECT_TRUE(tmpLeftovers().empty()) << testing::PrintToString(tmpLeftovers());
}

INSTANTIATE_TEST_SUITE_P(Table, JobFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& i) { return "row" + std::to_string(i.index); });

// A full file system under the scan folder or the temporary folder: the job
// fails with a message, leaves no file cut short, and launches nothing.
// Each folder is a small tmpfs that runs out when the file is created, part
// way through it, or on its last bytes only. Sizes come from the same page
// written where there is room.
const std::string kTmp = "/tmp/qdxr-tmp";

enum class Where { Scans, Tmp };
enum class Fill {
    NoInode,          // not even the job's temporary folder can be made
    OneInode,         // a folder, but no file in it
    HalfFile,         // room for half of the file
    PageAndAHalf,     // the first page fits, the second does not
    AllButLastBlock,  // only the last block of the file finds no room
};

struct FullCase {
    const char* name;
    const char* format;
    int scanMode;      // 0 black and white, 2 gray, 3 colour
    int sheets;
    Where where;
    Fill fill;
    const char* refFormat;  // the format whose file size sets the room
    bool fails;
    int filesLeft;  // whole pages kept in the scan folder
};

const FullCase kFullCases[] = {
    {"jpeg, scan folder without inodes", "jpeg", 2, 1, Where::Scans, Fill::NoInode, "jpeg", true, 0},
    {"jpeg, scan folder full mid-file", "jpeg", 3, 1, Where::Scans, Fill::HalfFile, "jpeg", true, 0},
    {"jpeg, scan folder full on the last block", "jpeg", 2, 1, Where::Scans, Fill::AllButLastBlock, "jpeg", true, 0},
    {"bmp, scan folder without inodes", "bmp", 2, 1, Where::Scans, Fill::NoInode, "bmp", true, 0},
    {"bmp, scan folder full mid-file", "bmp", 0, 1, Where::Scans, Fill::HalfFile, "bmp", true, 0},
    {"bmp, scan folder full on the last block", "bmp", 2, 1, Where::Scans, Fill::AllButLastBlock, "bmp", true, 0},
    {"bmp, second page finds no room, first kept", "bmp", 2, 2, Where::Scans, Fill::PageAndAHalf, "bmp", true, 1},
    {"tiff, scan folder without inodes", "tiff", 2, 1, Where::Scans, Fill::NoInode, "tiff", true, 0},
    {"tiff, scan folder full mid-file", "tiff", 2, 1, Where::Scans, Fill::HalfFile, "tiff", true, 0},
    {"tiff, second page finds no room", "tiff", 2, 2, Where::Scans, Fill::PageAndAHalf, "tiff", true, 0},
    {"pdf, scan folder without inodes", "pdf", 2, 1, Where::Scans, Fill::NoInode, "pdf", true, 0},
    {"pdf, scan folder full", "pdf", 2, 1, Where::Scans, Fill::HalfFile, "pdf", true, 0},
    {"pdf, scan folder full on the last block", "pdf", 2, 1, Where::Scans, Fill::AllButLastBlock, "pdf", true, 0},
    {"tiff needs no temporary folder", "tiff", 2, 2, Where::Tmp, Fill::NoInode, "tiff", false, 1},
    {"pdf needs no temporary folder (jpeg pages)", "pdf", 3, 2, Where::Tmp, Fill::NoInode, "pdf", false, 1},
    {"pdf needs no temporary folder (g4 pages)", "pdf", 0, 2, Where::Tmp, Fill::NoInode, "pdf", false, 1},
    {"jpeg needs no temporary folder", "jpeg", 2, 1, Where::Tmp, Fill::NoInode, "jpeg", false, 1},
    {"bmp needs no temporary folder", "bmp", 2, 1, Where::Tmp, Fill::NoInode, "bmp", false, 1},
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public JobFlow, public testing::WithParamInterface<FullCase> {
protected:
    void TearDown() override
    {
        sh("umount " + kScans + " 2>/dev/null; umount " + kTmp + " 2>/dev/null; rm -rf " + kTmp);
    }

    // Bytes of the one file that a job of `format` with these settings
    // writes where there is room.
    long referenceSize(const FullCase& c)
    {
        simConf("sheets=1\n");
        RunResult r = scan("file", c.refFormat, "-scanMode " + std::to_string(c.scanMode));
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> files = scans();
        EXPECT_EQ(files.size(), 1u);
        struct stat st {};
        if (files.size() != 1 || stat((kScans + "/" + files[0]).c_str(), &st) != 0)
            return 0;
        sh("rm -f " + kScans + "/* " + kLaunchLog);
        return static_cast<long>(st.st_size);
    }
};

TEST_P(FullDisk, FailsWithoutCutShortFileOrLaunch)
{
    const FullCase& c = GetParam();
    const long page = 4096;
    long size = referenceSize(c);
    ASSERT_GT(size, 0);
    if (c.fill != Fill::NoInode && c.fill != Fill::OneInode) {
        ASSERT_GT(size, 2 * page) << "too small to fill part way";
    }
    std::string opts;
    switch (c.fill) {
    case Fill::NoInode: opts = "size=1m,nr_inodes=1"; break;
    case Fill::OneInode: opts = "size=1m,nr_inodes=2"; break;
    case Fill::HalfFile: opts = "size=" + std::to_string(size / 2 / page * page); break;
    case Fill::PageAndAHalf: opts = "size=" + std::to_string(((size + page - 1) / page + size / 2 / page) * page); break;
    case Fill::AllButLastBlock:
        ASSERT_NE(size % page, 0) << "no partial last block";
        opts = "size=" + std::to_string(size / page * page);
        break;
    }
    const std::string dir = c.where == Where::Scans ? kScans : kTmp;
    sh("mkdir -p " + kTmp);
    ASSERT_EQ(sh("mount -t tmpfs -o mode=1777," + opts + " qdxr-full " + dir), 0);
    simConf("sheets=" + std::to_string(c.sheets) + "\n");
    RunResult r = scan("viewer", c.format, "-scanMode " + std::to_string(c.scanMode), "", kTmp);
    std::vector<std::string> left = scans();
    EXPECT_EQ(left.size(), static_cast<size_t>(c.filesLeft)) << testing::PrintToString(left);
    EXPECT_EQ(listFiles(kTmp), std::vector<std::string>{}) << "page files left behind";
    EXPECT_EQ(shOut("ls -A " + kTmp), "") << "temporary folder left behind";
    if (!c.fails) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(readFile(kLaunchLog), "");
        return;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string prefix = "QuilDXRPushScanApp: Cannot write " + dir + "/";
    EXPECT_EQ(firstLine(r.err).rfind(prefix, 0), 0u) << r.err;
    EXPECT_EQ(boxText(r), "Quillmont DXR push scan failed.\n\nScanned file path :\n/tmp/home/scans/");
    EXPECT_EQ(readFile(kLaunchLog), "") << "launched after a failed write";
    // What is kept is whole: every page left in the folder decodes.
    for (const std::string& f : left)
        EXPECT_EQ(sh("/usr/bin/convert '" + kScans + "/" + f + "' null: 2>/dev/null"), 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk, testing::ValuesIn(kFullCases),
                         [](const testing::TestParamInfo<FullCase>& i) { return "row" + std::to_string(i.index); });

TEST_F(JobFlow, NoArgumentsDoesNothing)
{
    RunResult r = runProgram({scanBinary()}, {"DISPLAY="});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(readFile(kRecord).empty());
}

TEST_F(JobFlow, NoBackendIsAnOpenError)
{
    sh("rm -f /usr/lib/sane/libsane-quildxr.so");
    RunResult r = scan("file", "tiff");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(firstLine(r.err), "QuilDXRPushScanApp: SANE Open Error:4\n");
    EXPECT_EQ(boxText(r), "Quillmont DXR push scan failed. (Open:4)");
}

TEST_F(JobFlow, SuccessSetsSixOptionsInOrderAndLaunches)
{
    simConf("sheets=2\n");
    RunResult r = scan("file", "tiff");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> files = scans();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find(".tiff"), std::string::npos);
    // Options by number: brightness, contrast, resolution, duplex, mode, paper.
    std::string rec = readFile(kRecord);
    std::vector<std::string> options;
    for (size_t p = 0; (p = rec.find("option ", p)) != std::string::npos; ++p)
        options.push_back(rec.substr(p, rec.find('\n', p) - p));
    ASSERT_EQ(options.size(), 6u) << rec;
    EXPECT_EQ(options[0], "option 13 0 3");
    EXPECT_EQ(options[1], "option 14 0 3");
    EXPECT_EQ(options[2], "option 4 0 100");
    EXPECT_EQ(options[3], "option 5 0 None");
    EXPECT_EQ(options[4], "option 3 0 Grayscale");
    EXPECT_EQ(options[5], "option 7 0 A6");
    EXPECT_NE(rec.find("open 0 libusb:001:002\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("start 3 7\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("cancel\nclose\nexit\n"), std::string::npos) << rec;
    EXPECT_EQ(readFile(kLaunchLog), "xdg-open /tmp/home/scans/\n");
}

TEST_F(JobFlow, MissingFolderFallsBackToHomeWithWarning)
{
    setSettings("scanpath=\"/tmp/home/no-such-folder\"\n");
    RunResult r = scan("viewer", "jpeg");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(firstLine(r.err), "QuilDXRPushScanApp: Warning : Data Path Invalid\n");
    EXPECT_EQ(boxText(r), "Path does not exist.\n\nScanned file path :\n/tmp/home/");
    // The scan itself went through, into the home folder, and was opened.
    std::string launched = readFile(kLaunchLog);
    EXPECT_EQ(launched.rfind("xdg-open /tmp/home/2", 0), 0u) << launched;
}

TEST_F(JobFlow, FirstRunWritesDefaultSettings)
{
    sh("rm -rf /tmp/home/.QuillmontDXR");
    RunResult r = scan("file", "bmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ReadSettingData: Setting File open Error\n");
    EXPECT_EQ(readFile(kHome + "/.QuillmontDXR/dxrtools.conf"), "scanpath=\"/tmp/home/Quillmont/DXR/Scan/\"\n");
    EXPECT_EQ(listFiles(kHome + "/Quillmont/DXR/Scan").size(), 1u);
}

// A file that is there but cannot be opened (root reads any mode, so a link
// loop stands in for a file the user may not read) is not replaced.
TEST_F(JobFlow, UnreadableSettingsFileIsLeftAsItIs)
{
    sh("rm -rf /tmp/home/.QuillmontDXR && mkdir -p /tmp/home/.QuillmontDXR && "
       "ln -s dxrtools.conf /tmp/home/.QuillmontDXR/dxrtools.conf");
    RunResult r = scan("file", "bmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ReadSettingData: Setting File open Error\n");
    char target[64] = "";
    EXPECT_GT(readlink((kHome + "/.QuillmontDXR/dxrtools.conf").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "dxrtools.conf");
    EXPECT_EQ(listFiles(kHome + "/Quillmont/DXR/Scan").size(), 1u);
}

TEST_F(JobFlow, TwoJobsInOneSecondNeverShareAFile)
{
    simConf("sheets=2\n");
    // Run the two jobs back to back; whether or not the clock ticks between
    // them, four distinct page files must exist.
    RunResult a = scan("file", "jpeg");
    RunResult b = scan("file", "jpeg");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(scans().size(), 4u) << testing::PrintToString(scans());
}

// JPEG and BMP pages are final files: a job of one page is named by its time
// stamp alone, pages of a longer job are numbered from _001. The viewer is
// handed each of these names.
struct PageNameCase {
    const char* name;
    const char* format;
    int sheets;
    std::vector<std::string> suffixes;  // after the time stamp, in order
};

const PageNameCase kPageNames[] = {
    {"jpeg, one page", "jpeg", 1, {".jpeg"}},
    {"jpeg, two pages", "jpeg", 2, {"_001.jpeg", "_002.jpeg"}},
    {"bmp, one page", "bmp", 1, {".bmp"}},
    {"bmp, two pages", "bmp", 2, {"_001.bmp", "_002.bmp"}},
};

void PrintTo(const PageNameCase& c, std::ostream* os) { *os << c.name; }

class PageNames : public JobFlow, public testing::WithParamInterface<PageNameCase> {};

TEST_P(PageNames, ExactNamesAreWrittenAndLaunched)
{
    const PageNameCase& c = GetParam();
    simConf("sheets=" + std::to_string(c.sheets) + "\n");
    RunResult r = scan("viewer", c.format);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files = scans();
    ASSERT_EQ(files.size(), c.suffixes.size()) << testing::PrintToString(files);
    // YYYYMMDD_HHMMSS, the time of the job.
    const std::string stamp = files[0].substr(0, 15);
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{8}_[0-9]{6}"))) << files[0];
    std::vector<std::string> launched;
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i], stamp + c.suffixes[i]);
        launched.push_back("xdg-open " + kScans + "/" + stamp + c.suffixes[i]);
    }
    // One viewer per page; they start side by side, so their lines may come
    // in either order.
    std::vector<std::string> lines;
    std::string log = readFile(kLaunchLog);
    for (size_t p = 0, q; (q = log.find('\n', p)) != std::string::npos; p = q + 1)
        lines.push_back(log.substr(p, q - p));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, launched) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, PageNames, testing::ValuesIn(kPageNames),
                         [](const testing::TestParamInfo<PageNameCase>& i) { return "row" + std::to_string(i.index); });

// How a page ends, for every format: a page that ends early is padded with
// blank lines to its announced length, lines past that length are dropped,
// and a page that fails part way leaves no file of it (nor hidden rest).
struct PageEndCase {
    const char* name;
    const char* format;
    const char* simConf;
    int status;        // exit status of the job
    int filesLeft;     // files in the scan folder, hidden ones included
    int linesOfPage1;  // lines of page 1 that carry the scanner's pixels
};

const PageEndCase kPageEnds[] = {
    {"tiff, page ends early", "tiff", "short_page=1:100\n", 0, 1, 100},
    {"pdf, page ends early", "pdf", "short_page=1:100\n", 0, 1, 100},
    {"jpeg, page ends early", "jpeg", "short_page=1:100\n", 0, 1, 100},
    {"bmp, page ends early", "bmp", "short_page=1:100\n", 0, 1, 100},
    {"tiff, page runs long", "tiff", "long_page=1:50\n", 0, 1, -1},
    {"pdf, page runs long", "pdf", "long_page=1:50\n", 0, 1, -1},
    {"jpeg, page runs long", "jpeg", "long_page=1:50\n", 0, 1, -1},
    {"bmp, page runs long", "bmp", "long_page=1:50\n", 0, 1, -1},
    {"tiff, read error part way", "tiff", "fail_read=1:40:IO_ERROR\n", 1, 0, 0},
    {"pdf, read error part way", "pdf", "fail_read=1:40:IO_ERROR\n", 1, 0, 0},
    {"jpeg, read error part way", "jpeg", "fail_read=1:40:IO_ERROR\n", 1, 0, 0},
    {"bmp, read error part way", "bmp", "fail_read=1:40:IO_ERROR\n", 1, 0, 0},
    {"tiff, read error part way through page 2", "tiff", "sheets=2\nfail_read=2:300:IO_ERROR\n", 1, 0, 0},
    {"pdf, read error part way through page 2", "pdf", "sheets=2\nfail_read=2:300:IO_ERROR\n", 1, 0, 0},
    {"jpeg, read error part way through page 2 keeps page 1", "jpeg", "sheets=2\nfail_read=2:300:IO_ERROR\n", 1, 1,
     -1},
    {"bmp, read error part way through page 2 keeps page 1", "bmp", "sheets=2\nfail_read=2:300:IO_ERROR\n", 1, 1,
     -1},
};

void PrintTo(const PageEndCase& c, std::ostream* os) { *os << c.name; }

class PageEnds : public JobFlow, public testing::WithParamInterface<PageEndCase> {};

TEST_P(PageEnds, PaddedCutOrGone)
{
    const PageEndCase& c = GetParam();
    simConf(c.simConf);
    RunResult r = scan("file", c.format);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> files = scans();
    ASSERT_EQ(files.size(), static_cast<size_t>(c.filesLeft)) << testing::PrintToString(files);
    if (files.empty())
        return;
    EXPECT_NE(files[0][0], '.') << "a hidden file is left";
    // The first page as 8-bit gray, whatever the format.
    std::string image = kScans + "/" + files[0];
    if (std::string(c.format) == "pdf") {
        ASSERT_EQ(sh("pdfimages -all '" + image + "' /tmp/page"), 0);
        image = "/tmp/page-000.jpg";
    }
    std::string gray = shOut("/usr/bin/convert '" + image + "[0]' -depth 8 gray:-");
    const int width = qdxrsim::simPixels(105, 100), height = qdxrsim::simPixels(148, 100);
    ASSERT_EQ(gray.size(), static_cast<size_t>(width) * height) << "not the announced size";
    // Every line against what the scanner sent, or blank; JPEG may stray a
    // little, a wrong or shifted line strays far.
    const bool lossy = std::string(c.format) == "jpeg" || std::string(c.format) == "pdf";
    const int delivered = c.linesOfPage1 < 0 ? height : c.linesOfPage1;
    double worst = 0;
    int worstLine = -1;
    for (int y = 0; y < height; ++y) {
        long sum = 0;
        for (int x = 0; x < width; ++x) {
            int want = y < delivered ? qdxrsim::simPixel(1, x, y, 0) : 0;
            sum += std::abs(static_cast<unsigned char>(gray[static_cast<size_t>(y) * width + x]) - want);
        }
        double mean = static_cast<double>(sum) / width;
        if (mean > worst) {
            worst = mean;
            worstLine = y;
        }
    }
    EXPECT_LE(worst, lossy ? 12.0 : 0.0) << "line " << worstLine;
}

INSTANTIATE_TEST_SUITE_P(Table, PageEnds, testing::ValuesIn(kPageEnds),
                         [](const testing::TestParamInfo<PageEndCase>& i) { return "row" + std::to_string(i.index); });

// Pixels of a multi-page TIFF equal what the backend sent, blank lines where
// a page ended early.
TEST_F(JobFlow, TiffPixelsMatchTheScanner)
{
    struct ModeCase {
        int scanMode;
        int simMode;
    } modes[] = {{0, qdxrsim::kModeLineart}, {2, qdxrsim::kModeGray}, {3, qdxrsim::kModeColor}};
    for (const ModeCase& m : modes) {
        SetUp();
        simConf("sheets=2\nshort_page=2:100\n");
        RunResult r = scan("file", "tiff", "-scanMode " + std::to_string(m.scanMode));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> files = scans();
        ASSERT_EQ(files.size(), 1u);
        TIFF* t = TIFFOpen((kScans + "/" + files[0]).c_str(), "r");
        ASSERT_NE(t, nullptr);
        const int width = qdxrsim::simPixels(105, 100), height = qdxrsim::simPixels(148, 100);
        int page = 1;
        do {
            uint32_t w = 0, h = 0;
            TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
            TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
            ASSERT_EQ(static_cast<int>(w), width);
            ASSERT_EQ(static_cast<int>(h), height);
            int bpl = qdxrsim::simBytesPerLine(m.simMode, width);
            std::vector<unsigned char> got(static_cast<size_t>(TIFFScanlineSize(t))), want(static_cast<size_t>(bpl));
            int mismatches = 0;
            for (int y = 0; y < height; ++y) {
                ASSERT_EQ(TIFFReadScanline(t, got.data(), static_cast<uint32_t>(y), 0), 1);
                if (page == 2 && y >= 100)
                    std::fill(want.begin(), want.end(), 0);
                else
                    qdxrsim::simLine(page, y, m.simMode, width, want.data());
                if (memcmp(got.data(), want.data(), want.size()) != 0)
                    ++mismatches;
            }
            EXPECT_EQ(mismatches, 0) << "mode " << m.scanMode << " page " << page;
            ++page;
        } while (TIFFReadDirectory(t));
        EXPECT_EQ(page, 3);
        TIFFClose(t);
    }
}

// The option words reach the backend in the user's language, and the
// message texts come from the language file.
TEST_F(JobFlow, GermanWordsReachTheBackend)
{
    const std::string data = "/usr/local/share/quillmont/scanner/data/de";
    sh("mkdir -p " + data + " && cp " + sourceDir() + "/tests/lang/data/de/* " + data);
    simConf("accept_words=" + data + "/sane-quildxr.po\n");

    RunResult r = scan("file", "tiff", "-paperId 1", "de_DE.UTF-8");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string rec = readFile(kRecord);
    EXPECT_NE(rec.find("option 5 0 Keine\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("option 3 0 Graustufen\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("option 7 0 Brief\n"), std::string::npos) << rec;

    // Without LANG the English words are sent, and this backend refuses them;
    // the job still runs with the backend's own settings.
    sh("rm -f " + kRecord);
    r = scan("file", "tiff", "-paperId 1");
    ASSERT_EQ(r.status, 0) << r.err;
    rec = readFile(kRecord);
    EXPECT_NE(rec.find("option 3 4 Grayscale\n"), std::string::npos) << rec;

    r = scan("cloud", "tiff", "", "de_DE.UTF-8");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(boxText(r), "Fehler: Cloud wird nicht unterstützt.");
}

}  // namespace
