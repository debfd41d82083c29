// End of job: multi-page TIFF and PDF assembly, page files removed, the list
// naming the one output file.
#include <gtest/gtest.h>
#include <tiffio.h>

#include "writer_fixture.h"

using namespace wt;

namespace {

// Fills the three job fields that createDestFile reads: the type string, the folder with a
// trailing slash, and the full destination path. Each snprintf is bounded by its fixed buffer, so
// a long path is truncated rather than overrunning it.
void setJob(Job& job, const TempDir& out, const char* type, const char* base)
{
    snprintf(job->fileType, sizeof job->fileType, "%s", type);
    snprintf(job->strDstFolderPath, sizeof job->strDstFolderPath, "%s/", out.path().c_str());
    snprintf(job->strDstFilePath, sizeof job->strDstFilePath, "%s/%s", out.path().c_str(), base);
}

// One multi-page TIFF run: the name used for the test instance, the mode of the scanned pages, and
// the compression each page file is written with.
struct MultiCase {
    const char* name;
    Mode mode;
    int compression;
};

class TiffJob : public ::testing::TestWithParam<MultiCase> {};

TEST_P(TiffJob, ThreePagesInOneFile)
{
    const MultiCase& c = GetParam();
    TempDir pagesDir, outDir;
    Job job;
    setJob(job, outDir, "tiff", "20240131_174502.tiff");
    std::vector<Page> pages;
    // Three 1653-by-300 pages at 200 dpi, with the last argument running from 1 to 3 across the
    // pages.
    for (unsigned i = 0; i < 3; ++i)
        pages.push_back(makePage(c.mode, 1653, 300, 200, i + 1));
    for (size_t i = 0; i < pages.size(); ++i) {
        // setPage must come before each writePageFile, which writes the job's current page into
        // the page folder. createDestFile later finds that file and removes it, which leaves
        // pagesDir empty.
        job.setPage(pages[i]);
        ASSERT_TRUE(writePageFile(job, pagesDir.file("page" + std::to_string(i)), false, c.compression));
    }
    // Zero means the pages were merged. Afterwards the destination path must be unchanged, the
    // page folder empty, and the job's list reduced to the single output file.
    ASSERT_EQ(createDestFile(job.get()), 0);

    std::string out = outDir.file("20240131_174502.tiff");
    EXPECT_EQ(std::string(job->strDstFilePath), out);
    EXPECT_TRUE(pagesDir.entries().empty());
    EXPECT_EQ(outDir.entries(), std::vector<std::string>{"20240131_174502.tiff"});
    ASSERT_EQ(job.fileCount(), 1);
    EXPECT_EQ(std::string(job->pImageFileList->filePath), out);

    ToolResult info = run("tiffinfo '" + out + "' 2>&1");
    // tiffinfo prints the page number as index-total, so three pages must show 0-3, 1-3 and 2-3.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(info.out.find("Page Number: " + std::to_string(i) + "-3"), std::string::npos) << info.out;
    EXPECT_EQ(run("tiffinfo '" + out + "' 2>&1 | grep -c 'TIFF directory'").out, "3\n");
    ToolResult dump = run("tiffdump '" + out + "'");
    // A SubFileType value of 2 is the TIFF flag for one page of a multi-page document, and all
    // three directories must carry it.
    EXPECT_EQ(run("tiffdump '" + out + "' | grep -c 'SubFileType (254) LONG (4) 1<2>'").out, "3\n") << dump.out;
    // Each page keeps its single strip.
    EXPECT_EQ(run("tiffdump '" + out + "' | grep -cE 'StripByteCounts \\(279\\) [A-Z]+ \\([0-9]\\) 1<'").out, "3\n")
        << dump.out;

    // Raw strips copied unchanged: every page decodes to what was scanned.
    TIFF* t = TIFFOpen(out.c_str(), "r");
    ASSERT_TRUE(t);
    for (int p = 0; p < 3; ++p) {
        // Each directory is read back scanline by scanline and compared with the rows the page was
        // built from. The test counts mismatches rather than asserting once per row, which keeps a
        // failure to one message per page.
        ASSERT_EQ(TIFFSetDirectory(t, static_cast<uint16_t>(p)), 1);
        std::vector<uint8_t> row(pages[p].lineBytes());
        int bad = 0;
        for (int y = 0; y < pages[p].height; ++y) {
            ASSERT_EQ(TIFFReadScanline(t, row.data(), static_cast<uint32_t>(y), 0), 1);
            bad += row != pages[p].lines[y];
        }
        EXPECT_EQ(bad, 0) << "page " << p;
    }
    TIFFClose(t);
    bool rgb = c.mode == Mode::Colour;
    // The [1] suffix makes ImageMagick decode only the second page, so a reader other than libtiff
    // must agree on a middle page too.
    Diff d = compare(decodeWithConvert(out + "[1]", rgb), expectedPixels(pages[1], rgb));
    EXPECT_EQ(d.max, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TiffJob,
                         ::testing::Values(MultiCase{"BlackWhiteG4", Mode::BW, QDXR_COMPRESSION_G4},
                                           MultiCase{"Colour", Mode::Colour, QDXR_COMPRESSION_NONE}),
                         [](const auto& i) { return std::string(i.param.name); });

// The upper-case type TIFF still produces a TIFF file. With a single page, the file gets neither a
// PageNumber nor a SubFileType tag.
TEST(TiffJobFile, OnePageHasNoPageNumber)
{
    TempDir pagesDir, outDir;
    Job job;
    setJob(job, outDir, "TIFF", "one.tiff");
    Page page = makePage(Mode::Gray, 200, 100);
    job.setPage(page);
    ASSERT_TRUE(writePageFile(job, pagesDir.file("p"), false, 1));
    ASSERT_EQ(createDestFile(job.get()), 0);
    ToolResult d = run("tiffdump '" + outDir.file("one.tiff") + "'");
    EXPECT_EQ(d.out.find("PageNumber"), std::string::npos) << d.out;
    EXPECT_EQ(d.out.find("SubFileType"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("ImageWidth (256)"), std::string::npos) << d.out;
}

// Whatever the format, an existing file keeps its bytes; the job's output
// gets the next free name, which the job record and its list then hold.
struct TakenCase {
    const char* name;
    const char* type;
    const char* base;
    // This is the name the writer must fall back to: -2 goes before the extension, so s.tiff
    // becomes s-2.tiff.
    const char* chosen;
};

class TakenName : public ::testing::TestWithParam<TakenCase> {};

TEST_P(TakenName, PicksAnotherName)
{
    const TakenCase& c = GetParam();
    TempDir pagesDir, outDir;
    Job job;
    setJob(job, outDir, c.type, c.base);
    // The taken file holds text no writer would produce, so any overwrite would show in the
    // readText check below.
    for (const char* n : {c.base}) {
        FILE* f = fopen(outDir.file(n).c_str(), "w");
        fputs("earlier scan", f);
        fclose(f);
    }
    Page page = makePage(Mode::BW, 100, 50);
    job.setPage(page);
    ASSERT_TRUE(writePageFile(job, pagesDir.file("p"), false, QDXR_COMPRESSION_G4));
    ASSERT_EQ(createDestFile(job.get()), 0);
    EXPECT_EQ(readText(outDir.file(c.base)), "earlier scan");
    EXPECT_EQ(std::string(job->strDstFilePath), outDir.file(c.chosen));
    ASSERT_EQ(job.fileCount(), 1);
    EXPECT_EQ(std::string(job->pImageFileList->filePath), outDir.file(c.chosen));
    EXPECT_TRUE(pagesDir.entries().empty());
    // The fallback file is checked with the tool that suits its format, and an exit status of 0
    // means that tool accepted it.
    std::string check = std::string(c.type) == "pdf" ? "qpdf --check '" : "tiffinfo '";
    EXPECT_EQ(run(check + outDir.file(c.chosen) + "' >/dev/null 2>&1").status, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, TakenName,
                         ::testing::Values(TakenCase{"Tiff", "tiff", "s.tiff", "s-2.tiff"},
                                           TakenCase{"Pdf", "pdf", "s.pdf", "s-2.pdf"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Assemble, PdfJobLeavesOneFile)
{
    TempDir pagesDir, outDir;
    Job job;
    setJob(job, outDir, "pdf", "20240131_174502.pdf");
    Page gray = makePage(Mode::Gray, 300, 200, 100);
    job.setPage(gray);
    // The same gray page is written twice as separate JPEG page files, giving the two pages that
    // pdfinfo must then report.
    ASSERT_TRUE(writePageFile(job, pagesDir.file("a"), true, QDXR_COMPRESSION_JPEG));
    ASSERT_TRUE(writePageFile(job, pagesDir.file("b"), true, QDXR_COMPRESSION_JPEG));
    ASSERT_EQ(createDestFile(job.get()), 0);
    EXPECT_TRUE(pagesDir.entries().empty());
    ASSERT_EQ(job.fileCount(), 1);
    std::string out = outDir.file("20240131_174502.pdf");
    EXPECT_EQ(std::string(job->pImageFileList->filePath), out);
    EXPECT_EQ(run("qpdf --check '" + out + "' >/dev/null 2>&1").status, 0);
    EXPECT_NE(run("pdfinfo '" + out + "'").out.find("Pages:           2"), std::string::npos);
}

TEST(Assemble, FailuresStillRemoveThePageFiles)
{
    for (const char* type : {"tiff", "pdf"}) {
        SCOPED_TRACE(type);
        TempDir pagesDir, outDir;
        Job job;
        // The destination lies in a folder that does not exist, so no output can be created. The
        // page file must still be deleted and the job's list left empty.
        setJob(job, outDir, type, "no-such-folder/out");
        Page page = makePage(Mode::BW, 100, 50);
        job.setPage(page);
        ASSERT_TRUE(writePageFile(job, pagesDir.file("p"), false, QDXR_COMPRESSION_G4));
        EXPECT_EQ(createDestFile(job.get()), -1);
        EXPECT_TRUE(pagesDir.entries().empty());
        EXPECT_EQ(job.fileCount(), 0);
    }
}

TEST(Assemble, TiffJobWithoutReadablePagesWritesNothing)
{
    TempDir pagesDir, outDir;
    Job job;
    setJob(job, outDir, "tiff", "empty.tiff");
    // With no page files listed at all, createDestFile fails and creates nothing.
    EXPECT_EQ(createDestFile(job.get()), -1);  // no pages at all
    EXPECT_TRUE(outDir.entries().empty());

    // A listed page whose file was never written, with nPages claiming one page, is also a failure
    // that leaves the output folder empty.
    job.addFile(pagesDir.file("never-written"), FILETYPE_TIFF, 4);
    job->nPages = 1;
    EXPECT_EQ(createDestFile(job.get()), -1);
    EXPECT_TRUE(outDir.entries().empty());
}

TEST(Assemble, PdfJobWithoutPagesIsAnEmptyDocument)
{
    TempDir outDir;
    Job job;
    // Unlike TIFF, a PDF job with no pages succeeds and yields a document that qpdf accepts. A
    // resolution is still set even though no page uses it.
    job->resolution = 300;
    setJob(job, outDir, "pdf", "empty.pdf");
    ASSERT_EQ(createDestFile(job.get()), 0);
    EXPECT_EQ(run("qpdf --check '" + outDir.file("empty.pdf") + "' >/dev/null 2>&1").status, 0);
}

TEST(Assemble, JpegAndBmpPagesStayAsTheyAre)
{
    for (const char* type : {"jpeg", "bmp"}) {
        TempDir outDir;
        Job job;
        setJob(job, outDir, type, "x");
        // The page file already sits where the output belongs, named with the type as its
        // extension. It is created empty because only its survival is checked.
        std::string page = outDir.file(std::string("x.") + type);
        FILE* f = fopen(page.c_str(), "w");
        fclose(f);
        // The first letter of the type picks the list's file type. createDestFile must return 0
        // and leave both the file and its list entry as they were.
        job.addFile(page, type[0] == 'j' ? FILETYPE_JPEG : FILETYPE_BMP, 1);
        job->nPages = 1;
        EXPECT_EQ(createDestFile(job.get()), 0);
        EXPECT_TRUE(exists(page));
        ASSERT_EQ(job.fileCount(), 1);
        EXPECT_EQ(std::string(job->pImageFileList->filePath), page);
    }
}

}  // namespace
