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

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], FreeDeleter>;

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// The output stream with the byte offset every object needs.
struct PdfOut {
    FILE* f = nullptr;
    unsigned long pos = 0;
    bool failed = false;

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
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DBG("save_pdf_fromTiff: cannot open %s\n", path);
        return 0;
    }
    unsigned long total = 0;
    for (;;) {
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
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path, "rcm"));
    if (!tif) {
        DBG("save_pdf_fromTiff: TIFFOpen err %s\n", path);
        return 0;
    }
    struct Ctx {
        PdfOut* out;
        unsigned long total;
    } ctx{&out, 0};
    auto sink = [](void* p, unsigned, const unsigned char* data, size_t n) {
        auto* c = static_cast<Ctx*>(p);
        c->out->write(data, n);
        c->total += static_cast<unsigned long>(n);
        return true;
    };
    qdxrForEachRawBlock(tif.get(), block, kCopyBlock, sink, &ctx);
    return ctx.total;
}

void writePdf(PdfOut& out, const QuilDXR_PushScan_DEV* job, unsigned char* block)
{
    const int n = std::max(job->nPages, 0);
    const int width = job->width;
    const int length = job->length;
    // A resolution of 0 would divide by zero: one pixel per point then.
    const float res = job->resolution > 0 ? static_cast<float>(job->resolution) : 72.0f;
    const int bitsPerComponent = job->params.depth > 0 ? job->params.depth : job->wBitsPerPixel == 1 ? 1 : 8;
    const float scale = 72.0f / res;
    const float boxW = static_cast<float>(width) * 72.0f / res;
    const float boxH = static_cast<float>(length) * 72.0f / res;
    // Offsets indexed by object number; grows with the job.
    std::vector<unsigned long> obj(static_cast<size_t>(6) * n + 4, 0);

    out.print("%%PDF-1.3\n\n");
    const ImageFileList* node = job->pImageFileList;
    for (int p = 1; p <= n; ++p) {
        const int b = 4 + 6 * (p - 1);
        obj[b] = out.pos;
        out.print("%d 0 obj\n", b);
        out.print("    << /Type /XObject\n");
        out.print("       /Subtype /Image\n");
        out.print("        /Width %d\n", width);
        out.print("        /Height %d\n", length);
        out.print("        /ColorSpace %s\n", job->wBitsPerPixel == 24 ? "/DeviceRGB" : "/DeviceGray");
        out.print("        /BitsPerComponent %d\n", bitsPerComponent);
        if (!node) {
            DBG("NULL == pList\n");
        } else if (node->nCompression == QDXR_COMPRESSION_G4) {
            out.print("        /Filter [/CCITTFaxDecode]\n");
            out.print("        /DecodeParms[<</Columns %d /Rows %d /K -1>>]\n", width, length);
        } else if (node->nCompression == QDXR_COMPRESSION_JPEG) {
            out.print("        /Filter [/DCTDecode]\n");
        } else if (node->nCompression == QDXR_COMPRESSION_LZW) {
            out.print("        /Filter [/LZWDecode]\n");
        }
        out.print("        /Length %d 0 R\n", b + 1);
        out.print("    >>\n");
        out.print("stream\n");
        unsigned long slen = 0;
        if (node)
            slen = node->nFileType == FILETYPE_TIFF ? appendStrips(out, node->filePath, block)
                                                    : appendFile(out, node->filePath, block);
        out.print("endstream\n");
        out.print("endobj\n\n");

        obj[b + 1] = out.pos;
        out.print("%d 0 obj\n%lu\nendobj\n\n", b + 1, slen);

        obj[b + 2] = out.pos;
        out.print("%d 0 obj\n", b + 2);
        out.print("    << /Length %d 0 R\n", b + 3);
        out.print("    >>\n");
        out.print("stream\n");
        const unsigned long contentStart = out.pos;
        out.print("q\n");
        out.print("  %f %f %f %f 0 0 cm\n", scale, 0.0, 0.0, scale);
        out.print("  %f 0 0 %f 0 0 cm\n", static_cast<double>(width), static_cast<double>(length));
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

        if (node)
            node = node->next;
    }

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
    const int size = 6 * n + 4;
    out.print("xref\n");
    out.print("0 %d\n", size);
    out.print("0000000000 65535 f \n");
    for (int i = 1; i < size; ++i) {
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
    out.print("%%%%EOF\n");
}

}  // namespace

int save_pdf_fromTiffTo(char* outPath, size_t size, QuilDXR_PushScan_DEV* job)
{
    DBG("%s: enter\n", __func__);
    if (!outPath || !job)
        return -1;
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
        unlink(outPath);
        return -1;
    }
    setvbuf(out.f, reinterpret_cast<char*>(streamBuf.get()), _IOFBF, kCopyBlock);
    writePdf(out, job, block.get());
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
    char path[512];
    if (snprintf(path, sizeof path, "%s", outPath) >= static_cast<int>(sizeof path))
        return -1;  // a shortened name would be another file
    return save_pdf_fromTiffTo(path, sizeof path, job);
}
