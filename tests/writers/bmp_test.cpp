// Bitmaps: header fields, palette, row layout, and what ImageMagick reads.
#include <gtest/gtest.h>

#include "writer_fixture.h"

using namespace wt;

namespace {

// Little-endian readers for header fields. The top byte is widened to uint32_t before shifting,
// because a byte promoted to int and shifted left by 24 could land in the sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t off)
{
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
uint32_t le16(const std::vector<uint8_t>& b, size_t off) { return b[off] | (b[off + 1] << 8); }

// Writes the job's current page with saveBMP (0 means success) and returns the file's bytes for
// inspection.
std::vector<uint8_t> writeBmp(Job& job, const std::string& path)
{
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_TRUE(f);
    EXPECT_EQ(saveBMP(f, job.get(), nullptr), 0);
    fclose(f);
    return readFile(path);
}

struct BmpCase {
    const char* name;
    Mode mode;
    int width, height;
    // offBits is 54 header bytes plus 4 palette bytes per colour: 54 + 2×4 = 62 for BW, 54 + 256×4
    // = 1078 for gray, and 54 for colour. rowSize is a line padded to a multiple of 4 bytes: 1653
    // bits is 207 bytes, padded to 208, and 101 colour pixels are 303 bytes, padded to 304.
    uint32_t offBits, rowSize, colours;
};

class BmpPage : public ::testing::TestWithParam<BmpCase> {};

TEST_P(BmpPage, HeaderPaletteAndPixels)
{
    const BmpCase& c = GetParam();
    TempDir dir;
    Page page = makePage(c.mode, c.width, c.height, 300, 5);
    // One line is marked missing, so the written file also covers a gap in the scan.
    page.missing[1] = true;
    Job job;
    job.setPage(page);
    std::string path = dir.file("page.bmp");
    std::vector<uint8_t> b = writeBmp(job, path);

    ASSERT_GE(b.size(), 54u);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(le32(b, 2), b.size());
    EXPECT_EQ(b.size(), c.offBits + c.rowSize * c.height);
    EXPECT_EQ(le32(b, 6), 0u);
    EXPECT_EQ(le32(b, 10), c.offBits);
    EXPECT_EQ(le32(b, 14), 40u);
    EXPECT_EQ(le32(b, 18), static_cast<uint32_t>(c.width));
    EXPECT_EQ(le32(b, 22), static_cast<uint32_t>(c.height));
    EXPECT_EQ(le16(b, 26), 1u);
    // The bit count at offset 28 is compared with the Mode value itself, so this check relies on
    // each Mode value equalling its bits per pixel.
    EXPECT_EQ(le16(b, 28), static_cast<uint32_t>(c.mode));
    EXPECT_EQ(le32(b, 30), 0u);
    EXPECT_EQ(le32(b, 34), 0u);
    EXPECT_EQ(le32(b, 38), 0u);
    EXPECT_EQ(le32(b, 42), 0u);
    EXPECT_EQ(le32(b, 46), c.colours);
    EXPECT_EQ(le32(b, 50), c.colours);
    for (uint32_t i = 0; i < c.colours; ++i) {
        // The bilevel palette maps index 0 to white and index 1 to black, while gray uses an
        // identity ramp. Each entry is stored as blue, green, red and a zero byte.
        uint8_t v = c.mode == Mode::BW ? (i == 0 ? 255 : 0) : static_cast<uint8_t>(i);
        uint8_t want[4] = {v, v, v, 0};
        EXPECT_TRUE(std::equal(want, want + 4, b.begin() + 54 + 4 * i)) << "palette entry " << i;
    }

    // Bottom-up: the file's first row is the page's last line.
    std::vector<uint8_t> last(b.begin() + c.offBits, b.begin() + c.offBits + c.rowSize);
    if (c.mode == Mode::Colour) {
        for (int x = 0; x < c.width; ++x) {
            // BMP stores colour pixels blue first, so the first byte of each file pixel is the
            // page's third byte and the third is the page's first.
            EXPECT_EQ(last[3 * x], page.lines[c.height - 1][3 * x + 2]);
            EXPECT_EQ(last[3 * x + 2], page.lines[c.height - 1][3 * x]);
        }
    } else {
        EXPECT_TRUE(std::equal(page.lines[c.height - 1].begin(), page.lines[c.height - 1].end(), last.begin()));
    }
    // The padding bytes after the line's data must all be zero.
    EXPECT_TRUE(std::all_of(last.begin() + page.lineBytes(), last.end(), [](uint8_t v) { return v == 0; }));

    ToolResult id = run("/usr/bin/identify -format '%w %h' '" + path + "'");
    EXPECT_EQ(id.status, 0);
    EXPECT_EQ(id.out, std::to_string(c.width) + " " + std::to_string(c.height));
    bool rgb = c.mode == Mode::Colour;
    Diff d = compare(decodeWithConvert(path, rgb), expectedPixels(page, rgb));
    EXPECT_EQ(d.max, 0);
}

INSTANTIATE_TEST_SUITE_P(Pages, BmpPage,
                         ::testing::Values(BmpCase{"BlackWhite", Mode::BW, 1653, 40, 62, 208, 2},
                                           BmpCase{"Gray", Mode::Gray, 301, 30, 1078, 304, 256},
                                           BmpCase{"Colour", Mode::Colour, 101, 20, 54, 304, 0},
                                           BmpCase{"ColourThreeWide", Mode::Colour, 3, 4, 54, 12, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(BmpPage, ThreePixelColourRowsExactly)
{
    TempDir dir;
    Page page = makePage(Mode::Colour, 3, 2);
    page.lines[0] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    page.lines[1] = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    Job job;
    job.setPage(page);
    std::vector<uint8_t> b = writeBmp(job, dir.file("p.bmp"));
    std::vector<uint8_t> want = {13, 12, 11, 16, 15, 14, 19, 18, 17, 0, 0, 0,
                                 3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0};
    ASSERT_EQ(b.size(), 54u + 24u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()), want);
}

TEST(BmpPage, RefusesWhatIsNotABitmapOrCannotBeWritten)
{
    Page page = makePage(Mode::Gray, 64, 4);
    Job job;
    job.setPage(page);
    // Writes to /dev/full fail for lack of space, and saveBMP must report that as -1.
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_TRUE(full);
    EXPECT_EQ(saveBMP(full, job.get(), nullptr), -1);
    fclose(full);
    // A job claiming 16 bits per pixel is refused with -1, even when the file itself can be
    // written.
    job->wBitsPerPixel = 16;
    TempDir dir;
    FILE* f = fopen(dir.file("x.bmp").c_str(), "wb");
    EXPECT_EQ(saveBMP(f, job.get(), nullptr), -1);
    fclose(f);
}

}  // namespace
