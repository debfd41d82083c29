// Pages built in memory in a job record, a private scratch directory, and
// running the image tools that check our files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "writers.h"

namespace wt {

// A scratch directory under /tmp (private to the sandbox), removed with
// everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

enum class Mode { BW = 1, Gray = 8, Colour = 24 };

// One page as the backend delivers it: lines of the backend's byte count.
struct Page {
    Mode mode = Mode::Gray;
    int width = 0;
    int height = 0;
    int dpi = 300;
    std::vector<std::vector<uint8_t>> lines;
    std::vector<bool> missing;  // lines that never arrived

    size_t lineBytes() const;
    // Expected 8-bit value(s) of a pixel as a viewer shows it (B/W: 0 black,
    // 255 white; a missing line reads as zero bytes).
    uint8_t gray(int x, int y) const;
    void rgb(int x, int y, uint8_t out[3]) const;
};

// Smooth gradients with some edges: what a scanned page looks like to the
// JPEG compressor.
Page makePage(Mode mode, int width, int height, int dpi = 300, unsigned seed = 1);

// A job record whose current page is `page`; owns the line pointers and the
// file list.
class Job {
public:
    Job();
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    void setPage(Page& page);
    Image_info info() const;
    void addFile(const std::string& path, int type, int compression);
    int fileCount() const;
    QuilDXR_PushScan_DEV* get() { return job_; }
    QuilDXR_PushScan_DEV* operator->() { return job_; }

private:
    QuilDXR_PushScan_DEV* job_;
    std::vector<unsigned char*> ptrs_;
};

// Writes the job's current page the way the session does for TIFF/PDF jobs:
// TIFF (1/4) or JPEG into `path`, then appends the node. true on success.
bool writePageFile(Job& job, const std::string& path, bool asJpeg, int compression);

struct ToolResult {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;  // standard output
};
ToolResult run(const std::string& cmd);
bool haveTool(const char* path);

std::vector<uint8_t> readFile(const std::string& path);
std::string readText(const std::string& path);
bool exists(const std::string& path);

// Decodes any image file into 8-bit gray or RGB pixels with ImageMagick
// (/usr/bin/convert); empty on failure.
std::vector<uint8_t> decodeWithConvert(const std::string& path, bool rgb, int* w = nullptr, int* h = nullptr);
// Parses a binary PGM/PPM (P5/P6, maxval 255).
std::vector<uint8_t> parsePnm(const std::string& data, int* w, int* h, int* channels);

// The expected pixels of a page as 8-bit gray or RGB.
std::vector<uint8_t> expectedPixels(const Page& page, bool rgb);

// Mean and largest absolute difference of two pixel buffers of equal size.
struct Diff {
    double mean = 0;
    int max = 0;
};
Diff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace wt
