// The PDF of a job: exact layout, cross-reference table, and what qpdf and
// poppler make of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "writer_fixture.h"

using namespace wt;

namespace {

// Blanks the creation time after checking it is a plausible UTC stamp.
std::string maskDate(std::string pdf)
{
    // Fourteen digits in the form YYYYMMDDhhmmss follow D:, and the text after them must be the
    // +00'00' UTC offset with the closing bracket and newline. The digits are then masked so the
    // whole file can be compared byte for byte.
    const std::string key = "/CreationDate (D:";
    size_t at = pdf.find(key);
    EXPECT_NE(at, std::string::npos) << "no creation date";
    if (at == std::string::npos)
        return pdf;
    at += key.size();
    std::string stamp = pdf.substr(at, 14);
    EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) << stamp;
    EXPECT_EQ(stamp.substr(0, 2), "20");
    EXPECT_EQ(pdf.compare(at + 14, 9, "+00'00')\n"), 0);
    pdf.replace(at, 14, "YYYYMMDDhhmmss");
    return pdf;
}

// The table and trailer the file must end with, from where its objects are.
std::string xrefFor(const std::string& body, int size)
{
    // Builds the table from the body alone. Object 0 is the free head entry, and each later entry
    // is the 10-digit offset of its N 0 obj line, found as the preceding newline plus one.
    std::string t = "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    char e[32];
    for (int i = 1; i < size; ++i) {
        size_t at = body.find("\n" + std::to_string(i) + " 0 obj\n");
        EXPECT_NE(at, std::string::npos) << "object " << i;
        snprintf(e, sizeof e, "%010zu 00000 n \n", at + 1);
        t += e;
    }
    // startxref equals body.size() because the table starts right after the body. /Root and /Info
    // point at objects 1 and 3, as the writer numbers them.
    t += "\ntrailer\n    << /Size " + std::to_string(size) +
         "\n       /Root 1 0 R\n       /Info 3 0 R\n    >>\nstartxref\n" + std::to_string(body.size()) + "\n%%EOF\n";
    return t;
}

// The info object after maskDate has run. Every expected layout places it directly before the
// Pages tree, object 2.
const char kInfo[] =
    "3 0 obj\n"
    "   << /Title (Quillmont PDF File)\n"
    "      /Creator (Quillmont)\n"
    "      /Producer (Quillmont Docuvane)\n"
    "      /CreationDate (D:YYYYMMDDhhmmss+00'00')\n"
    "   >>\n"
    "endobj\n"
    "\n";

// Every entry is 20 bytes and points at its object's "N 0 obj" line.
void checkXref(const std::string& pdf)
{
    size_t sx = pdf.rfind("startxref\n");
    ASSERT_NE(sx, std::string::npos);
    // The digits after startxref give the table's offset, which must land exactly on xref.
    size_t xref = std::stoul(pdf.substr(sx + 10));
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    size_t p = xref + 5;
    size_t nl = pdf.find('\n', p);
    std::string head = pdf.substr(p, nl - p);
    ASSERT_EQ(head.substr(0, 2), "0 ");
    // The subsection header reads 0 N, where N counts object 0 too. Entries 1 to N-1 follow the
    // 20-byte free entry.
    int count = std::stoi(head.substr(2));
    p = nl + 1;
    ASSERT_EQ(pdf.compare(p, 20, "0000000000 65535 f \n"), 0);
    for (int i = 1; i < count; ++i) {
        std::string entry = pdf.substr(p + 20 * static_cast<size_t>(i), 20);
        ASSERT_EQ(entry.size(), 20u);
        ASSERT_EQ(entry.substr(10), " 00000 n \n") << "entry " << i;
        size_t off = std::stoul(entry.substr(0, 10));
        std::string line = std::to_string(i) + " 0 obj\n";
        ASSERT_EQ(pdf.compare(off, line.size(), line), 0) << "entry " << i << " -> " << off;
    }
    // A blank line and the trailer must come right after the last entry, just as xrefFor builds
    // them.
    EXPECT_EQ(pdf.compare(p + 20 * static_cast<size_t>(count), 9, "\ntrailer\n"), 0);
}

std::string writePdf(Job& job, const TempDir& dir, const char* name = "job.pdf")
{
    // save_pdf_fromTiffTo may rewrite the path in place when the name is taken. It therefore gets
    // a writable buffer, and the path returned is the one actually written.
    char path[512];
    snprintf(path, sizeof path, "%s", dir.file(name).c_str());
    EXPECT_EQ(save_pdf_fromTiffTo(path, sizeof path, job.get()), 0);
    return path;
}

// type, width, height, colour, components, bits and encoding of every image.
std::string imageList(const std::string& path)
{
    // NR > 2 skips the two header lines that pdfimages prints before its rows.
    return run("pdfimages -list '" + path + "' | awk 'NR > 2 { print $3, $4, $5, $6, $7, $8, $9 }'").out;
}

void expectQpdfClean(const std::string& path)
{
    // Both a zero exit status and qpdf's own all-clear line are required.
    ToolResult q = run("qpdf --check '" + path + "' 2>&1");
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_NE(q.out.find("No syntax or stream encoding errors found"), std::string::npos) << q.out;
}

TEST(PdfLayout, OneGrayPageByteForByte)
{
    TempDir dir;
    Page page = makePage(Mode::Gray, 400, 300, 200);
    Job job;
    job.setPage(page);
    std::string jpeg = dir.file("p1.jpg");
    ASSERT_TRUE(writePageFile(job, jpeg, true, QDXR_COMPRESSION_JPEG));
    // The JPEG page file is embedded unchanged, so its bytes form the image stream and its size is
    // the value of object 5.
    std::string data = readText(jpeg);
    std::string pdf = maskDate(readText(writePdf(job, dir)));

    // 0.36 is 72/200, the points per pixel at 200 dpi, so 400 by 300 pixels give the 144 by 108
    // point MediaBox. The second cm stretches the unit image square to the pixel size.
    const std::string content =
        "q\n"
        "  0.360000 0.000000 0.000000 0.360000 0 0 cm\n"
        "  400.000000 0 0 300.000000 0 0 cm\n"
        "  /I1 Do\n"
        "Q\n";
    // Object 7 states this length, so the content must stay exactly 93 bytes.
    ASSERT_EQ(content.size(), 93u);
    // For each page the objects run: image 4, its length 5, content 6, content length 7, page 8
    // and resources 9. Then come info 3, the Pages tree 2 and the catalog 1.
    std::string body =
        "%PDF-1.3\n"
        "\n"
        "4 0 obj\n"
        "    << /Type /XObject\n"
        "       /Subtype /Image\n"
        "        /Width 400\n"
        "        /Height 300\n"
        "        /ColorSpace /DeviceGray\n"
        "        /BitsPerComponent 8\n"
        "        /Filter [/DCTDecode]\n"
        "        /Length 5 0 R\n"
        "    >>\n"
        "stream\n" +
        data +
        "endstream\n"
        "endobj\n"
        "\n"
        "5 0 obj\n" +
        std::to_string(data.size()) +
        "\n"
        "endobj\n"
        "\n"
        "6 0 obj\n"
        "    << /Length 7 0 R\n"
        "    >>\n"
        "stream\n" +
        content +
        "endstream\n"
        "endobj\n"
        "\n"
        "7 0 obj\n"
        "93\n"
        "endobj\n"
        "\n"
        "8 0 obj\n"
        "    << /Type /Page\n"
        "       /Parent 2 0 R\n"
        "       /Resources 9 0 R\n"
        "       /MediaBox [0.000000 0.000000 144.000000 108.000000]\n"
        "       /Contents 6 0 R\n"
        "    >>\n"
        "endobj\n"
        "\n"
        "9 0 obj\n"
        "    << /ProSet [/PDF /ImageB /ImageC]\n"
        "       /XObject << /I1 4 0 R >>\n"
        "    >>\n"
        "endobj\n"
        "\n" +
        kInfo +
        "2 0 obj\n"
        "   << /Type /Pages\n"
        "      /Kids [\n"
        "             8 0 R\n"
        "            ]\n"
        "      /Count 1\n"
        "   >>\n"
        "endobj\n"
        "\n"
        "1 0 obj\n"
        "   << /Type /Catalog\n"
        "      /Pages 2 0 R\n"
        "   >>\n"
        "endobj\n"
        "\n";
    // Objects 0 through 9 make ten entries, so /Size is 10.
    std::string want = body + xrefFor(body, 10);
    ASSERT_EQ(pdf.size(), want.size());
    // The sizes already match, so std::mismatch reports the first differing byte, pointing at the
    // field that drifted.
    EXPECT_TRUE(pdf == want) << "first difference at byte "
                             << std::mismatch(pdf.begin(), pdf.end(), want.begin()).first - pdf.begin();
}

TEST(PdfLayout, NoPages)
{
    TempDir dir;
    Job job;
    job->resolution = 300;
    std::string path = writePdf(job, dir);
    std::string pdf = maskDate(readText(path));
    // With no pages only objects 1 to 3 exist, so /Size is 4 and Kids is empty.
    std::string body = std::string("%PDF-1.3\n\n") + kInfo +
                       "2 0 obj\n"
                       "   << /Type /Pages\n"
                       "      /Kids [\n"
                       "            ]\n"
                       "      /Count 0\n"
                       "   >>\n"
                       "endobj\n"
                       "\n"
                       "1 0 obj\n"
                       "   << /Type /Catalog\n"
                       "      /Pages 2 0 R\n"
                       "   >>\n"
                       "endobj\n"
                       "\n";
    EXPECT_EQ(pdf, body + xrefFor(body, 4));
}

TEST(PdfJob, TwoBlackWhitePages)
{
    TempDir dir;
    Job job;
    std::vector<Page> pages;
    pages.push_back(makePage(Mode::BW, 1600, 500, 300, 1));
    pages.push_back(makePage(Mode::BW, 1600, 500, 300, 2));
    for (size_t i = 0; i < pages.size(); ++i) {
        job.setPage(pages[i]);
        ASSERT_TRUE(writePageFile(job, dir.file("p" + std::to_string(i) + ".tif"), false, QDXR_COMPRESSION_G4));
    }
    std::string path = writePdf(job, dir);
    std::string pdf = readText(path);
    // Each page takes six objects, so the second image is object 10, the page objects are 8 and
    // 14, and /Size is 16. K -1 is CCITT Group 4, matching the G4 page files.
    for (const char* obj : {"4 0 obj\n", "10 0 obj\n"}) {
        std::string head = std::string(obj) +
                           "    << /Type /XObject\n"
                           "       /Subtype /Image\n"
                           "        /Width 1600\n"
                           "        /Height 500\n"
                           "        /ColorSpace /DeviceGray\n"
                           "        /BitsPerComponent 1\n"
                           "        /Filter [/CCITTFaxDecode]\n"
                           "        /DecodeParms[<</Columns 1600 /Rows 500 /K -1>>]\n";
        EXPECT_NE(pdf.find(head), std::string::npos) << obj;
    }
    EXPECT_NE(pdf.find("      /Kids [\n             8 0 R\n             14 0 R\n            ]\n      /Count 2\n"),
              std::string::npos);
    EXPECT_NE(pdf.find("trailer\n    << /Size 16\n"), std::string::npos);
    checkXref(pdf);
    expectQpdfClean(path);

    ToolResult info = run("pdfinfo '" + path + "'");
    EXPECT_NE(info.out.find("Pages:           2"), std::string::npos) << info.out;
    EXPECT_EQ(imageList(path), "image 1600 500 gray 1 1 ccitt\nimage 1600 500 gray 1 1 ccitt\n");

    // The decoded images are exactly the scanned bits.
    ASSERT_EQ(run("cd '" + dir.path() + "' && pdfimages -png '" + path + "' img").status, 0);
    for (int p = 0; p < 2; ++p) {
        int w = 0, h = 0;
        // pdfimages names its files img-000 and img-001, and each must decode to exactly its
        // page's bits.
        std::vector<uint8_t> px = decodeWithConvert(dir.file("img-00" + std::to_string(p) + ".png"), false, &w, &h);
        ASSERT_EQ(w, 1600);
        ASSERT_EQ(h, 500);
        EXPECT_EQ(compare(px, expectedPixels(pages[p], false)).max, 0) << "page " << p + 1;
    }
    // Rendered at the scan resolution the page is the scan's size and looks
    // the same (poppler smooths bilevel images a little, whoever wrote them).
    ASSERT_EQ(run("cd '" + dir.path() + "' && pdftoppm -r 300 -gray '" + path + "' out").status, 0);
    // A pixel agrees when the render and the scan fall on the same side of 128. At least 95% must
    // agree, and the mean difference must stay below 12.
    for (int p = 0; p < 2; ++p) {
        int w, h, ch;
        std::vector<uint8_t> px = parsePnm(readText(dir.file("out-" + std::to_string(p + 1) + ".pgm")), &w, &h, &ch);
        ASSERT_EQ(w, 1600);
        ASSERT_EQ(h, 500);
        std::vector<uint8_t> want = expectedPixels(pages[p], false);
        size_t same = 0;
        for (size_t i = 0; i < px.size() && i < want.size(); ++i)
            same += (px[i] < 128) == (want[i] < 128);
        EXPECT_GT(static_cast<double>(same) / static_cast<double>(want.size()), 0.95) << "page " << p + 1;
        EXPECT_LT(compare(px, want).mean, 12.0) << "page " << p + 1;
    }
}

TEST(PdfJob, ColourA4GeometryAndPixels)
{
    TempDir dir;
    Page page = makePage(Mode::Colour, 2480, 3508, 300);
    Job job;
    job.setPage(page);
    ASSERT_TRUE(writePageFile(job, dir.file("p.jpg"), true, QDXR_COMPRESSION_JPEG));
    std::string path = writePdf(job, dir);
    std::string pdf = readText(path);
    // At 300 dpi each pixel is 0.24 points, so 2480 by 3508 pixels give 595.2 by 841.92 points.
    // Float rounding shows in the sixth decimal.
    EXPECT_NE(pdf.find("/MediaBox [0.000000 0.000000 595.200012 841.919983]\n"), std::string::npos);
    EXPECT_NE(pdf.find("\n  0.240000 0.000000 0.000000 0.240000 0 0 cm\n  2480.000000 0 0 3508.000000 0 0 cm\n"),
              std::string::npos);
    EXPECT_NE(pdf.find("/ColorSpace /DeviceRGB\n        /BitsPerComponent 8\n        /Filter [/DCTDecode]\n"),
              std::string::npos);
    checkXref(pdf);
    expectQpdfClean(path);
    ToolResult info = run("pdfinfo '" + path + "'");
    EXPECT_NE(info.out.find("Page size:       595.2 x 841.92 pts"), std::string::npos) << info.out;
    EXPECT_EQ(imageList(path), "image 2480 3508 rgb 3 8 jpeg\n");
}

TEST(PdfJob, RenderedColourAndGrayPagesMatch)
{
    TempDir dir;
    Job job;
    // Rendering at 150 dpi, the pages' own resolution, yields 500 by 350 pixels that compare one
    // to one with the scan. JPEG loss is why only the mean difference is bounded.
    std::vector<Page> pages = {makePage(Mode::Colour, 500, 350, 150, 1), makePage(Mode::Colour, 500, 350, 150, 2)};
    for (size_t i = 0; i < pages.size(); ++i) {
        job.setPage(pages[i]);
        ASSERT_TRUE(writePageFile(job, dir.file("p" + std::to_string(i) + ".jpg"), true, QDXR_COMPRESSION_JPEG));
    }
    std::string path = writePdf(job, dir);
    expectQpdfClean(path);
    ASSERT_EQ(run("cd '" + dir.path() + "' && pdftoppm -r 150 '" + path + "' out").status, 0);
    for (int p = 0; p < 2; ++p) {
        int w, h, ch;
        std::vector<uint8_t> px = parsePnm(readText(dir.file("out-" + std::to_string(p + 1) + ".ppm")), &w, &h, &ch);
        ASSERT_EQ(w, 500);
        ASSERT_EQ(h, 350);
        Diff d = compare(px, expectedPixels(pages[p], true));
        EXPECT_LT(d.mean, 5.0) << "page " << p + 1;
    }
}

TEST(PdfJob, FourHundredPages)
{
    // More pages than a fixed table of 2008 offsets could hold.
    TempDir dir;
    Page page = makePage(Mode::Gray, 64, 48, 100);
    Job job;
    job.setPage(page);
    std::string jpeg = dir.file("p.jpg");
    ASSERT_TRUE(writePageFile(job, jpeg, true, QDXR_COMPRESSION_JPEG));
    // The same JPEG file is listed 399 more times, with nPages kept in step. /Size is then 4 +
    // 6×400 = 2404, and the last page object is 8 + 6×399 = 2402.
    for (int i = 1; i < 400; ++i) {
        job.addFile(jpeg, FILETYPE_JPEG, QDXR_COMPRESSION_JPEG);
        job->nPages++;
    }
    std::string path = writePdf(job, dir);
    std::string pdf = readText(path);
    EXPECT_NE(pdf.find("trailer\n    << /Size 2404\n"), std::string::npos);
    EXPECT_NE(pdf.find("             2402 0 R\n            ]\n      /Count 400\n"), std::string::npos);
    checkXref(pdf);
    expectQpdfClean(path);
    EXPECT_NE(run("pdfinfo '" + path + "'").out.find("Pages:           400"), std::string::npos);
}

TEST(PdfJob, UnreadablePageFilesGiveEmptyStreams)
{
    TempDir dir;
    Page page = makePage(Mode::Gray, 64, 48, 100);
    Job job;
    job.setPage(page);
    ASSERT_TRUE(writePageFile(job, dir.file("good.jpg"), true, QDXR_COMPRESSION_JPEG));
    job.addFile(dir.file("gone.jpg"), FILETYPE_JPEG, QDXR_COMPRESSION_JPEG);
    job.addFile(dir.file("gone.tif"), FILETYPE_TIFF, QDXR_COMPRESSION_G4);
    // The length objects for pages 2 and 3 are 11 and 17, and both hold 0 because those files
    // cannot be read. Page 4 has no file at all: its image, object 22, gets an empty stream with
    // no Filter.
    job->nPages = 4;  // and one page without a file at all
    std::string path = writePdf(job, dir);
    std::string pdf = readText(path);
    EXPECT_NE(pdf.find("11 0 obj\n0\nendobj\n"), std::string::npos);
    EXPECT_NE(pdf.find("17 0 obj\n0\nendobj\n"), std::string::npos);
    EXPECT_NE(pdf.find("22 0 obj\n    << /Type /XObject\n       /Subtype /Image\n        /Width 64\n"
                       "        /Height 48\n        /ColorSpace /DeviceGray\n        /BitsPerComponent 8\n"
                       "        /Length 23 0 R\n    >>\nstream\nendstream\n"),
              std::string::npos);
    checkXref(pdf);
    expectQpdfClean(path);
    EXPECT_NE(run("pdfinfo '" + path + "'").out.find("Pages:           4"), std::string::npos);
}

TEST(PdfJob, ExistingFileIsNeverTouched)
{
    TempDir dir;
    Job job;
    job->resolution = 300;
    std::string taken = dir.file("job.pdf");
    FILE* f = fopen(taken.c_str(), "w");
    fputs("mine", f);
    fclose(f);
    char path[512];
    snprintf(path, sizeof path, "%s", taken.c_str());
    // The writer picks job-2.pdf, writes that path back into the buffer and returns 0, while the
    // earlier file keeps its bytes.
    ASSERT_EQ(save_pdf_fromTiffTo(path, sizeof path, job.get()), 0);
    EXPECT_EQ(std::string(path), dir.file("job-2.pdf"));
    EXPECT_EQ(readText(taken), "mine");
    expectQpdfClean(path);
}

TEST(PdfJob, WriteFailureLeavesNoFile)
{
    // The file size limit makes writes fail part way (as a full disk would).
    TempDir dir;
    Page page = makePage(Mode::Colour, 800, 600, 100);
    Job job;
    job.setPage(page);
    ASSERT_TRUE(writePageFile(job, dir.file("p.jpg"), true, QDXR_COMPRESSION_JPEG));
    std::string out = dir.file("big.pdf");
    // The writer runs in a child, so the 4096-byte file-size limit applies only there. Exit status
    // 0 means the writer returned -1.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If SIGXFSZ were not ignored, the child would be killed at the limit instead of seeing
        // the write fail.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        char path[512];
        snprintf(path, sizeof path, "%s", out.c_str());
        _exit(save_pdf_fromTiffTo(path, sizeof path, job.get()) == -1 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The partial file must be gone after the failure.
    EXPECT_FALSE(exists(out));
    char missing[512];
    snprintf(missing, sizeof missing, "%s", dir.file("no-dir/x.pdf").c_str());
    // A destination inside a folder that does not exist also fails with -1.
    EXPECT_EQ(save_pdf_fromTiffTo(missing, sizeof missing, job.get()), -1);
}

}  // namespace
