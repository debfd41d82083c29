/*
 * Tests initPushParam on push-scan command lines: each table row is split into words behind a
 * program name, handed over as argc and argv, and the return code is compared. When a row is
 * accepted, only the fields the row sets are compared with the filled job, so most rows check one
 * or two values. Results in the table are 0 for an accepted line, 1 for a missing or bad option, 2
 * for the cloud app and 3 for a mixed size request. Two further tests bound the device name and
 * check the words and tables used to describe a scan.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "params.h"

namespace {

// Rows are aggregates filled by position in the order scanType, brightness, resX, resY, adf,
// chADF, paper, device: a row that checks only paper writes -1 for every earlier field, and -1 or
// null means unchecked.
struct ParamCase {
    const char* name;
    const char* args;  // blank separated, after the program name
    int result;
    // Checked only when result is 0.
    int scanType = -1, brightness = -1, resX = -1, resY = -1, adf = -1, chADF = -1, paper = -1;
    const char* device = nullptr;
};

// Every value here is checked by the first row: scan type 2, brightness 3, 300 by 300, adf 0,
// chADF 0 and paper 0.
const char* const kDaemonLine =
    "-u usb libusb:001:002 -pushscan yes -brightness 3 -contrast 3 -xdpi 300 -ydpi 300 -scanMode 2 "
    "-paperId 0 -app file -fileFormat tiff -duplex 0 -mixSizeMode 0";

// Without -scanMode, -brightness, -xdpi and -ydpi the job gets 3, 3, 200 and 200, as the defaults
// and pushscan rows expect. Option names match in any case, values only exactly. An error before
// -app cloud returns 1, while -app cloud before an error returns 2. Numbers read like atoi, so
// "abc" gives 0 and "+19" gives 19. Paper ids 0 to 16 pass, 17 and -1 fail. Duplex 3 sets adf 3
// but chADF 0.
const ParamCase kCases[] = {
    {"daemon's full line", kDaemonLine, 0, 2, 3, 300, 300, 0, 0, 0, "libusb:001:002"},
    {"defaults", "-u network quildxr:192.0.2.7 -app viewer -fileFormat pdf", 0, 3, 3, 200, 200, 0, 0, 0,
     "quildxr:192.0.2.7"},
    {"option names ignore case", "-U usb d -APP viewer -FILEFORMAT jpeg", 0},
    {"values do not ignore case", "-u usb d -app Viewer -fileFormat jpeg", 1},
    {"raw is not a format", "-u usb d -app file -fileFormat raw", 1},
    {"unknown interface", "-u serial d -app file -fileFormat tiff", 1},
    {"cloud wins over later errors", "-app cloud -u serial d", 2},
    {"earlier error wins over cloud", "-u serial d -app cloud", 1},
    {"mixed size 0 accepted", "-u usb d -app file -fileFormat bmp -mixSizeMode 0", 0},
    {"mixed size 1 refused", "-u usb d -app file -fileFormat bmp -mixSizeMode 1", 3},
    {"duplex 3 scans one side", "-u usb d -app file -fileFormat bmp -duplex 3", 0, -1, -1, -1, -1, 3, 0},
    {"duplex 1", "-u usb d -app file -fileFormat bmp -duplex 1", 0, -1, -1, -1, -1, 1, 1},
    {"duplex 2", "-u usb d -app file -fileFormat bmp -duplex 2", 0, -1, -1, -1, -1, 2, 2},
    {"brightness keeps low 8 bits", "-u usb d -app file -fileFormat bmp -brightness 260", 0, -1, 4},
    {"xdpi and ydpi stored apart", "-u usb d -app file -fileFormat bmp -xdpi 300 -ydpi 600", 0, -1, -1, 300, 600},
    {"resolution keeps low 16 bits", "-u usb d -app file -fileFormat bmp -xdpi 65836", 0, -1, -1, 300},
    {"text without digits reads 0", "-u usb d -app file -fileFormat bmp -scanMode abc", 0, 0},
    {"leading blanks and sign", "-u usb d -app file -fileFormat bmp -scanMode +19", 0, 19},
    {"missing -u", "-app file -fileFormat tiff", 1},
    {"missing -app", "-u usb d -fileFormat tiff", 1},
    {"missing -fileFormat", "-u usb d -app file", 1},
    {"paper 16 is the last entry", "-u usb d -app file -fileFormat tiff -paperId 16", 0, -1, -1, -1, -1, -1, -1, 16},
    {"paper 17 is outside the table", "-u usb d -app file -fileFormat tiff -paperId 17", 1},
    {"negative paper", "-u usb d -app file -fileFormat tiff -paperId -1", 1},
    {"option without its value", "-u usb d -app file -fileFormat tiff -xdpi", 1},
    {"-u without device name", "-app file -fileFormat tiff -u usb", 1},
    {"stray tokens are skipped", "junk -u usb d more -app file -fileFormat tiff", 0},
    {"pushscan tokens change nothing", "-pushscan yes -u usb d -app ocr -fileFormat tiff", 0, 3, 3, 200, 200},
};

// The program name is put first because initPushParam counts argv[0] in argc; any run of blanks
// separates words.
std::vector<std::string> split(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out{"QuillmontDXRscan"};
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

class InitPushParamTest : public testing::TestWithParam<ParamCase> {};

TEST_P(InitPushParamTest, Result)
{
    const ParamCase& c = GetParam();
    // The strings in words back the pointers in argv and must live until the call returns.
    std::vector<std::string> words = split(c.args);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    // A closing null as in a real argv; argc is taken from words, so it does not count it.
    argv.push_back(nullptr);
    // Zeroed so that fields initPushParam leaves alone read 0, not stack contents.
    QuilDXR_PushScan_DEV job{};
    ASSERT_EQ(initPushParam(&job, static_cast<int>(words.size()), argv.data()), c.result) << c.name;
    // A refused line leaves the job unchecked, so rows with a nonzero result only test the code.
    if (c.result != 0)
        return;
    const PUSHSCANPARAM& p = job.pushParam;
    if (c.scanType >= 0) {
        EXPECT_EQ(p.ScanType, c.scanType) << c.name;
    }
    if (c.brightness >= 0) {
        // Row "brightness keeps low 8 bits" expects 260 to be stored as 260 - 256 = 4.
        EXPECT_EQ(p.Brightness, c.brightness) << c.name;
    }
    if (c.resX >= 0) {
        // Row "resolution keeps low 16 bits" expects 65836 to be stored as 65836 - 65536 = 300.
        EXPECT_EQ(p.Resolution_X, c.resX) << c.name;
    }
    if (c.resY >= 0) {
        EXPECT_EQ(p.Resolution_Y, c.resY) << c.name;
    }
    if (c.adf >= 0) {
        EXPECT_EQ(p.adf, c.adf) << c.name;
    }
    if (c.chADF >= 0) {
        // chADF lives in the job itself, not in pushParam, and differs from adf for duplex 3.
        EXPECT_EQ(job.chADF, c.chADF) << c.name;
    }
    if (c.paper >= 0) {
        EXPECT_EQ(p.PaperSize, c.paper) << c.name;
    }
    if (c.device) {
        EXPECT_STREQ(job.devicename, c.device) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, InitPushParamTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ParamCase>& i) { return "row" + std::to_string(i.index); });

TEST(InitPushParam, LongDeviceNameIsBounded)
{
    // The name is longer than devicename can hold; the test expects its first 63 characters and no
    // more.
    std::string dev(200, 'x');
    std::vector<std::string> words = {"p", "-u", "usb", dev, "-app", "file", "-fileFormat", "tiff"};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    QuilDXR_PushScan_DEV job{};
    // This argv has no closing null; argc is 8, counting "p" as the program name.
    ASSERT_EQ(initPushParam(&job, static_cast<int>(argv.size()), argv.data()), 0);
    EXPECT_EQ(std::string(job.devicename), std::string(63, 'x'));
}

TEST(ScanWords, ModeAndDuplexCodes)
{
    struct Row {
        int scanType;
        const char* word;
        int bpp;
    } rows[] = {{0, "Black and White", 1}, {2, "Grayscale", 8}, {1, "Color", 24},
                {3, "Color", 24},          {19, "Color", 24},   {0x12, "Grayscale", 8}};
    // Scan types 0, 2 and 0x12 and types 1, 3 and 19 are checked as B&W 1 bit, Grayscale 8 bits
    // and Color 24 bits; each pair of word and depth comes from the same type.
    for (const Row& r : rows) {
        PUSHSCANPARAM p{};
        p.ScanType = static_cast<uint8_t>(r.scanType);
        EXPECT_STREQ(scanModeWord(p), r.word) << r.scanType;
        EXPECT_EQ(bitsPerPixelFor(p), r.bpp) << r.scanType;
    }
    EXPECT_STREQ(duplexWord(0), "None");
    EXPECT_STREQ(duplexWord(1), "Flip on Short Edge");
    EXPECT_STREQ(duplexWord(2), "Flip on Long Edge");
    // Entry 6 of the paper table must carry that name, and entry 16, the last one the parser
    // accepts, the flag 0x10000.
    EXPECT_STREQ(paper_sizes[6].name, "8.5\"x13\"");
    EXPECT_EQ(paper_sizes[16].supportedPaperFlag, 0x10000u);
}

}  // namespace
