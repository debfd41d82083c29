// TIFF pages: the tags real tools see and the pixels that come back.
#include <gtest/gtest.h>
#include <tiffio.h>

#include "writer_fixture.h"

using namespace wt;

namespace {

struct TagCase {
    const char* name;
    Mode mode;
    int width, height, compression;
    std::vector<const char*> expect;  // lines tiffinfo must print
};

class TiffTags : public ::testing::TestWithParam<TagCase> {};

// Writes one page, runs tiffinfo on it, and requires each expected line to appear somewhere in the
// combined output.
TEST_P(TiffTags, TiffinfoShowsTheTags)
{
    const TagCase& c = GetParam();
    TempDir dir;
    Page page = makePage(c.mode, c.width, c.height);
    Job job;
    job.setPage(page);
    Image_info info = job.info();
    std::string path = dir.file("page.tif");
    // save_tiff returns 1 on success; the compression argument is the TIFF compression code, 1 for
    // none and 4 for CCITT Group 4.
    ASSERT_EQ(save_tiff(path.c_str(), 0, 0, c.compression, 75, job.get(), &info, nullptr), 1);
    ToolResult r = run("tiffinfo '" + path + "' 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* e : c.expect)
        EXPECT_NE(r.out.find(e), std::string::npos) << "missing \"" << e << "\" in\n" << r.out;
    // A single page carries no page number.
    EXPECT_EQ(r.out.find("Page Number"), std::string::npos) << r.out;
    // grep -c counts directory headers, so exactly one means the file holds a single page.
    EXPECT_EQ(run("tiffinfo '" + path + "' 2>&1 | grep -c 'TIFF directory'").out, "1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Pages, TiffTags,
    ::testing::Values(
        TagCase{"ColourA4", Mode::Colour, 2480, 3508, 1,
                {"Image Width: 2480 Image Length: 3508", "Resolution: 300, 300 pixels/inch", "Bits/Sample: 8",
                 "Samples/Pixel: 3", "Compression Scheme: None", "Photometric Interpretation: RGB color",
                 "Rows/Strip: 7440", "Orientation: row 0 top, col 0 lhs", "Planar Configuration: single image plane"}},
        TagCase{"Gray", Mode::Gray, 1000, 50, 1,
                {"Bits/Sample: 8", "Samples/Pixel: 1", "Photometric Interpretation: min-is-black", "Rows/Strip: 1000"}},
        TagCase{"BlackWhiteA4", Mode::BW, 2480, 3508, 4,
                {"Image Width: 2480 Image Length: 3508", "Resolution: 300, 300 pixels/inch", "Bits/Sample: 1",
                 "Samples/Pixel: 1", "Compression Scheme: CCITT Group 4",
                 "Photometric Interpretation: min-is-white", "Rows/Strip: 3508"}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TiffPage, ColourIsOneUncompressedStrip)
{
    TempDir dir;
    Page page = makePage(Mode::Colour, 2480, 3508);
    Job job;
    job.setPage(page);
    Image_info info = job.info();
    std::string path = dir.file("page.tif");
    ASSERT_EQ(save_tiff(path.c_str(), 0, 0, 1, 75, job.get(), &info, nullptr), 1);
    ToolResult r = run("tiffdump '" + path + "'");
    // One strip of 2480 × 3508 × 3 = 26099520 bytes means every pixel sits uncompressed in a
    // single strip.
    EXPECT_NE(r.out.find("StripByteCounts (279) LONG (4) 1<26099520>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("XResolution (282) RATIONAL (5) 1<300>"), std::string::npos) << r.out;
    // Unit 2 is inches in the TIFF standard, matching the 300 pixels/inch in the tiffinfo case.
    EXPECT_NE(r.out.find("ResolutionUnit (296) SHORT (3) 1<2>"), std::string::npos) << r.out;
}

// Every line read back through libtiff equals the line written; lines that
// never arrived come back as zero bytes.
struct PixelCase {
    const char* name;
    Mode mode;
    int width, height, compression;
    // Worked values below: colour 301 × 3 = 903, gray 300, line art (1653+7)/8 = 207 and (13+7)/8
    // = 2.
    size_t scanline;  // bytes of one TIFF row
};

class TiffPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(TiffPixels, ReadBackEqualsWritten)
{
    const PixelCase& c = GetParam();
    TempDir dir;
    Page page = makePage(c.mode, c.width, c.height, 200, 3);
    // Drops the middle and last lines, so both an interior gap and a gap at the end of the page
    // are checked.
    page.missing[c.height / 2] = true;
    page.missing[c.height - 1] = true;
    Job job;
    job.setPage(page);
    Image_info info = job.info();
    std::string path = dir.file("page.tif");
    ASSERT_EQ(save_tiff(path.c_str(), 0, 0, c.compression, 75, job.get(), &info, nullptr), 1);

    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(t);
    // The row size libtiff computes must match the packed size, or the byte comparison below would
    // be meaningless.
    ASSERT_EQ(static_cast<size_t>(TIFFScanlineSize(t)), c.scanline);
    std::vector<uint8_t> row(c.scanline);
    std::vector<uint8_t> zero(c.scanline, 0);
    int bad = 0;
    for (int y = 0; y < c.height; ++y) {
        ASSERT_EQ(TIFFReadScanline(t, row.data(), static_cast<uint32_t>(y), 0), 1) << y;
        const std::vector<uint8_t>& want = page.missing[y] ? zero : page.lines[y];
        // Every differing line is counted, but only the first three are reported, so one bad page
        // cannot flood the log.
        if (row != want && bad++ < 3)
            ADD_FAILURE() << "line " << y << " differs";
    }
    TIFFClose(t);
    EXPECT_EQ(bad, 0);

    // ImageMagick agrees on what the pixels look like (black stays black).
    bool rgb = c.mode == Mode::Colour;
    // A max difference of 0 requires the ImageMagick decode to match the synthetic page exactly;
    // for line art a missing line is expected as white, since zero bits are white under
    // min-is-white.
    Diff d = compare(decodeWithConvert(path, rgb), expectedPixels(page, rgb));
    EXPECT_EQ(d.max, 0);
}

INSTANTIATE_TEST_SUITE_P(Pages, TiffPixels,
                         ::testing::Values(PixelCase{"Colour", Mode::Colour, 301, 97, 1, 903},
                                           PixelCase{"Gray", Mode::Gray, 300, 80, 1, 300},
                                           PixelCase{"BlackWhiteG4", Mode::BW, 1653, 400, 4, 207},
                                           PixelCase{"BlackWhiteNone", Mode::BW, 13, 20, 1, 2}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(TiffPage, ShortBackendLinesArePaddedWithZeros)
{
    // A backend line shorter than the pixels need must not be over-read.
    TempDir dir;
    Page page = makePage(Mode::Gray, 64, 8);
    Job job;
    job.setPage(page);
    // The backend line is 40 bytes while 64 gray pixels need 64, so each written row must hold
    // those 40 bytes and then 24 zeros.
    job->dwLineSize = 40;
    Image_info info = job.info();
    std::string path = dir.file("short.tif");
    ASSERT_EQ(save_tiff(path.c_str(), 0, 0, 1, 75, job.get(), &info, nullptr), 1);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(t);
    std::vector<uint8_t> row(64);
    for (uint32_t y = 0; y < 8; ++y) {
        ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
        EXPECT_TRUE(std::equal(row.begin(), row.begin() + 40, page.lines[y].begin()));
        EXPECT_TRUE(std::all_of(row.begin() + 40, row.end(), [](uint8_t v) { return v == 0; }));
    }
    TIFFClose(t);
}

TEST(TiffPage, UncreatableFileFails)
{
    TempDir dir;
    Page page = makePage(Mode::Gray, 16, 4);
    Job job;
    job.setPage(page);
    Image_info info = job.info();
    // The parent directory does not exist, so the file cannot be created.
    std::string path = dir.file("no-such-dir/page.tif");
    // Failure is reported as -1, and no partial file may be left behind.
    EXPECT_EQ(save_tiff(path.c_str(), 0, 0, 1, 75, job.get(), &info, nullptr), -1);
    EXPECT_FALSE(exists(path));
}

}  // namespace
