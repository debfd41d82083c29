// Baseline JPEG pages.
#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include "dbglog.h"
#include "writers.h"

namespace {

// The library's default error handler ends the process; a failed page must
// only fail the page.
struct ErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void onError(j_common_ptr cinfo)
{
    char msg[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, msg);
    DBG("save_jpeg: %s\n", msg);
    longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1);
}

// One bilevel byte (most significant bit first, set = black) as eight gray
// bytes.
struct ExpandTable {
    unsigned char px[256][8];
    ExpandTable()
    {
        for (int b = 0; b < 256; ++b)
            for (int i = 0; i < 8; ++i)
                px[b][i] = (b & (0x80 >> i)) ? 0 : 255;
    }
};
const ExpandTable kExpand;

void expandBits(unsigned char* dst, const unsigned char* src, size_t srcBytes, size_t pixels)
{
    size_t full = std::min(srcBytes, pixels / 8);
    for (size_t i = 0; i < full; ++i)
        memcpy(dst + 8 * i, kExpand.px[src[i]], 8);
    size_t done = full * 8;
    if (done < pixels) {
        // Partial last byte, or a line shorter than the page: the rest is white.
        unsigned char last = full < srcBytes ? src[full] : 0;
        size_t n = std::min<size_t>(8, pixels - done);
        memcpy(dst + done, kExpand.px[last], n);
        done += n;
        if (done < pixels)
            memset(dst + done, 255, pixels - done);
    }
}

// Everything between setjmp and longjmp is plain data: no destructor may be
// skipped.
int compress(FILE* out, int quality, const QuilDXR_PushScan_DEV* job, const Image_info* info, int components,
             unsigned char* row, size_t rowBytes)
{
    jpeg_compress_struct cinfo;
    ErrorMgr err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return -1;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = static_cast<JDIMENSION>(info->image_width);
    cinfo.image_height = static_cast<JDIMENSION>(info->image_height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.density_unit = 1;
    auto density = [](double r) -> UINT16 { return r <= 0 ? 0 : r >= 65535 ? 65535 : static_cast<UINT16>(r); };
    cinfo.X_density = density(info->resolution_x);
    cinfo.Y_density = density(info->resolution_y);
    jpeg_start_compress(&cinfo, TRUE);

    const bool bilevel = info->depth == 1;
    const size_t pixels = static_cast<size_t>(info->image_width);
    const size_t lineSize = job->dwLineSize;
    for (JDIMENSION y = 0; y < cinfo.image_height; ++y) {
        const unsigned char* line = qdxrPageLine(job, y);
        JSAMPROW src = row;
        if (bilevel) {
            // A missing bilevel line is all zero bits: white.
            expandBits(row, line ? line : nullptr, line ? lineSize : 0, pixels);
        } else if (line && lineSize >= rowBytes) {
            // The line is only read by the compressor.
            src = const_cast<JSAMPROW>(line);
        } else {
            size_t n = line ? std::min(lineSize, rowBytes) : 0;
            if (n)
                memcpy(row, line, n);
            memset(row + n, 0, rowBytes - n);
        }
        jpeg_write_scanlines(&cinfo, &src, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 1;
}

}  // namespace

int save_jpeg(FILE* out, int quality, QuilDXR_PushScan_DEV* job, const Image_info* info, void* /*progress*/)
{
    DBG("%s: enter\n", __func__);
    if (!out || !job || !info || info->image_width <= 0 || info->image_height <= 0)
        return -1;
    const int components = (info->depth != 1 && info->channels == 3) ? 3 : 1;
    const size_t rowBytes = static_cast<size_t>(info->image_width) * components;
    unsigned char* row = static_cast<unsigned char*>(malloc(rowBytes));
    if (!row) {
        DBG("malloc fail.\n");
        return -1;
    }
    int rc = compress(out, quality, job, info, components, row, rowBytes);
    free(row);
    if (rc == 1 && (fflush(out) != 0 || ferror(out)))
        rc = -1;
    return rc;
}
