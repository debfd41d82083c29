// JPEG pages as djpeg and ImageMagick see them.
#include <gtest/gtest.h>

#include "writer_fixture.h"

using namespace wt;

namespace {

std::string writeJpeg(Job& job, const TempDir& dir, const char* name = "page.jpeg")
{
    std::string path = dir.file(name);
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_TRUE(f);
    Image_info info = job.info();
    EXPECT_EQ(save_jpeg(f, 75, job.get(), &info, nullptr), 1);
    fclose(f);
    return path;
}

struct JpegCase {
    const char* name;
    Mode mode;
    int width, height, dpi;
    const char* identify;  // "%w %h %x %y %[colorspace]" as /usr/bin/identify prints it
    int components;
};

class JpegPage : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegPage, SizeDensityAndComponents)
{
    const JpegCase& c = GetParam();
    TempDir dir;
    Page page = makePage(c.mode, c.width, c.height, c.dpi);
    Job job;
    job.setPage(page);
    std::string path = writeJpeg(job, dir);

    ToolResult id = run("/usr/bin/identify -units PixelsPerInch -format '%w %h %x %y %[colorspace]' '" + path + "'");
    ASSERT_EQ(id.status, 0);
    EXPECT_EQ(id.out, c.identify);
    // djpeg writes PGM (P5) for one component, PPM (P6) for three.
    ToolResult d = run("djpeg -pnm '" + path + "'");
    ASSERT_EQ(d.status, 0);
    int w, h, ch;
    std::vector<uint8_t> px = parsePnm(d.out, &w, &h, &ch);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(ch, c.components);
    // Baseline: SOF0 marker, no progressive SOF2.
    std::vector<uint8_t> bytes = readFile(path);
    std::string s(bytes.begin(), bytes.end());
    EXPECT_NE(s.find("\xFF\xC0"), std::string::npos);
    EXPECT_EQ(s.find("\xFF\xC2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, JpegPage,
    ::testing::Values(JpegCase{"ColourA4", Mode::Colour, 2480, 3508, 300, "2480 3508 300 300 sRGB", 3},
                      JpegCase{"Gray", Mode::Gray, 850, 1100, 100, "850 1100 100 100 Gray", 1},
                      JpegCase{"BlackWhite", Mode::BW, 1653, 700, 200, "1653 700 200 200 Gray", 1}),
    [](const auto& i) { return std::string(i.param.name); });

// Decoded pixels stay close to the page; the bilevel page holds (nearly)
// only black and white.
struct ToleranceCase {
    const char* name;
    Mode mode;
    double maxMean;
};

class JpegPixels : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(JpegPixels, CloseToTheInput)
{
    const ToleranceCase& c = GetParam();
    TempDir dir;
    Page page = makePage(c.mode, 501, 333, 300, 2);
    page.missing[100] = true;
    Job job;
    job.setPage(page);
    std::string path = writeJpeg(job, dir);
    ToolResult d = run("djpeg -pnm '" + path + "'");
    int w, h, ch;
    std::vector<uint8_t> got = parsePnm(d.out, &w, &h, &ch);
    std::vector<uint8_t> want = expectedPixels(page, c.mode == Mode::Colour);
    Diff diff = compare(got, want);
    EXPECT_LT(diff.mean, c.maxMean);
    // Row 100 never arrived: zero bytes, black for gray/colour, white bits for B/W.
    const size_t rowLen = static_cast<size_t>(w) * ch;
    double rowMean = 0;
    for (size_t i = 0; i < rowLen; ++i)
        rowMean += got[100 * rowLen + i];
    rowMean /= static_cast<double>(rowLen);
    if (c.mode == Mode::BW)
        EXPECT_GT(rowMean, 200);
    else
        EXPECT_LT(rowMean, 40);
    if (c.mode == Mode::BW) {
        size_t extreme = 0;
        for (uint8_t v : got)
            extreme += (v < 48 || v > 207);
        EXPECT_GT(static_cast<double>(extreme) / static_cast<double>(got.size()), 0.95);
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, JpegPixels,
                         ::testing::Values(ToleranceCase{"Colour", Mode::Colour, 3.0},
                                           ToleranceCase{"Gray", Mode::Gray, 2.0},
                                           ToleranceCase{"BlackWhite", Mode::BW, 12.0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(JpegPage, FullDeviceFailsWithoutEndingTheProcess)
{
    // The library's default error handler would exit(); the writer reports it.
    Page page = makePage(Mode::Colour, 640, 480);
    Job job;
    job.setPage(page);
    FILE* f = fopen("/dev/full", "wb");
    ASSERT_TRUE(f);
    Image_info info = job.info();
    EXPECT_EQ(save_jpeg(f, 75, job.get(), &info, nullptr), -1);
    fclose(f);
}

TEST(JpegPage, ImpossibleSizeFails)
{
    // Wider than JPEG can describe: refused by the compressor, not a crash.
    TempDir dir;
    Page page = makePage(Mode::Gray, 70000, 2);
    Job job;
    job.setPage(page);
    std::string path = dir.file("wide.jpeg");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    Image_info info = job.info();
    EXPECT_EQ(save_jpeg(f, 75, job.get(), &info, nullptr), -1);
    fclose(f);
}

}  // namespace
