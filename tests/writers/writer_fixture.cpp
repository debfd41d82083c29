/*
 * Shared helpers for the writer tests: throwaway directories, synthetic pages, a Job wrapper
 * around a zeroed device record, an external-tool runner and pixel comparison. makePage builds a
 * Page of packed lines with a missing flag per line. Job::setPage then points the device's line
 * array at those lines and fills in its geometry, and that must happen before info() or any writer
 * call. The output files are decoded by ImageMagick into PNM, parsed, and compared with
 * expectedPixels, which rebuilds the same pixels from the Page.
 */
#include "writer_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wt {

TempDir::TempDir()
{
    char tmpl[] = "/tmp/qdxr-writers.XXXXXX";
    // mkdtemp fills in the XXXXXX part and creates the directory; a test cannot run without it, so
    // failure aborts.
    if (!mkdtemp(tmpl))
        abort();
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    // Only the top level is listed, by bare file name.
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    return names;
}

size_t Page::lineBytes() const
{
    switch (mode) {
    // Line art packs eight pixels per byte, rounding up: width 13 gives 2 bytes.
    case Mode::BW: return (static_cast<size_t>(width) + 7) / 8;
    case Mode::Gray: return static_cast<size_t>(width);
    case Mode::Colour: return static_cast<size_t>(width) * 3;
    }
    return 0;
}

uint8_t Page::gray(int x, int y) const
{
    if (missing[y])
        return mode == Mode::BW ? 255 : 0;
    const auto& l = lines[y];
    if (mode == Mode::BW)
        return (l[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
    return l[x];
}

void Page::rgb(int x, int y, uint8_t out[3]) const
{
    if (mode != Mode::Colour) {
        // Gray and line-art pages repeat their gray value in all three channels.
        out[0] = out[1] = out[2] = gray(x, y);
        return;
    }
    for (int c = 0; c < 3; ++c)
        out[c] = missing[y] ? 0 : lines[y][3 * x + c];
}

Page makePage(Mode mode, int width, int height, int dpi, unsigned seed)
{
    Page p;
    p.mode = mode;
    p.width = width;
    p.height = height;
    p.dpi = dpi;
    // Every line starts zeroed; line art depends on this because only the dark bits are ORed in.
    p.lines.assign(height, std::vector<uint8_t>(p.lineBytes(), 0));
    p.missing.assign(height, false);
    // A few dark blocks on a smooth background, placed by the seed.
    auto block = [&](int x, int y) {
        // The page is cut into a 7 × 9 grid, and a cell is dark when (3·bx + 5·by + seed) % 4 ==
        // 0; the modulo tests leave the first three pixels of each period light, so blocks have
        // gaps. std::max keeps a tiny page from dividing by zero.
        int bx = (x * 7) / std::max(width, 1), by = (y * 9) / std::max(height, 1);
        return ((bx * 3 + by * 5 + static_cast<int>(seed)) % 4) == 0 &&
               (x % std::max(width / 7, 1)) > 2 && (y % std::max(height / 9, 1)) > 2;
    };
    for (int y = 0; y < height; ++y) {
        auto& l = p.lines[y];
        for (int x = 0; x < width; ++x) {
            bool dark = block(x, y);
            switch (mode) {
            case Mode::BW:
                // Blocks plus thin strokes, like text.
                if (dark || ((x + static_cast<int>(seed)) % 23 == 0 && y % 31 < 20))
                    l[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                break;
            case Mode::Gray:
                // The gradient stays below 60 + 150 + 40 = 250, so the value fits a byte.
                l[x] = dark ? 20 : static_cast<uint8_t>(60 + (x * 150) / std::max(width, 1) + (y * 40) / std::max(height, 1));
                break;
            case Mode::Colour:
                l[3 * x] = dark ? 30 : static_cast<uint8_t>(40 + (x * 200) / std::max(width, 1));
                l[3 * x + 1] = dark ? 40 : static_cast<uint8_t>(40 + (y * 200) / std::max(height, 1));
                l[3 * x + 2] = dark ? 160 : static_cast<uint8_t>(200 - ((x + y) * 100) / std::max(width + height, 1));
                break;
            }
        }
    }
    return p;
}

// calloc leaves every field zero, so the file list starts empty and strWriteFailed starts as an
// empty string.
Job::Job() : job_(static_cast<QuilDXR_PushScan_DEV*>(calloc(1, sizeof(QuilDXR_PushScan_DEV)))) {}

Job::~Job()
{
    // Nodes are released with free, so every node on the list must come from calloc or malloc.
    for (ImageFileList* n = job_->pImageFileList; n;) {
        ImageFileList* next = n->next;
        free(n);
        n = next;
    }
    free(job_);
}

void Job::setPage(Page& page)
{
    // Missing lines become null entries; the non-null pointers point into the Page, which must
    // outlive every use of the job.
    ptrs_.assign(page.height, nullptr);
    for (int y = 0; y < page.height; ++y)
        if (!page.missing[y])
            ptrs_[y] = page.lines[y].data();
    job_->m_UserData.LineArray = ptrs_.data();
    job_->width = page.width;
    job_->length = page.height;
    job_->dwLineSize = static_cast<unsigned>(page.lineBytes());
    job_->dwImageLength = static_cast<unsigned>(page.height);
    job_->wBitsPerPixel = static_cast<int>(page.mode);
    job_->resolution = page.dpi;
    job_->params.depth = page.mode == Mode::BW ? 1 : 8;
    job_->params.pixels_per_line = page.width;
    job_->params.bytes_per_line = static_cast<int>(page.lineBytes());
    job_->params.lines = page.height;
    job_->params.format = page.mode == Mode::Colour ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
}

Image_info Job::info() const
{
    Image_info i{};
    i.image_width = job_->width;
    i.image_height = job_->length;
    i.depth = job_->wBitsPerPixel;
    // Channels come from bits per pixel divided by bits per sample, so setPage must run first, or
    // depth is still zero from calloc.
    i.channels = job_->wBitsPerPixel / job_->params.depth;
    i.resolution_x = i.resolution_y = job_->resolution;
    return i;
}

void Job::addFile(const std::string& path, int type, int compression)
{
    auto* node = static_cast<ImageFileList*>(calloc(1, sizeof(ImageFileList)));
    node->nFileType = type;
    node->nCompression = compression;
    // snprintf truncates a path longer than the node's buffer.
    snprintf(node->filePath, sizeof node->filePath, "%s", path.c_str());
    ImageFileList** tail = &job_->pImageFileList;
    // Walks to the tail so the list keeps the order the files were written in.
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
}

int Job::fileCount() const
{
    int n = 0;
    for (ImageFileList* p = job_->pImageFileList; p; p = p->next)
        ++n;
    return n;
}

bool writePageFile(Job& job, const std::string& path, bool asJpeg, int compression)
{
    Image_info info = job.info();
    bool ok;
    if (asJpeg) {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f)
            return false;
        ok = save_jpeg(f, 75, job.get(), &info, nullptr) == 1;
        // fclose runs even when save_jpeg failed; success requires both calls to succeed.
        ok = fclose(f) == 0 && ok;
        // The file is recorded and the page counted even when writing failed; only a failed fopen
        // returns early without either.
        job.addFile(path, FILETYPE_JPEG, QDXR_COMPRESSION_JPEG);
    } else {
        ok = save_tiff(path.c_str(), 0, 0, compression, 75, job.get(), &info, nullptr) == 1;
        job.addFile(path, FILETYPE_TIFF, compression);
    }
    job->nPages++;
    return ok;
}

ToolResult run(const std::string& cmd)
{
    ToolResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[65536];
    size_t n;
    // All output is drained before pclose, so a long listing cannot stall the child process.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    // A child ended by a signal gives a status of -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

bool haveTool(const char* path) { return access(path, X_OK) == 0; }

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // An unreadable file yields an empty vector.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path)
{
    auto v = readFile(path);
    return std::string(v.begin(), v.end());
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> parsePnm(const std::string& data, int* w, int* h, int* channels)
{
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    in >> magic >> *w >> *h >> maxval;
    // Skips the single whitespace byte that ends a PNM header, so tellg then points at the first
    // pixel; for example, "P5 2 2 255\n" is followed by 4 pixel bytes.
    in.get();
    // Only binary gray (P5) or RGB (P6) images with 8-bit samples are accepted; anything else
    // yields an empty result.
    if ((magic != "P5" && magic != "P6") || maxval != 255 || *w <= 0 || *h <= 0)
        return {};
    *channels = magic == "P6" ? 3 : 1;
    size_t n = static_cast<size_t>(*w) * *h * *channels;
    size_t off = static_cast<size_t>(in.tellg());
    // Short data yields an empty result instead of a partial image.
    if (data.size() < off + n)
        return {};
    return std::vector<uint8_t>(data.begin() + off, data.begin() + off + n);
}

std::vector<uint8_t> decodeWithConvert(const std::string& path, bool rgb, int* w, int* h)
{
    // ImageMagick converts any format it reads into 8-bit PPM or PGM on stdout, and its messages
    // are discarded; a non-zero exit yields an empty result.
    ToolResult r = run("/usr/bin/convert '" + path + "' -depth 8 " + (rgb ? "ppm:-" : "pgm:-") + " 2>/dev/null");
    if (r.status != 0)
        return {};
    int ww, hh, ch;
    auto px = parsePnm(r.out, &ww, &hh, &ch);
    if (w)
        *w = ww;
    if (h)
        *h = hh;
    return px;
}

std::vector<uint8_t> expectedPixels(const Page& page, bool rgb)
{
    std::vector<uint8_t> v;
    v.reserve(static_cast<size_t>(page.width) * page.height * (rgb ? 3 : 1));
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x) {
            if (rgb) {
                uint8_t c[3];
                page.rgb(x, y, c);
                v.insert(v.end(), c, c + 3);
            } else {
                v.push_back(page.gray(x, y));
            }
        }
    return v;
}

Diff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    Diff d;
    // A size mismatch or an empty decode gives max 256, above any real byte difference, so a
    // failed decode can never pass a max == 0 check.
    if (a.size() != b.size() || a.empty()) {
        d.mean = 1e9;
        d.max = 256;
        return d;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        int e = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
        sum += static_cast<uint64_t>(e);
        d.max = std::max(d.max, e);
    }
    d.mean = static_cast<double>(sum) / static_cast<double>(a.size());
    return d;
}

}  // namespace wt
