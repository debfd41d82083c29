// Uncompressed Windows bitmaps, rows bottom-up.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dbglog.h"
#include "writers.h"

namespace {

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

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

}  // namespace

int saveBMP(FILE* out, QuilDXR_PushScan_DEV* job, void* /*progress*/)
{
    DBG("%s: enter\n", __func__);
    if (!out || !job)
        return -1;
    const int bpp = job->wBitsPerPixel;
    if ((bpp != 1 && bpp != 8 && bpp != 24) || job->width <= 0 || job->length < 0)
        return -1;
    const uint64_t width = static_cast<uint64_t>(job->width);
    const uint64_t rows = static_cast<uint64_t>(job->length);
    // Readers derive the row size from the width; a backend line longer than
    // the pixels needs is cut to it.
    const uint64_t pixelBytes = (width * bpp + 7) / 8;
    const uint64_t rowSize = (width * bpp + 31) / 32 * 4;
    const uint32_t entries = bpp == 1 ? 2 : bpp == 8 ? 256 : 0;
    const uint32_t offBits = 54 + 4 * entries;
    const uint64_t fileSize = offBits + rows * rowSize;
    if (fileSize > UINT32_MAX || width > INT32_MAX)
        return -1;

    unsigned char head[54] = {};
    head[0] = 'B';
    head[1] = 'M';
    put32(head + 2, static_cast<uint32_t>(fileSize));
    put32(head + 10, offBits);
    put32(head + 14, 40);
    put32(head + 18, static_cast<uint32_t>(width));
    put32(head + 22, static_cast<uint32_t>(rows));
    put16(head + 26, 1);
    put16(head + 28, static_cast<uint32_t>(bpp));
    put32(head + 46, entries);
    put32(head + 50, entries);
    unsigned char palette[256 * 4] = {};
    if (bpp == 1) {
        // Index 0 white, 1 black: the scanner's set bits are black.
        memset(palette, 255, 3);
    } else {
        for (uint32_t i = 0; i < entries; ++i)
            memset(palette + 4 * i, static_cast<int>(i), 3);
    }
    if (fwrite(head, 1, sizeof head, out) != sizeof head || fwrite(palette, 4, entries, out) != entries)
        return -1;

    std::unique_ptr<unsigned char, FreeDeleter> buf(static_cast<unsigned char*>(malloc(rowSize ? rowSize : 1)));
    if (!buf)
        return -1;
    unsigned char* row = buf.get();
    const size_t have = std::min<size_t>(job->dwLineSize, pixelBytes);
    for (uint64_t r = rows; r-- > 0;) {
        const unsigned char* line = qdxrPageLine(job, static_cast<long>(r));
        memset(row, 0, rowSize);
        if (line && bpp == 24) {
            for (size_t i = 0; i + 3 <= have; i += 3) {
                row[i] = line[i + 2];
                row[i + 1] = line[i + 1];
                row[i + 2] = line[i];
            }
        } else if (line) {
            memcpy(row, line, have);
        }
        if (fwrite(row, 1, rowSize, out) != rowSize)
            return -1;
    }
    if (fflush(out) != 0)
        return -1;
    return 0;
}
