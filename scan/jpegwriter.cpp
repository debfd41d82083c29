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

}  // namespace

// Everything between setjmp and longjmp is plain data: no destructor may be
// skipped.
struct JpegState {
    jpeg_compress_struct cinfo;
    ErrorMgr err;
    bool created = false;
    bool bilevel = false;
    int components = 1;
    size_t pixels = 0;
    size_t lineSize = 0;
    size_t rowBytes = 0;
    unsigned char* row = nullptr;
    JDIMENSION y = 0;
    FILE* out = nullptr;
};

JpegEncoder::JpegEncoder() : s_(new JpegState) {}

JpegEncoder::~JpegEncoder()
{
    if (s_->created)
        jpeg_destroy_compress(&s_->cinfo);
    free(s_->row);
}

bool JpegEncoder::start(FILE* out, int quality, const Image_info& info, size_t lineSize)
{
    JpegState& s = *s_;
    if (!out || info.image_width <= 0 || info.image_height <= 0 || s.created)
        return false;
    s.components = (info.depth != 1 && info.channels == 3) ? 3 : 1;
    s.rowBytes = static_cast<size_t>(info.image_width) * s.components;
    s.row = static_cast<unsigned char*>(malloc(s.rowBytes));
    if (!s.row) {
        DBG("malloc fail.\n");
        return false;
    }
    s.bilevel = info.depth == 1;
    s.pixels = static_cast<size_t>(info.image_width);
    s.lineSize = lineSize;
    s.out = out;
    s.y = 0;
    jpeg_compress_struct& cinfo = s.cinfo;
    cinfo.err = jpeg_std_error(&s.err.pub);
    s.err.pub.error_exit = onError;
    if (setjmp(s.err.jump)) {
        jpeg_destroy_compress(&cinfo);
        s.created = false;
        return false;
    }
    jpeg_create_compress(&cinfo);
    s.created = true;
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = static_cast<JDIMENSION>(info.image_width);
    cinfo.image_height = static_cast<JDIMENSION>(info.image_height);
    cinfo.input_components = s.components;
    cinfo.in_color_space = s.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.density_unit = 1;
    auto density = [](double r) -> UINT16 { return r <= 0 ? 0 : r >= 65535 ? 65535 : static_cast<UINT16>(r); };
    cinfo.X_density = density(info.resolution_x);
    cinfo.Y_density = density(info.resolution_y);
    jpeg_start_compress(&cinfo, TRUE);
    return true;
}

bool JpegEncoder::putLine(const unsigned char* line)
{
    JpegState& s = *s_;
    if (!s.created)
        return false;
    if (s.y >= s.cinfo.image_height)
        return true;  // the compressor takes no line past the page
    JSAMPROW src = s.row;
    if (s.bilevel) {
        // A missing bilevel line is all zero bits: white.
        expandBits(s.row, line, line ? s.lineSize : 0, s.pixels);
    } else if (line && s.lineSize >= s.rowBytes) {
        // The line is only read by the compressor.
        src = const_cast<JSAMPROW>(line);
    } else {
        size_t n = line ? std::min(s.lineSize, s.rowBytes) : 0;
        if (n)
            memcpy(s.row, line, n);
        memset(s.row + n, 0, s.rowBytes - n);
    }
    if (setjmp(s.err.jump)) {
        jpeg_destroy_compress(&s.cinfo);
        s.created = false;
        return false;
    }
    jpeg_write_scanlines(&s.cinfo, &src, 1);
    ++s.y;
    // A full disk shows in the stream long before the page ends.
    return !ferror(s.out);
}

bool JpegEncoder::finish()
{
    JpegState& s = *s_;
    if (!s.created)
        return false;
    while (s.y < s.cinfo.image_height)
        if (!putLine(nullptr))
            return false;
    if (setjmp(s.err.jump)) {
        jpeg_destroy_compress(&s.cinfo);
        s.created = false;
        return false;
    }
    jpeg_finish_compress(&s.cinfo);
    jpeg_destroy_compress(&s.cinfo);
    s.created = false;
    return fflush(s.out) == 0 && !ferror(s.out);
}


int save_jpeg(FILE* out, int quality, QuilDXR_PushScan_DEV* job, const Image_info* info, void* /*progress*/)
{
    DBG("%s: enter\n", __func__);
    if (!out || !job || !info || info->image_width <= 0 || info->image_height <= 0)
        return -1;
    JpegEncoder enc;
    if (!enc.start(out, quality, *info, job->dwLineSize))
        return -1;
    for (long y = 0; y < info->image_height; ++y)
        if (!enc.putLine(qdxrPageLine(job, y)))
            return -1;
    return enc.finish() ? 1 : -1;
}
