/*
 * Shared helpers of the writer benchmarks: a synthetic scan page, a job record built around it,
 * timing of an external tool, a scratch directory that removes itself, and a median.
 * makeColourPage fills Page::pixels and points each entry of Page::lines at one row of it. makeJob
 * then stores page.lines.data() without copying, so the page must outlive the job and keep its
 * size. freeJob releases the job and its file list nodes but not the page.
 */
#include "bench_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so the tool inherits this process's environment.
extern char** environ;

namespace bench {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void makeColourPage(Page& page, int width, int height, unsigned seed)
{
    page.width = width;
    page.height = height;
    page.pixels.assign(static_cast<size_t>(width) * height * 3, 0);
    page.lines.resize(height);
    // A seeded linear congruential generator, so the same seed always yields the same page.
    unsigned rng = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        unsigned char* l = page.pixels.data() + static_cast<size_t>(y) * width * 3;
        page.lines[y] = l;
        // Text rows are the first 28 rows of every 40-row band whose index is 1 mod 3. For
        // example, y=45 is row 5 of band 1 and is text; y=75 is row 35 and is not.
        bool textRow = (y / 40) % 3 == 1 && (y % 40) < 28;
        for (int x = 0; x < width; ++x) {
            rng = rng * 1103515245u + 12345u;
            // Bits 16 to 18 minus 4 give noise from -4 to 3.
            int noise = static_cast<int>((rng >> 16) & 7) - 4;
            bool ink = textRow && x > 150 && x < width - 150 && ((x / 9 + y / 4 + static_cast<int>(seed)) % 5 == 0);
            int r = 235 - (x * 30) / width + noise, g = 232 - (y * 25) / height + noise, b = 225 + noise;
            if (ink)
                r = g = b = 30 + noise;
            // The photo block is applied after the ink, so it overwrites any strokes inside it.
            if (y > height / 2 && y < height / 2 + 600 && x > 300 && x < width - 300) {  // a photo
                r = 128 + ((x * 7 + y * 3) % 97) + noise;
                g = 90 + ((x * 2 + y * 5) % 120) + noise;
                b = 60 + ((x + y) % 80) + noise;
            }
            // Clamping keeps noisy values such as -2 or 258 within 0..255.
            l[3 * x] = static_cast<unsigned char>(std::clamp(r, 0, 255));
            l[3 * x + 1] = static_cast<unsigned char>(std::clamp(g, 0, 255));
            l[3 * x + 2] = static_cast<unsigned char>(std::clamp(b, 0, 255));
        }
    }
}

QuilDXR_PushScan_DEV* makeJob(Page& page, int dpi)
{
    // calloc leaves every other field zero, including an empty file list.
    auto* job = static_cast<QuilDXR_PushScan_DEV*>(calloc(1, sizeof(QuilDXR_PushScan_DEV)));
    job->m_UserData.LineArray = page.lines.data();
    job->width = page.width;
    job->length = page.height;
    job->dwLineSize = static_cast<unsigned>(page.width * 3);
    job->dwImageLength = static_cast<unsigned>(page.height);
    job->wBitsPerPixel = 24;
    job->resolution = dpi;
    job->params.depth = 8;
    return job;
}

void freeJob(QuilDXR_PushScan_DEV* job)
{
    for (ImageFileList* n = job->pImageFileList; n;) {
        ImageFileList* next = n->next;
        free(n);
        n = next;
    }
    free(job);
}

Image_info pageInfo(const QuilDXR_PushScan_DEV* job)
{
    Image_info i{};
    i.image_width = job->width;
    i.image_height = job->length;
    i.depth = job->wBitsPerPixel;
    // Any depth other than 24 bits is reported as one channel.
    i.channels = job->wBitsPerPixel == 24 ? 3 : 1;
    i.resolution_x = i.resolution_y = job->resolution;
    return i;
}

double runTool(const std::vector<std::string>& argv, const std::string& out)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdout goes to out, created or truncated, or to /dev/null when out is empty.
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The timing covers spawning, running and reaping the tool.
    double t0 = now();
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    double t = now() - t0;
    // Anything other than a normal exit with status 0, including death by a signal, gives -1.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

WorkDir::WorkDir(const std::string& parent)
{
    std::string tmpl = parent + "/qdxr-bench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp replaces the XXXXXX in place, which is why it works on a writable copy.
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        exit(2);
    }
    path = buf.data();
}

WorkDir::~WorkDir()
{
    std::error_code ec;
    // The error_code form of remove_all does not throw, so a failed removal never leaves the
    // destructor as an exception.
    std::filesystem::remove_all(path, ec);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // For an even count this returns the upper of the two middle values; with 4 values it returns
    // index 2.
    return v[v.size() / 2];
}

}  // namespace bench
