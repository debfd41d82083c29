// Uncompressed Windows bitmaps, rows bottom-up.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

#include "dbglog.h"
#include "writers.h"

namespace {

// Stores the low 16 bits of v little-endian, the byte order of every BMP header field; higher bits
// are dropped.
void put16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Lets unique_ptr release a malloc'd buffer with free.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

}  // namespace

namespace {

// Header and palette of a job's page, and the sizes its rows take.
struct BmpLayout {
    // Room for the 14-byte file header, the 40-byte info header and a 256-entry palette; zeroed so
    // fields never set (compression, image size, resolution) stay 0.
    unsigned char head[54 + 256 * 4] = {};
    size_t headSize = 0;
    size_t rowSize = 0;
    size_t have = 0;  // bytes taken from each backend line
    unsigned long rows = 0;
};

// False, leaving l unusable, for a depth other than 1, 8 or 24, a non-positive width, a negative
// length or a file over 4 GiB; a length of 0 gives a header-only file.
bool layoutFor(const QuilDXR_PushScan_DEV* job, BmpLayout& l)
{
    const int bpp = job->wBitsPerPixel;
    if ((bpp != 1 && bpp != 8 && bpp != 24) || job->width <= 0 || job->length < 0)
        return false;
    const uint64_t width = static_cast<uint64_t>(job->width);
    const uint64_t rows = static_cast<uint64_t>(job->length);
    // Readers derive the row size from the width; a backend line longer than
    // the pixels needs is cut to it.
    const uint64_t pixelBytes = (width * bpp + 7) / 8;
    // Rows are padded to 4 bytes. For example, width 1001 at 1 bpp gives pixelBytes 126 and
    // rowSize 128; at 24 bpp, 3003 pixel bytes are padded to 3004.
    const uint64_t rowSize = (width * bpp + 31) / 32 * 4;
    const uint32_t entries = bpp == 1 ? 2 : bpp == 8 ? 256 : 0;
    const uint32_t offBits = 54 + 4 * entries;
    const uint64_t fileSize = offBits + rows * rowSize;
    // The width field of the info header is signed, so a width above INT32_MAX cannot be stored.
    if (fileSize > UINT32_MAX || width > INT32_MAX)
        return false;

    unsigned char* head = l.head;
    head[0] = 'B';
    head[1] = 'M';
    put32(head + 2, static_cast<uint32_t>(fileSize));
    put32(head + 10, offBits);
    put32(head + 14, 40);
    put32(head + 18, static_cast<uint32_t>(width));
    // A positive height means rows are stored bottom-up, so writers put the last scan line first.
    put32(head + 22, static_cast<uint32_t>(rows));
    put16(head + 26, 1);
    put16(head + 28, static_cast<uint32_t>(bpp));
    put32(head + 46, entries);
    put32(head + 50, entries);
    // Entries are blue, green, red, reserved; entry 1 stays zero, which is black.
    unsigned char* palette = head + 54;
    if (bpp == 1) {
        // Index 0 white, 1 black: the scanner's set bits are black.
        memset(palette, 255, 3);
    } else {
        // At 8 bpp, entry i is gray (i,i,i), so each sample value is its own gray level.
        for (uint32_t i = 0; i < entries; ++i)
            memset(palette + 4 * i, static_cast<int>(i), 3);
    }
    l.headSize = offBits;
    l.rowSize = static_cast<size_t>(rowSize);
    l.have = std::min<size_t>(job->dwLineSize, pixelBytes);
    l.rows = static_cast<unsigned long>(rows);
    return true;
}

// One backend line (null: blank) as a bitmap row of `rowSize` bytes.
void toRow(unsigned char* row, const unsigned char* line, int bpp, size_t have, size_t rowSize)
{
    // The zero fill pads the row and blanks whatever the line does not cover: white at 1 bpp,
    // black at 8 and 24 bpp.
    memset(row, 0, rowSize);
    if (line && bpp == 24) {
        // Swaps the first and third byte of each 3-byte pixel into BMP's blue-green-red order; a
        // trailing partial pixel stays zero.
        for (size_t i = 0; i + 3 <= have; i += 3) {
            row[i] = line[i + 2];
            row[i + 1] = line[i + 1];
            row[i + 2] = line[i];
        }
    } else if (line) {
        memcpy(row, line, have);
    }
}

// Retries after EINTR and continues after short writes; false on any other error or when pwrite
// writes nothing.
bool pwriteAll(int fd, const unsigned char* p, size_t n, off_t off)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
        off += w;
    }
    return true;
}

// Rows are gathered into bands of about this size before they are written.
constexpr size_t kBand = 1 << 20;

}  // namespace

int saveBMP(FILE* out, QuilDXR_PushScan_DEV* job, void* /*progress*/)
{
    DBG("%s: enter\n", __func__);
    if (!out || !job)
        return -1;
    BmpLayout l;
    if (!layoutFor(job, l))
        return -1;
    if (fwrite(l.head, 1, l.headSize, out) != l.headSize)
        return -1;
    std::unique_ptr<unsigned char, FreeDeleter> buf(static_cast<unsigned char*>(malloc(l.rowSize ? l.rowSize : 1)));
    if (!buf)
        return -1;
    // Counts r from rows-1 down to 0 without unsigned wrap; a missing line from qdxrPageLine
    // becomes a blank row.
    for (unsigned long r = l.rows; r-- > 0;) {
        toRow(buf.get(), qdxrPageLine(job, static_cast<long>(r)), job->wBitsPerPixel, l.have, l.rowSize);
        if (fwrite(buf.get(), 1, l.rowSize, out) != l.rowSize)
            return -1;
    }
    if (fflush(out) != 0)
        return -1;
    return 0;
}

bool BmpPageWriter::start(int fd, const QuilDXR_PushScan_DEV* job)
{
    BmpLayout l;
    if (fd < 0 || !job || !layoutFor(job, l) || !pwriteAll(fd, l.head, l.headSize, 0))
        return false;
    fd_ = fd;
    bpp_ = job->wBitsPerPixel;
    rowSize_ = l.rowSize;
    have_ = l.have;
    offBits_ = l.headSize;
    rows_ = l.rows;
    next_ = 0;
    bandFirst_ = 0;
    // For example, a rowSize of 3004 gives 349 rows per band; a row over 1 MiB still gets a band
    // of one row.
    bandRows_ = std::max<unsigned long>(1, kBand / std::max<size_t>(rowSize_, 1));
    band_.reset(new (std::nothrow) unsigned char[bandRows_ * rowSize_ + 1]);
    return band_ != nullptr;
}

// The band holds rows bandFirst_..next_-1, the lowest (last arrived) first,
// as they lie in the file.
bool BmpPageWriter::flush()
{
    const unsigned long n = next_ - bandFirst_;
    if (n == 0)
        return true;
    // Rows fill the band from its end backwards, so the n filled rows are its last n slots,
    // already in file order.
    const unsigned char* p = band_.get() + (bandRows_ - n) * rowSize_;
    // The lowest filled row is row next_-1 from the top. With rows_ 1000 and a full first band of
    // 349 rows, it is written at offBits_ + 651 rows.
    const off_t at = static_cast<off_t>(offBits_ + (rows_ - next_) * rowSize_);
    // Moved before writing, so a failed band is never written again.
    bandFirst_ = next_;
    if (!pwriteAll(fd_, p, n * rowSize_, at)) {
        DBG("saveBMP: write err %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool BmpPageWriter::putLine(const unsigned char* line)
{
    if (!band_)
        return false;
    if (next_ >= rows_)
        return true;
    // The first row of a band takes the last slot, e.g. slot 348 of 349.
    const unsigned long slot = bandRows_ - 1 - (next_ - bandFirst_);
    toRow(band_.get() + slot * rowSize_, line, bpp_, have_, rowSize_);
    ++next_;
    return next_ - bandFirst_ < bandRows_ || flush();
}

bool BmpPageWriter::finish()
{
    if (!band_)
        return false;
    // Blank rows make up the height the header promises before the last partial band is written.
    while (next_ < rows_)
        if (!putLine(nullptr))
            return false;
    return flush();
}
