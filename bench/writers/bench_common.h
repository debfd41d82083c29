// Shared pieces of the writer benchmarks.
#pragma once

#include <string>
#include <vector>

#include "writers.h"

namespace bench {

double now();  // monotonic seconds

// A scanned-looking colour page (gradients, text-like strokes, noise).
struct Page {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;  // RGB, rows top first
    std::vector<unsigned char*> lines;
};
void makeColourPage(Page& page, int width, int height, unsigned seed);

// A job record whose current page is `page`; free with freeJob.
QuilDXR_PushScan_DEV* makeJob(Page& page, int dpi);
void freeJob(QuilDXR_PushScan_DEV* job);
Image_info pageInfo(const QuilDXR_PushScan_DEV* job);

// Runs argv with stdout/stderr to /dev/null (or stdout to `out`); seconds
// taken, negative when the tool failed.
double runTool(const std::vector<std::string>& argv, const std::string& out = "");

// A scratch directory under `parent`, removed by the destructor.
struct WorkDir {
    std::string path;
    explicit WorkDir(const std::string& parent);
    ~WorkDir();
};

double median(std::vector<double> v);

}  // namespace bench
