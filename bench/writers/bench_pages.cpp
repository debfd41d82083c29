// Per-page time of save_jpeg and save_tiff on A4 colour pages at 300 dpi,
// next to cjpeg and tiffcp on the same pixels in the same run.
//
//   bench_page_writers [work-parent-dir] [sheets]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tiffio.h>
#include <unistd.h>

#include "bench_common.h"

using namespace bench;

namespace {

// 2480x3508 pixels is A4 at 300 dpi. Each measurement keeps the best of 3 runs.
constexpr int kWidth = 2480, kHeight = 3508, kDpi = 300, kRuns = 3;

// Writes the binary PPM (P6) input for cjpeg: a header, then all RGB rows as one block.
void writePpm(const Page& p, const std::string& path)
{
    FILE* f = fopen(path.c_str(), "wb");
    fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
    fwrite(p.pixels.data(), 1, p.pixels.size(), f);
    fclose(f);
}

// Writes the whole page as one uncompressed strip; this is the input that tiffcp copies.
void writeRawTiff(const Page& p, const std::string& path)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.height));
    TIFFWriteEncodedStrip(t, 0, const_cast<unsigned char*>(p.pixels.data()), static_cast<tmsize_t>(p.pixels.size()));
    TIFFClose(t);
}

// Keeps the fastest run. Any failed run (a negative time) makes the whole result -1.
double best(double (*fn)(void*), void* arg)
{
    double t = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        double r = fn(arg);
        if (r < 0)
            return -1;
        t = std::min(t, r);
    }
    return t;
}

// State shared by the four timed functions: the job to write and the directory holding inputs and
// outputs.
struct Ctx {
    QuilDXR_PushScan_DEV* job;
    std::string dir;
};

double ourJpeg(void* p)
{
    auto* c = static_cast<Ctx*>(p);
    Image_info info = pageInfo(c->job);
    std::string out = c->dir + "/ours.jpg";
    // The timed span includes opening and closing the file, so the final flush to it is counted.
    double t0 = now();
    FILE* f = fopen(out.c_str(), "wb");
    int rc = save_jpeg(f, 75, c->job, &info, nullptr);
    fclose(f);
    // save_jpeg signals success with 1; any other value makes this run fail.
    return rc == 1 ? now() - t0 : -1;
}

double ourTiff(void* p)
{
    auto* c = static_cast<Ctx*>(p);
    Image_info info = pageInfo(c->job);
    std::string out = c->dir + "/ours.tif";
    double t0 = now();
    int rc = save_tiff(out.c_str(), 0, 0, 1, 75, c->job, &info, nullptr);
    return rc == 1 ? now() - t0 : -1;
}

double cjpeg(void* p)
{
    auto* c = static_cast<Ctx*>(p);
    // Times a whole process, start-up included, reading the page.ppm that main wrote.
    return runTool({"cjpeg", "-quality", "75", "-baseline", "-outfile", c->dir + "/ref.jpg", c->dir + "/page.ppm"});
}

double tiffcp(void* p)
{
    auto* c = static_cast<Ctx*>(p);
    // Copies page.tif into ref.tif with no compression.
    return runTool({"tiffcp", "-c", "none", c->dir + "/page.tif", c->dir + "/ref.tif"});
}

}  // namespace

int main(int argc, char** argv)
{
    WorkDir work(argc > 1 ? argv[1] : ".");
    int sheets = argc > 2 ? atoi(argv[2]) : 10;
    printf("A4 colour %dx%d at %d dpi, %d sheets, best of %d runs per page (ms)\n", kWidth, kHeight, kDpi, sheets,
           kRuns);
    printf("%4s %10s %10s %7s   %10s %10s %7s\n", "page", "save_jpeg", "cjpeg", "ratio", "save_tiff", "tiffcp",
           "ratio");
    double sj = 0, sc = 0, st = 0, sr = 0;
    for (int i = 0; i < sheets; ++i) {
        Page page;
        // Seed i+1 gives each sheet its own strokes and noise.
        makeColourPage(page, kWidth, kHeight, static_cast<unsigned>(i + 1));
        // Reference inputs are written before any timing, outside every measured span.
        writePpm(page, work.path + "/page.ppm");
        writeRawTiff(page, work.path + "/page.tif");
        QuilDXR_PushScan_DEV* job = makeJob(page, kDpi);
        Ctx c{job, work.path};
        double j = best(ourJpeg, &c), cj = best(cjpeg, &c), t = best(ourTiff, &c), tc = best(tiffcp, &c);
        freeJob(job);
        // Any failure ends the program before a row is printed.
        if (j < 0 || cj < 0 || t < 0 || tc < 0) {
            fprintf(stderr, "a writer or a reference tool failed\n");
            return 1;
        }
        // A ratio above 1 means our writer was slower; 120 ms against 100 ms prints 1.20x.
        printf("%4d %10.1f %10.1f %6.2fx   %10.1f %10.1f %6.2fx\n", i + 1, j * 1e3, cj * 1e3, j / cj, t * 1e3,
               tc * 1e3, t / tc);
        sj += j;
        sc += cj;
        st += t;
        sr += tc;
    }
    // Totals are sums of the per-sheet best times, and their ratio is what the goal line checks.
    printf("total %9.1f %10.1f %6.2fx   %10.1f %10.1f %6.2fx\n", sj * 1e3, sc * 1e3, sj / sc, st * 1e3, sr * 1e3,
           st / sr);
    // 1.15 allows our writers to be at most 15% slower than the tools.
    printf("goal: at most 1.15x the reference tools -> JPEG %s, TIFF %s\n", sj / sc <= 1.15 ? "met" : "NOT met",
           st / sr <= 1.15 ? "met" : "NOT met");
    return 0;
}
