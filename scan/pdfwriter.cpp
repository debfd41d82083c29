// The PDF of a job, printed directly: one image XObject per page holding
// the page file's JPEG bytes or raw Group 4 strips unchanged.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "dbglog.h"
#include "fileutil.h"
#include "writers.h"

namespace {

// Page files are copied in blocks of this size; the stream gets a buffer of
// the same size so that small writes rarely reach the kernel.
constexpr size_t kCopyBlock = 1 << 20;

// Lets unique_ptr release blocks obtained from malloc, as Buffer does below.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], FreeDeleter>;

// Closes a libtiff handle when its unique_ptr goes out of scope.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// The output stream with the byte offset every object needs.
struct PdfOut {
    // pos counts every byte sent through print and write since the stream was created, which is
    // the offset the cross-reference table needs for each object; failed sticks once set and is
    // checked only at the end.
    FILE* f = nullptr;
    unsigned long pos = 0;
    bool failed = false;

    // Adds the byte count returned by vfprintf to pos; a negative count marks the stream failed
    // and leaves pos as it was.
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        int n = vfprintf(f, fmt, ap);
        va_end(ap);
        if (n < 0)
            failed = true;
        else
            pos += static_cast<unsigned long>(n);
    }
    // pos advances by n even when fwrite comes up short; the failure is carried by failed instead.
    void write(const void* p, size_t n)
    {
        if (fwrite(p, 1, n, f) != n)
            failed = true;
        pos += n;
    }
};

// Appends the whole file; the number of bytes appended.
unsigned long appendFile(PdfOut& out, const char* path, unsigned char* block)
{
    // A file that cannot be opened yields 0, so the page gets an empty stream with a /Length of 0
    // and the rest of the document is still written.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DBG("save_pdf_fromTiff: cannot open %s\n", path);
        return 0;
    }
    unsigned long total = 0;
    for (;;) {
        // Reads interrupted by a signal are retried; end of file or any other error ends the copy
        // with what was appended so far, and that count becomes the stream's /Length.
        ssize_t n = read(fd, block, kCopyBlock);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                DBG("save_pdf_fromTiff: read err %s\n", path);
            break;
        }
        out.write(block, static_cast<size_t>(n));
        total += static_cast<unsigned long>(n);
    }
    close(fd);
    return total;
}

// Appends the page's raw strips in order; the number of bytes appended.
unsigned long appendStrips(PdfOut& out, const char* path, unsigned char* block)
{
    // "rcm" opens for reading with strip chopping and memory mapping turned off, so the strips
    // read back are the ones stored in the file.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path, "rcm"));
    if (!tif) {
        DBG("save_pdf_fromTiff: TIFFOpen err %s\n", path);
        return 0;
    }
    struct Ctx {
        PdfOut* out;
        unsigned long total;
    } ctx{&out, 0};
    // The sink appends each raw block to the PDF and adds its size to ctx.total; it always returns
    // true.
    auto sink = [](void* p, unsigned, const unsigned char* data, size_t n) {
        auto* c = static_cast<Ctx*>(p);
        c->out->write(data, n);
        c->total += static_cast<unsigned long>(n);
        return true;
    };
    qdxrForEachRawBlock(tif.get(), block, kCopyBlock, sink, &ctx);
    return ctx.total;
}

// What the objects of one page say about its image.
struct PdfPage {
    // width and length are in pixels; res is pixels per inch and turns them into points, 72 to the
    // inch.
    int width = 0;
    int length = 0;
    float res = 72.0f;
    int bitsPerPixel = 0;
    int bitsPerComponent = 8;
};

PdfPage pdfPage(const QuilDXR_PushScan_DEV* job)
{
    PdfPage pg;
    pg.width = job->width;
    pg.length = job->length;
    // A resolution of 0 would divide by zero: one pixel per point then.
    pg.res = job->resolution > 0 ? static_cast<float>(job->resolution) : 72.0f;
    pg.bitsPerPixel = job->wBitsPerPixel;
    // An explicit depth wins; otherwise 1-bit pages get one bit per component and every other page
    // 8, so 24 bits per pixel gives 8 per RGB component.
    pg.bitsPerComponent = job->params.depth > 0 ? job->params.depth : job->wBitsPerPixel == 1 ? 1 : 8;
    return pg;
}

// The image object of page p up to its stream data. compression 0: none
// known (the page file is missing).
void printImageHead(PdfOut& out, std::vector<unsigned long>& obj, int p, const PdfPage& pg, int compression)
{
    // Each page owns six consecutive object numbers starting at b: image, image length, content,
    // content length, Page and Resources. Objects 1 to 3 are Catalog, Pages and Info, so page 1
    // starts at 4 and page 2 at 10.
    const int b = 4 + 6 * (p - 1);
    // The offset is taken before the object header is printed, which is where the cross-reference
    // entry must point.
    obj[b] = out.pos;
    out.print("%d 0 obj\n", b);
    out.print("    << /Type /XObject\n");
    out.print("       /Subtype /Image\n");
    out.print("        /Width %d\n", pg.width);
    out.print("        /Height %d\n", pg.length);
    // Only 24 bits per pixel is RGB; any other depth is gray.
    out.print("        /ColorSpace %s\n", pg.bitsPerPixel == 24 ? "/DeviceRGB" : "/DeviceGray");
    out.print("        /BitsPerComponent %d\n", pg.bitsPerComponent);
    // With no known compression the image gets no /Filter at all, so its stream is read as
    // uncompressed samples.
    if (compression == 0) {
        DBG("NULL == pList\n");
    } else if (compression == QDXR_COMPRESSION_G4) {
        out.print("        /Filter [/CCITTFaxDecode]\n");
        // K -1 selects pure two-dimensional (Group 4) coding; Columns and Rows repeat the pixel
        // size.
        out.print("        /DecodeParms[<</Columns %d /Rows %d /K -1>>]\n", pg.width, pg.length);
    } else if (compression == QDXR_COMPRESSION_JPEG) {
        out.print("        /Filter [/DCTDecode]\n");
    } else if (compression == QDXR_COMPRESSION_LZW) {
        out.print("        /Filter [/LZWDecode]\n");
    }
    // /Length refers to object b+1, so the stream can be written before its size is known and the
    // size printed after it.
    out.print("        /Length %d 0 R\n", b + 1);
    out.print("    >>\n");
    out.print("stream\n");
}

// The rest of page p after its `slen` bytes of stream data.
void printPageTail(PdfOut& out, std::vector<unsigned long>& obj, int p, const PdfPage& pg, unsigned long slen)
{
    const int b = 4 + 6 * (p - 1);
    // At 300 pixels per inch scale is 0.24, so a page 2480 pixels wide becomes 595.2 points wide.
    const float scale = 72.0f / pg.res;
    const float boxW = static_cast<float>(pg.width) * 72.0f / pg.res;
    const float boxH = static_cast<float>(pg.length) * 72.0f / pg.res;
    out.print("endstream\n");
    out.print("endobj\n\n");

    obj[b + 1] = out.pos;
    out.print("%d 0 obj\n%lu\nendobj\n\n", b + 1, slen);

    obj[b + 2] = out.pos;
    out.print("%d 0 obj\n", b + 2);
    out.print("    << /Length %d 0 R\n", b + 3);
    out.print("    >>\n");
    out.print("stream\n");
    // contentStart and contentLen measure the bytes between stream and endstream, which object b+3
    // then records.
    const unsigned long contentStart = out.pos;
    out.print("q\n");
    // The first matrix turns pixels into points and the second stretches the image's unit square
    // to width by length pixels; together they map the image onto boxW by boxH points, filling the
    // MediaBox.
    out.print("  %f %f %f %f 0 0 cm\n", scale, 0.0, 0.0, scale);
    out.print("  %f 0 0 %f 0 0 cm\n", static_cast<double>(pg.width), static_cast<double>(pg.length));
    out.print("  /I%d Do\n", p);
    out.print("Q\n");
    const unsigned long contentLen = out.pos - contentStart;
    out.print("endstream\n");
    out.print("endobj\n\n");

    obj[b + 3] = out.pos;
    out.print("%d 0 obj\n%lu\nendobj\n\n", b + 3, contentLen);

    obj[b + 4] = out.pos;
    out.print("%d 0 obj\n", b + 4);
    out.print("    << /Type /Page\n");
    // Every Page names object 2, the Pages node that printTrailer writes.
    out.print("       /Parent %d 0 R\n", 2);
    out.print("       /Resources %d 0 R\n", b + 5);
    out.print("       /MediaBox [%f %f %f %f]\n", 0.0, 0.0, static_cast<double>(boxW), static_cast<double>(boxH));
    out.print("       /Contents %d 0 R\n", b + 2);
    out.print("    >>\n");
    out.print("endobj\n\n");

    obj[b + 5] = out.pos;
    out.print("%d 0 obj\n", b + 5);
    out.print("    << /ProSet [/PDF /ImageB /ImageC]\n");
    out.print("       /XObject << /I%d %d 0 R >>\n", p, b);
    out.print("    >>\n");
    out.print("endobj\n\n");
}

// Info, Pages, Catalog, cross-reference table and trailer of n pages.
void printTrailer(PdfOut& out, std::vector<unsigned long>& obj, int n)
{
    // The creation date is written in UTC with a +00'00' offset.
    time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    obj[3] = out.pos;
    out.print("%d 0 obj\n", 3);
    out.print("   << /Title (Quillmont PDF File)\n");
    out.print("      /Creator (Quillmont)\n");
    out.print("      /Producer (Quillmont Docuvane)\n");
    out.print("      /CreationDate (D:%04d%02d%02d%02d%02d%02d+00'00')\n", utc.tm_year + 1900, utc.tm_mon + 1,
              utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    out.print("   >>\n");
    out.print("endobj\n\n");

    obj[2] = out.pos;
    out.print("%d 0 obj\n", 2);
    out.print("   << /Type /Pages\n");
    out.print("      /Kids [\n");
    // Kids lists each page's Page object, b+4: 8, 14, 20 and so on.
    for (int p = 1; p <= n; ++p)
        out.print("             %d 0 R\n", 4 + 6 * (p - 1) + 4);
    out.print("            ]\n");
    out.print("      /Count %d\n", n);
    out.print("   >>\n");
    out.print("endobj\n\n");

    obj[1] = out.pos;
    out.print("%d 0 obj\n", 1);
    out.print("   << /Type /Catalog\n");
    out.print("      /Pages %d 0 R\n", 2);
    out.print("   >>\n");
    out.print("endobj\n\n");

    const unsigned long xref = out.pos;
    // Object numbers run from 0 to 6n+3, so a two-page document has /Size 16.
    const int size = 6 * n + 4;
    out.print("xref\n");
    out.print("0 %d\n", size);
    // Object 0 heads the free list with generation 65535.
    out.print("0000000000 65535 f \n");
    for (int i = 1; i < size; ++i) {
        // An offset of 0 means the object was never written, since the header occupies offset 0;
        // such entries are listed as free. Each entry is exactly 20 bytes, newline included.
        if (obj[i])
            out.print("%010lu 00000 n \n", obj[i]);
        else
            out.print("%010lu 00000 f \n", 0UL);
    }
    out.print("\n");
    out.print("trailer\n");
    out.print("    << /Size %d\n", size);
    out.print("       /Root %d 0 R\n", 1);
    out.print("       /Info %d 0 R\n", 3);
    out.print("    >>\n");
    out.print("startxref\n");
    out.print("%lu\n", xref);
    // Each %% passes through printf as a single %, giving %%EOF.
    out.print("%%%%EOF\n");
}

void writePdf(PdfOut& out, const QuilDXR_PushScan_DEV* job, unsigned char* block)
{
    // A negative page count counts as zero, which yields a document whose Pages node is empty.
    const int n = std::max(job->nPages, 0);
    const PdfPage pg = pdfPage(job);
    // Offsets indexed by object number; grows with the job.
    std::vector<unsigned long> obj(static_cast<size_t>(6) * n + 4, 0);

    out.print("%%PDF-1.3\n\n");
    // The image file list is walked in step with the page numbers; once it runs out, the remaining
    // pages get an image head with no filter and an empty stream.
    const ImageFileList* node = job->pImageFileList;
    for (int p = 1; p <= n; ++p) {
        printImageHead(out, obj, p, pg, node ? node->nCompression : 0);
        unsigned long slen = 0;
        // TIFF pages contribute their raw strips; every other file type contributes its whole
        // bytes.
        if (node)
            slen = node->nFileType == FILETYPE_TIFF ? appendStrips(out, node->filePath, block)
                                                    : appendFile(out, node->filePath, block);
        printPageTail(out, obj, p, pg, slen);
        if (node)
            node = node->next;
    }
    printTrailer(out, obj, n);
}

}  // namespace

int save_pdf_fromTiffTo(char* outPath, size_t size, QuilDXR_PushScan_DEV* job)
{
    DBG("%s: enter\n", __func__);
    if (!outPath || !job)
        return -1;
    // One block is used for reading page files and the other is handed to stdio as the stream
    // buffer; both outlive the stream because fclose runs before they are freed at return.
    Buffer block(static_cast<unsigned char*>(malloc(kCopyBlock)));
    Buffer streamBuf(static_cast<unsigned char*>(malloc(kCopyBlock)));
    if (!block || !streamBuf)
        return -1;
    int fd = qdxrCreateExclusive(outPath, size);
    if (fd < 0) {
        DBG("save_pdf_fromTiff: cannot create %s\n", outPath);
        return -1;
    }
    PdfOut out;
    out.f = fdopen(fd, "w");
    if (!out.f) {
        close(fd);
        // The file just created is removed so no empty output is left behind.
        unlink(outPath);
        return -1;
    }
    // setvbuf must come before any output on the stream.
    setvbuf(out.f, reinterpret_cast<char*>(streamBuf.get()), _IOFBF, kCopyBlock);
    writePdf(out, job, block.get());
    // ferror catches errors from earlier buffered writes, and fclose's final flush can still fail;
    // either one discards the file.
    if (ferror(out.f))
        out.failed = true;
    if (fclose(out.f) != 0)
        out.failed = true;
    if (out.failed) {
        // A PDF cut short is unreadable; leave none rather than a broken one.
        DBG("save_pdf_fromTiff: write err %s\n", outPath);
        unlink(outPath);
        return -1;
    }
    return 0;
}

int save_pdf_fromTiff(const char* outPath, QuilDXR_PushScan_DEV* job)
{
    if (!outPath)
        return -1;
    // The name is copied into a writable buffer of known size because save_pdf_fromTiffTo takes
    // both a buffer and its size.
    char path[512];
    if (snprintf(path, sizeof path, "%s", outPath) >= static_cast<int>(sizeof path))
        return -1;  // a shortened name would be another file
    return save_pdf_fromTiffTo(path, sizeof path, job);
}

namespace {

// A PDF job: each page's JPEG or Group 4 stream goes straight into the
// document beside the destination, which takes the destination's name when
// the job is done.
class PdfJobWriter : public JobWriter {
public:
    // The encoders go first, while the stream they were given is still open; a non-empty tmp_
    // names a temporary file that never became the destination, and it is removed.
    ~PdfJobWriter() override
    {
        jpegEnc_.reset();
        g4Enc_.reset();
        if (out_.f)
            fclose(out_.f);
        if (tmp_[0])
            unlink(tmp_);
    }

    // The file is opened with the first page; each page then grows obj_ by six slots and writes
    // its image head before encoding starts.
    bool beginPage(QuilDXR_PushScan_DEV* job) override
    {
        job_ = job;
        if (!open())
            return fail();
        ++pages_;
        obj_.resize(static_cast<size_t>(6) * pages_ + 4, 0);
        page_ = pdfPage(job);
        const Image_info info = qdxrPageInfo(job);
        // 1-bit pages are coded as Group 4, all others as JPEG.
        g4_ = info.depth == 1;
        printImageHead(out_, obj_, pages_, page_, g4_ ? QDXR_COMPRESSION_G4 : QDXR_COMPRESSION_JPEG);
        // streamStart_ marks where this page's stream data begins; endPage subtracts it from the
        // final position to get /Length.
        streamStart_ = out_.pos;
        bool ok;
        if (g4_) {
            g4Enc_.reset(new (std::nothrow) G4Encoder);
            // The Group 4 coder writes through toPdf into out_, so pos stays in step with the
            // file.
            ok = g4Enc_ && g4Enc_->start(info, job->dwLineSize, toPdf, &out_);
        } else {
            jpegEnc_.reset(new (std::nothrow) JpegEncoder);
            ok = jpegEnc_ && jpegEnc_->start(out_.f, 75, info, job->dwLineSize);
        }
        // fail() always returns false, so this yields true only on success, and a failure is also
        // recorded on the job.
        return (ok && !out_.failed) || fail();
    }

    bool putLine(const unsigned char* line) override
    {
        // putLine and endPage rely on beginPage having set job_ and created this page's encoder.
        bool ok = g4_ ? g4Enc_ && g4Enc_->putLine(line) : jpegEnc_ && jpegEnc_->putLine(line);
        return (ok && !out_.failed) || fail();
    }

    bool endPage(QuilDXR_PushScan_DEV*) override
    {
        bool ok;
        if (g4_) {
            ok = g4Enc_ && g4Enc_->finish();
        } else {
            // The compressor wrote into the stream behind PdfOut's back.
            ok = jpegEnc_ && jpegEnc_->finish();
            // ftello counts bytes still in the stdio buffer, so it gives the offset the
            // compressor's output reached, which becomes the new pos.
            off_t at = ftello(out_.f);
            ok = ok && at >= 0;
            out_.pos = static_cast<unsigned long>(at);
        }
        // Both encoders are released before the tail is printed, whether or not the page
        // succeeded.
        g4Enc_.reset();
        jpegEnc_.reset();
        if (!ok || out_.failed)
            return fail();
        printPageTail(out_, obj_, pages_, page_, out_.pos - streamStart_);
        return !out_.failed || fail();
    }

    int finishJob(QuilDXR_PushScan_DEV* job) override
    {
        job_ = job;
        // Opening here lets a job with no pages still produce a PDF with an empty Pages node;
        // after an earlier failed open this returns false.
        if (!open()) {
            fail();
            return -1;
        }
        printTrailer(out_, obj_, pages_);
        if (ferror(out_.f))
            out_.failed = true;
        if (fclose(out_.f) != 0)
            out_.failed = true;
        out_.f = nullptr;
        // The stream is closed before the rename; a write error or a failed rename leaves tmp_
        // set, so the destructor deletes the temporary file.
        if (out_.failed || qdxrRenameToFreeName(tmp_, job->strDstFilePath, sizeof job->strDstFilePath) != 0) {
            DBG("save_pdf_fromTiff: write err %s\n", tmp_);
            fail();
            return -1;
        }
        // Clearing tmp_ keeps the destructor from removing the renamed document.
        tmp_[0] = '\0';
        qdxrSetSingleFile(job, FILETYPE_RAW);
        return 0;
    }

private:
    // Output callback for the Group 4 coder; it returns false once the stream has failed.
    static bool toPdf(void* ctx, const unsigned char* data, size_t n)
    {
        auto* out = static_cast<PdfOut*>(ctx);
        out->write(data, n);
        return !out->failed;
    }
    // An open stream is reused, and a set tmp_ with no stream means an earlier attempt failed,
    // which is not retried.
    bool open()
    {
        if (out_.f)
            return true;
        if (tmp_[0])
            return false;  // opened once and failed
        streamBuf_.reset(static_cast<unsigned char*>(malloc(kCopyBlock)));
        int fd = streamBuf_ ? qdxrCreateTempBeside(job_->strDstFilePath, tmp_, sizeof tmp_) : -1;
        if (fd < 0) {
            // Clearing tmp_ lets a later call try again.
            tmp_[0] = '\0';
            return false;
        }
        out_.f = fdopen(fd, "w");
        if (!out_.f) {
            close(fd);
            return false;
        }
        setvbuf(out_.f, reinterpret_cast<char*>(streamBuf_.get()), _IOFBF, kCopyBlock);
        // A new document restarts the offset table with slots for objects 0 to 3.
        obj_.assign(4, 0);
        out_.print("%%PDF-1.3\n\n");
        return !out_.failed;
    }
    // Needs job_, which beginPage and finishJob set before any call that can fail.
    bool fail()
    {
        qdxrNoteWriteFailure(job_, job_->strDstFilePath);
        return false;
    }

    QuilDXR_PushScan_DEV* job_ = nullptr;
    PdfOut out_;
    Buffer streamBuf_;
    // Empty while no temporary file is pending; otherwise the name of the one this writer created.
    char tmp_[512] = "";
    // Offsets by object number, six more slots for each page begun.
    std::vector<unsigned long> obj_;
    // Pages begun so far, which is also the number of the current page.
    int pages_ = 0;
    PdfPage page_;
    bool g4_ = false;
    unsigned long streamStart_ = 0;
    std::unique_ptr<JpegEncoder> jpegEnc_;
    std::unique_ptr<G4Encoder> g4Enc_;
};

}  // namespace

// nothrow new gives a null pointer when memory runs out.
std::unique_ptr<JobWriter> qdxrNewPdfJobWriter() { return std::unique_ptr<JobWriter>(new (std::nothrow) PdfJobWriter); }
