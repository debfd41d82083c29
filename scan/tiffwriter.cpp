// TIFF pages and the multi-page TIFF of a job.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include "dbglog.h"
#include "fileutil.h"
#include "writers.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], FreeDeleter>;

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// libtiff's scanline writer buffers a whole strip by default: a colour page
// is one strip, which would double the page's memory. Flush every 1 MiB.
constexpr tmsize_t kWriteBuffer = 1 << 20;
// Raw strips are copied in blocks of this size.
constexpr size_t kCopyBlock = 1 << 20;

// libtiff's messages go to the diagnostic log: the user is told of a
// failure once, by the job.
void logTiffMessage(const char* module, const char* fmt, va_list ap)
{
    char text[512];
    vsnprintf(text, sizeof text, fmt, ap);
    DBG("libtiff %s: %s\n", module ? module : "", text);
}

// A TIFF written through descriptor procedures of our own. libtiff drops
// some failed writes silently and TIFFClose cannot report any, so these
// remember the first failed write or close.
class TiffOut {
public:
    TiffOut() = default;
    TiffOut(const TiffOut&) = delete;
    TiffOut& operator=(const TiffOut&) = delete;
    ~TiffOut() { finish(); }

    // Takes the descriptor (closed on failure too). Mode "w".
    bool open(int fd, const char* name)
    {
        TIFFSetErrorHandler(logTiffMessage);
        TIFFSetWarningHandler(logTiffMessage);
        fd_ = fd;
        tif_ = TIFFClientOpen(name, "w", this, readProc, writeProc, seekProc, closeProc, sizeProc, noMap, noUnmap);
        if (!tif_) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }
    // Without a file: libtiff's writes go to `sink` while forwarding is on
    // and are dropped otherwise, as if the file were there.
    using Sink = bool (*)(void* ctx, const unsigned char* data, size_t n);
    bool openVirtual(const char* name, Sink sink, void* ctx)
    {
        sink_ = sink;
        sinkCtx_ = ctx;
        TIFFSetErrorHandler(logTiffMessage);
        TIFFSetWarningHandler(logTiffMessage);
        tif_ = TIFFClientOpen(name, "w", this, readProc, writeProc, seekProc, closeProc, sizeProc, noMap, noUnmap);
        return tif_ != nullptr;
    }
    void forward(bool on) { forward_ = on; }
    bool failed() const { return failed_; }
    TIFF* get() const { return tif_; }
    // Writes what is left and closes; true when every write and the close
    // succeeded.
    bool finish()
    {
        if (tif_) {
            TIFFClose(tif_);
            tif_ = nullptr;
        }
        return !failed_;
    }

private:
    static TiffOut& self(thandle_t h) { return *static_cast<TiffOut*>(h); }
    static tmsize_t readProc(thandle_t h, void* buf, tmsize_t n)
    {
        if (self(h).sink_)
            return 0;
        ssize_t r;
        do
            r = ::read(self(h).fd_, buf, static_cast<size_t>(n));
        while (r < 0 && errno == EINTR);
        return r;
    }
    static tmsize_t writeProc(thandle_t h, void* buf, tmsize_t n)
    {
        TiffOut& o = self(h);
        const auto* p = static_cast<const unsigned char*>(buf);
        if (o.sink_) {
            // Encoded data is appended; anything else would not be a stream.
            if (o.forward_ && (o.voff_ != o.vsize_ || !o.sink_(o.sinkCtx_, p, static_cast<size_t>(n)))) {
                o.failed_ = true;
                return -1;
            }
            o.voff_ += static_cast<uint64_t>(n);
            o.vsize_ = std::max(o.vsize_, o.voff_);
            return n;
        }
        tmsize_t done = 0;
        while (done < n) {
            ssize_t w = ::write(o.fd_, p + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                DBG("TIFF write err: %s\n", strerror(errno));
                o.failed_ = true;
                return -1;
            }
            done += w;
        }
        return done;
    }
    static toff_t seekProc(thandle_t h, toff_t off, int whence)
    {
        TiffOut& o = self(h);
        if (o.sink_) {
            o.voff_ = whence == SEEK_SET ? off : whence == SEEK_CUR ? o.voff_ + off : o.vsize_ + off;
            return o.voff_;
        }
        off_t r = lseek(self(h).fd_, static_cast<off_t>(off), whence);
        return r < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(r);
    }
    static int closeProc(thandle_t h)
    {
        TiffOut& o = self(h);
        if (o.sink_)
            return 0;
        if (::close(o.fd_) != 0)
            o.failed_ = true;
        o.fd_ = -1;
        return 0;
    }
    static toff_t sizeProc(thandle_t h)
    {
        if (self(h).sink_)
            return self(h).vsize_;
        struct stat st;
        return fstat(self(h).fd_, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
    }
    static int noMap(thandle_t, void**, toff_t*) { return 0; }
    static void noUnmap(thandle_t, void*, toff_t) {}

    TIFF* tif_ = nullptr;
    int fd_ = -1;
    bool failed_ = false;
    Sink sink_ = nullptr;
    void* sinkCtx_ = nullptr;
    bool forward_ = false;
    uint64_t voff_ = 0, vsize_ = 0;
};


// Sets the tags of a page; the bytes of a line in the file, or 0.
size_t setPageTags(TIFF* t, int pageNo, int pageCount, int compression, const Image_info* info)
{
    const bool bilevel = info->depth == 1;
    const uint16_t bits = bilevel ? 1 : 8;
    const uint16_t spp = (!bilevel && info->channels == 3) ? 3 : 1;
    const uint32_t width = static_cast<uint32_t>(info->image_width);
    const uint32_t height = static_cast<uint32_t>(info->image_height);
    const size_t lineBytes = bilevel ? (static_cast<size_t>(width) + 7) / 8 : static_cast<size_t>(width) * spp;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<uint16_t>(compression));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<uint16_t>(ORIENTATION_TOPLEFT));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(info->resolution_x));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(info->resolution_y));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, static_cast<uint16_t>(RESUNIT_INCH));
    uint16_t photo = spp == 3 ? PHOTOMETRIC_RGB : bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photo);
    if (pageCount != 0) {
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(FILETYPE_PAGE));
        TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pageNo), static_cast<uint16_t>(pageCount));
    }
    // Uncompressed pages: the line's byte count as rows per strip, which the
    // library keeps, so a page is a single strip as long as it is not taller.
    uint32_t rows = bilevel ? height : TIFFDefaultStripSize(t, static_cast<uint32_t>(lineBytes));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    return lineBytes;
}

// A page's lines into the current directory of a TIFF, one scanline at a
// time; libtiff flushes every kWriteBuffer bytes.
class TiffLines {
public:
    bool start(TIFF* t, size_t lineBytes, size_t lineSize, uint32_t height)
    {
        tmsize_t scan = TIFFScanlineSize(t);
        if (scan <= 0 || static_cast<size_t>(scan) < lineBytes) {
            DBG("save_tiff TIFFScanlineSize err\n");
            return false;
        }
        buf_.reset(static_cast<unsigned char*>(malloc(static_cast<size_t>(scan))));
        if (!buf_ || !TIFFWriteBufferSetup(t, nullptr, kWriteBuffer)) {
            DBG("save_tiff malloc err\n");
            return false;
        }
        t_ = t;
        scan_ = static_cast<size_t>(scan);
        have_ = std::min(lineSize, lineBytes);
        height_ = height;
        y_ = 0;
        return true;
    }
    bool put(const unsigned char* line)
    {
        if (!buf_)
            return false;
        if (y_ >= height_)
            return true;
        if (line) {
            memcpy(buf_.get(), line, have_);
            memset(buf_.get() + have_, 0, scan_ - have_);
        } else {
            memset(buf_.get(), 0, scan_);
        }
        if (TIFFWriteScanline(t_, buf_.get(), y_++, 0) < 0) {
            DBG("save_tiff TIFFWriteScanline err\n");
            return false;
        }
        return true;
    }
    // Blank lines up to the height.
    bool pad()
    {
        while (y_ < height_)
            if (!put(nullptr))
                return false;
        return true;
    }

private:
    TIFF* t_ = nullptr;
    Buffer buf_;
    size_t scan_ = 0, have_ = 0;
    uint32_t height_ = 0, y_ = 0;
};

bool writePage(TIFF* t, int pageNo, int pageCount, int compression, const QuilDXR_PushScan_DEV* job,
               const Image_info* info)
{
    const size_t lineBytes = setPageTags(t, pageNo, pageCount, compression, info);
    const uint32_t height = static_cast<uint32_t>(info->image_height);
    TiffLines lines;
    if (!lines.start(t, lineBytes, job->dwLineSize, height))
        return false;
    for (uint32_t y = 0; y < height; ++y)
        if (!lines.put(qdxrPageLine(job, y)))
            return false;
    if (pageCount != 0 && !TIFFWriteDirectory(t))
        return false;
    return TIFFFlush(t) != 0;
}

}  // namespace

int save_tiff(const char* path, int pageNo, int pageCount, int compression, int /*quality*/,
              QuilDXR_PushScan_DEV* job, const Image_info* info, void* /*progress*/)
{
    DBG("%s: enter\n", __func__);
    if (!path || !job || !info || info->image_width <= 0 || info->image_height <= 0)
        return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        DBG("save_tiff open err: %s: %s\n", path, strerror(errno));
        return -1;
    }
    TiffOut out;
    bool ok = out.open(fd, path) && writePage(out.get(), pageNo, pageCount, compression, job, info);
    if (!out.finish() || !ok) {
        // A page cut short must not pass for a whole one.
        unlink(path);
        return -1;
    }
    return 1;
}

namespace {

enum class Copy { Unreadable, Done, WriteFailed };

// Copies one page's tags and raw strips into the output's current directory.
// A page that cannot be read is skipped; a strip that cannot be read ends
// the page early.
Copy copyPage(TIFF* out, const char* pagePath, int index, int total)
{
    // "c": the strips as stored; libtiff would otherwise cut a large
    // uncompressed strip into many small ones.
    // "m": read, not mapped, so that only one block is ever in memory.
    TiffPtr in(TIFFOpen(pagePath, "rcm"));
    if (!in) {
        DBG("save_tiff_fromTiff TIFFOpen err: %s\n", pagePath);
        return Copy::Unreadable;
    }
    TIFF* t = in.get();
    uint32_t u32;
    uint16_t u16;
    float f;
    for (ttag_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP})
        if (TIFFGetField(t, tag, &u32))
            TIFFSetField(out, tag, u32);
    for (ttag_t tag : {TIFFTAG_BITSPERSAMPLE, TIFFTAG_COMPRESSION, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_ORIENTATION,
                       TIFFTAG_PLANARCONFIG, TIFFTAG_PHOTOMETRIC, TIFFTAG_RESOLUTIONUNIT})
        if (TIFFGetField(t, tag, &u16))
            TIFFSetField(out, tag, u16);
    for (ttag_t tag : {TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION})
        if (TIFFGetField(t, tag, &f))
            TIFFSetField(out, tag, f);
    if (total > 1) {
        TIFFSetField(out, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(FILETYPE_PAGE));
        TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(index), static_cast<uint16_t>(total));
    }

    Buffer block(static_cast<unsigned char*>(malloc(kCopyBlock)));
    if (!block) {
        DBG("save_tiff_fromTiff malloc err\n");
        return Copy::Done;  // the directory is still written, without data
    }
    struct Ctx {
        TIFF* out;
        bool writeFailed;
    } ctx{out, false};
    auto sink = [](void* p, unsigned strip, const unsigned char* data, size_t n) {
        auto* c = static_cast<Ctx*>(p);
        if (TIFFWriteRawStrip(c->out, strip, const_cast<unsigned char*>(data), static_cast<tmsize_t>(n)) < 0) {
            DBG("save_tiff TIFFWriteRawStrip err\n");
            c->writeFailed = true;
            return false;
        }
        return true;
    };
    qdxrForEachRawBlock(t, block.get(), kCopyBlock, sink, &ctx);
    return ctx.writeFailed ? Copy::WriteFailed : Copy::Done;
}

}  // namespace

bool qdxrForEachRawBlock(TIFF* in, unsigned char* block, size_t blockSize,
                         bool (*sink)(void* ctx, unsigned strip, const unsigned char* data, size_t n), void* ctx)
{
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    if (!in || !block || blockSize == 0 || !TIFFGetField(in, TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(in, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts) {
        DBG("save_tiff TIFFReadRawStrip err\n");
        return false;
    }
    const int fd = TIFFFileno(in);
    const uint32_t strips = TIFFNumberOfStrips(in);
    for (uint32_t s = 0; s < strips; ++s) {
        uint64_t done = 0;
        while (done < counts[s]) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(blockSize, counts[s] - done));
            ssize_t n = pread(fd, block, want, static_cast<off_t>(offsets[s] + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                DBG("save_tiff TIFFReadRawStrip err\n");
                return false;
            }
            if (!sink(ctx, s, block, static_cast<size_t>(n)))
                return false;
            done += static_cast<uint64_t>(n);
        }
    }
    return true;
}

int save_tiff_fromTiffTo(char* outPath, size_t size, QuilDXR_PushScan_DEV* job)
{
    DBG("%s: enter\n", __func__);
    if (!outPath || !job || !job->pImageFileList) {
        DBG("save_tiff_fromTiff: no page files\n");
        return -1;
    }
    // Read-write: linking a directory to the previous one reads the file back.
    int fd = qdxrCreateExclusive(outPath, size);
    if (fd < 0) {
        DBG("save_tiff_fromTiff: cannot create %s\n", outPath);
        return -1;
    }
    TiffOut tiff;
    if (!tiff.open(fd, outPath)) {
        unlink(outPath);
        return -1;
    }
    TIFF* out = tiff.get();
    const int total = job->nPages;
    int copied = 0;
    bool ok = true;
    for (ImageFileList* node = job->pImageFileList; ok && node && copied < total; node = node->next) {
        Copy c = copyPage(out, node->filePath, copied, total);
        if (c == Copy::Unreadable)
            continue;
        ++copied;
        if (c == Copy::WriteFailed || (total > 1 && !TIFFWriteDirectory(out)))
            ok = false;
    }
    if (ok && copied > 0 && !TIFFFlush(out))
        ok = false;
    if (!tiff.finish())
        ok = false;
    if (!ok || copied == 0) {
        // Neither a file cut short nor one without a single readable page
        // is a TIFF.
        unlink(outPath);
        return -1;
    }
    return 0;
}

int save_tiff_fromTiff(const char* outPath, QuilDXR_PushScan_DEV* job)
{
    if (!outPath)
        return -1;
    char path[512];
    if (snprintf(path, sizeof path, "%s", outPath) >= static_cast<int>(sizeof path))
        return -1;  // a shortened name would be another file
    return save_tiff_fromTiffTo(path, sizeof path, job);
}

// ------------------------------------------------ pages written as they come

struct G4State {
    TiffOut out;
    TiffLines lines;
    G4Encoder::Sink sink = nullptr;
    void* ctx = nullptr;
};

G4Encoder::G4Encoder() : s_(new G4State) {}
// An encoder given up part way must not hand libtiff's remains to a sink
// that may be gone.
G4Encoder::~G4Encoder() { s_->out.forward(false); }

bool G4Encoder::start(const Image_info& info, size_t lineSize, Sink sink, void* ctx)
{
    if (info.image_width <= 0 || info.image_height <= 0 || !s_->out.openVirtual("g4", sink, ctx))
        return false;
    TIFF* t = s_->out.get();
    const size_t lineBytes = setPageTags(t, 0, 0, QDXR_COMPRESSION_G4, &info);
    if (!s_->lines.start(t, lineBytes, lineSize, static_cast<uint32_t>(info.image_height)))
        return false;
    // From here until the data is flushed, libtiff writes nothing but the strip.
    s_->out.forward(true);
    return true;
}

bool G4Encoder::putLine(const unsigned char* line) { return s_->lines.put(line) && !s_->out.failed(); }

bool G4Encoder::finish()
{
    TIFF* t = s_->out.get();
    bool ok = t && s_->lines.pad() && TIFFFlushData(t) && !s_->out.failed();
    s_->out.forward(false);
    // The directory goes nowhere; the stream is complete.
    return s_->out.finish() && ok;
}

namespace {

// Sets PageNumber's page count in every directory of the TIFF at `path` to
// `total`; the entries were written with a count of 0 while the total was
// not yet known, so nothing moves.
bool patchPageCounts(const char* path, uint16_t total)
{
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    unsigned char head[8];
    bool ok = pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
    const bool little = head[0] == 'I';
    auto u16 = [little](const unsigned char* p) {
        return static_cast<uint16_t>(little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
    };
    auto u32 = [&](const unsigned char* p) {
        return little ? static_cast<uint32_t>(u16(p)) | static_cast<uint32_t>(u16(p + 2)) << 16
                      : static_cast<uint32_t>(u16(p)) << 16 | u16(p + 2);
    };
    uint32_t off = ok ? u32(head + 4) : 0;
    unsigned char val[2] = {static_cast<unsigned char>(little ? total : total >> 8),
                            static_cast<unsigned char>(little ? total >> 8 : total)};
    for (unsigned dirs = 0; ok && off != 0 && dirs < total; ++dirs) {
        unsigned char cnt[2];
        ok = pread(fd, cnt, 2, off) == 2;
        const unsigned n = ok ? u16(cnt) : 0;
        std::unique_ptr<unsigned char[]> e(new unsigned char[12 * n + 4]);
        ok = ok && pread(fd, e.get(), 12 * n + 4, off + 2) == static_cast<ssize_t>(12 * n + 4);
        for (unsigned i = 0; ok && i < n; ++i) {
            const unsigned char* en = e.get() + 12 * i;
            if (u16(en) == TIFFTAG_PAGENUMBER && u16(en + 2) == TIFF_SHORT && u32(en + 4) == 2)
                ok = pwrite(fd, val, 2, off + 2 + 12 * i + 10) == 2;
        }
        off = ok ? u32(e.get() + 12 * n) : 0;
    }
    if (close(fd) != 0)
        ok = false;
    return ok;
}

// A TIFF job: every page goes straight into one file beside the
// destination, which takes the destination's name when the job is done.
class TiffJobWriter : public JobWriter {
public:
    ~TiffJobWriter() override
    {
        if (tmp_[0]) {
            out_.finish();
            unlink(tmp_);
        }
    }

    bool beginPage(QuilDXR_PushScan_DEV* job) override
    {
        job_ = job;
        if (!tmp_[0]) {
            int fd = qdxrCreateTempBeside(job->strDstFilePath, tmp_, sizeof tmp_);
            if (fd < 0) {
                tmp_[0] = '\0';
                return fail();
            }
            if (!out_.open(fd, tmp_))
                return fail();
        }
        TIFF* t = out_.get();
        // A second page makes the previous one a page of a document; the
        // count is known only at the end.
        if (pages_ > 0 && !closeDirectory(pages_ - 1, 0))
            return fail();
        const Image_info info = qdxrPageInfo(job);
        const int compression = info.depth == 1 ? QDXR_COMPRESSION_G4 : QDXR_COMPRESSION_NONE;
        const size_t lineBytes = setPageTags(t, 0, 0, compression, &info);
        ++pages_;
        if (!lines_.start(t, lineBytes, job->dwLineSize, static_cast<uint32_t>(info.image_height)))
            return fail();
        return true;
    }

    bool putLine(const unsigned char* line) override { return (lines_.put(line) && !out_.failed()) || fail(); }

    bool endPage(QuilDXR_PushScan_DEV*) override { return (lines_.pad() && !out_.failed()) || fail(); }

    int finishJob(QuilDXR_PushScan_DEV* job) override
    {
        job_ = job;
        if (pages_ == 0)
            return -1;  // nothing to write, and nothing went wrong
        bool ok = pages_ == 1 || closeDirectory(pages_ - 1, pages_);
        ok = TIFFFlush(out_.get()) && ok;
        ok = out_.finish() && ok;
        ok = ok && (pages_ == 1 || patchPageCounts(tmp_, static_cast<uint16_t>(pages_)));
        ok = ok && qdxrRenameToFreeName(tmp_, job->strDstFilePath, sizeof job->strDstFilePath) == 0;
        if (!ok) {
            fail();
            return -1;
        }
        tmp_[0] = '\0';
        qdxrSetSingleFile(job, FILETYPE_TIFF);
        return 0;
    }

private:
    bool closeDirectory(int index, int total)
    {
        TIFF* t = out_.get();
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(FILETYPE_PAGE));
        TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(index), static_cast<uint16_t>(total));
        return TIFFWriteDirectory(t) && !out_.failed();
    }
    bool fail()
    {
        qdxrNoteWriteFailure(job_, job_->strDstFilePath);
        return false;
    }

    QuilDXR_PushScan_DEV* job_ = nullptr;
    TiffOut out_;
    TiffLines lines_;
    char tmp_[512] = "";
    int pages_ = 0;
};

}  // namespace

std::unique_ptr<JobWriter> qdxrNewTiffJobWriter() { return std::unique_ptr<JobWriter>(new (std::nothrow) TiffJobWriter); }
