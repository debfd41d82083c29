// Pages written as they arrive give the very bytes of the page held whole
// and written after its last line (the per-page files and their assembly).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "writer_fixture.h"

using namespace wt;

namespace {

struct SameBytesCase {
    const char* name;
    const char* format;
    Mode mode;
    int pages;
};

// Lets gtest print a case by its readable name, since the instance names are only row indexes.
void PrintTo(const SameBytesCase& c, std::ostream* os) { *os << c.name; }

// Replaces the fourteen characters after the first "/CreationDate (D:" key with X, so two PDFs
// written at different moments can compare equal; a PDF without the key is returned unchanged.
std::string maskCreationDate(std::string pdf)
{
    const std::string key = "/CreationDate (D:";
    size_t at = pdf.find(key);
    if (at != std::string::npos)
        pdf.replace(at + key.size(), 14, 14, 'X');
    return pdf;
}

std::string bytesOf(const std::string& path, bool pdf)
{
    std::vector<uint8_t> b = readFile(path);
    std::string s(b.begin(), b.end());
    return pdf ? maskCreationDate(s) : s;
}

// The held path: each page whole in memory, then its file; TIFF and PDF
// pages assembled at the end.
std::vector<std::string> heldFiles(const SameBytesCase& c, std::vector<Page>& pages, const TempDir& dir)
{
    // Each page is written to its own file with the job's line array pointing at the whole page.
    const std::string fmt = c.format;
    Job job;
    snprintf(job->fileType, sizeof job->fileType, "%s", c.format);
    std::vector<std::string> files;
    for (size_t i = 0; i < pages.size(); ++i) {
        job.setPage(pages[i]);
        Image_info info = job.info();
        const std::string path = dir.file("page" + std::to_string(i));
        if (fmt == "tiff" || fmt == "pdf") {
            const bool bw = c.mode == Mode::BW;
            // TIFF and PDF pages go through writePageFile, which also appends the file to the
            // job's list for the later assembly; PDF colour and gray pages are written as JPEG,
            // line art as G4 TIFF, and other pages as uncompressed TIFF.
            EXPECT_TRUE(writePageFile(job, path, fmt == "pdf" && !bw,
                                      bw ? QDXR_COMPRESSION_G4 : QDXR_COMPRESSION_NONE));
            // Per-page TIFF and PDF files are not compared themselves; only the assembled file is
            // pushed below.
            continue;
        }
        FILE* f = fopen(path.c_str(), "wb");
        // save_jpeg must return 1 and saveBMP 0; adding 1 to the BMP result lets one expectation
        // cover both.
        EXPECT_EQ(fmt == "jpeg" ? save_jpeg(f, 75, job.get(), &info, nullptr) : saveBMP(f, job.get(), nullptr) + 1, 1);
        EXPECT_EQ(fclose(f), 0);
        files.push_back(path);
    }
    if (fmt == "tiff" || fmt == "pdf") {
        char out[512];
        // The buffer is pushed after the call, so the compared path is whatever the assembler
        // leaves in it.
        snprintf(out, sizeof out, "%s", dir.file("held." + fmt).c_str());
        EXPECT_EQ(fmt == "tiff" ? save_tiff_fromTiffTo(out, sizeof out, job.get())
                                : save_pdf_fromTiffTo(out, sizeof out, job.get()),
                  0);
        files.push_back(out);
    }
    return files;
}

// The job writer, fed line by line as the page loop does.
std::vector<std::string> streamedFiles(const SameBytesCase& c, std::vector<Page>& pages, const TempDir& dir)
{
    const std::string fmt = c.format;
    Job job;
    snprintf(job->fileType, sizeof job->fileType, "%s", c.format);
    snprintf(job->strDstFilePath, sizeof job->strDstFilePath, "%s",
             dir.file(fmt == "tiff" || fmt == "pdf" ? "job." + fmt : "job").c_str());
    std::unique_ptr<JobWriter> w = qdxrNewJobWriter(job.get());
    for (Page& page : pages) {
        job.setPage(page);
        job->m_UserData.LineArray = nullptr;  // the writer must not need the page
        EXPECT_TRUE(w->beginPage(job.get()));
        for (int y = 0; y < page.height; ++y)
            EXPECT_TRUE(w->putLine(page.missing[y] ? nullptr : page.lines[y].data()));
        // The page count is raised before endPage, so the writer sees a count that includes this
        // page.
        job->nPages++;
        EXPECT_TRUE(w->endPage(job.get()));
    }
    EXPECT_EQ(w->finishJob(job.get()), 0);
    EXPECT_STREQ(job->strWriteFailed, "");
    std::vector<std::string> files;
    // The compared files are read from the job's file list as the writer left it.
    for (ImageFileList* n = job->pImageFileList; n; n = n->next)
        files.push_back(n->filePath);
    return files;
}

class SameBytes : public ::testing::TestWithParam<SameBytesCase> {};

TEST_P(SameBytes, StreamedEqualsHeld)
{
    const SameBytesCase& c = GetParam();
    std::vector<Page> pages;
    for (int i = 0; i < c.pages; ++i) {
        // A new seed for each page makes the pages differ; width 301 is not a multiple of 8, so a
        // line-art line is (301+7)/8 = 38 bytes with 3 padding bits.
        pages.push_back(makePage(c.mode, 301, 420, 150, static_cast<unsigned>(i + 1)));
        // Lines that never arrived are blank in both.
        for (int y = 400; y < 420; ++y)
            pages.back().missing[y] = true;
    }
    TempDir held, streamed;
    std::vector<std::string> a = heldFiles(c, pages, held);
    std::vector<std::string> b = streamedFiles(c, pages, streamed);
    // Held JPEG and BMP yield one file per page, held TIFF and PDF one assembled file, so the
    // streamed list must match that count.
    ASSERT_EQ(a.size(), b.size());
    const bool pdf = std::string(c.format) == "pdf";
    for (size_t i = 0; i < a.size(); ++i) {
        std::string x = bytesOf(a[i], pdf), y = bytesOf(b[i], pdf);
        EXPECT_GT(x.size(), 0u);
        EXPECT_TRUE(x == y) << b[i] << ": " << y.size() << " bytes against " << x.size();
    }
    // Nothing but the job's files is left beside them.
    EXPECT_EQ(streamed.entries().size(), b.size());
}

std::vector<SameBytesCase> allCases()
{
    static const char* const kFormats[] = {"tiff", "pdf", "jpeg", "bmp"};
    static const std::pair<Mode, const char*> kModes[] = {
        {Mode::BW, "line art"}, {Mode::Gray, "gray"}, {Mode::Colour, "colour"}};
    static std::vector<std::string> names;
    std::vector<SameBytesCase> cases;
    // 4 formats, 3 modes and 2 page counts give 24 names; reserving 32 keeps push_back from
    // reallocating, so the c_str pointers held in the cases stay valid, and the static vector
    // outlives the returned cases.
    names.reserve(32);
    for (const char* f : kFormats)
        for (const auto& m : kModes)
            for (int pages : {1, 3}) {
                names.push_back(std::string(f) + ", " + m.second + ", " + std::to_string(pages) + " page(s)");
                cases.push_back({names.back().c_str(), f, m.first, pages});
            }
    return cases;
}

// Instance names are "row" plus the index, because the readable names contain spaces and commas
// that gtest does not accept in a parameter name.
INSTANTIATE_TEST_SUITE_P(EveryFormatAndMode, SameBytes, ::testing::ValuesIn(allCases()),
                         [](const auto& i) { return "row" + std::to_string(i.index); });

}  // namespace
