// Helpers of job.sh, the scan job benchmark.
//
//   bench_scan_job run STAMP -- PROGRAM ARGS...
//       Runs the program; prints "rss_kib=N after_s=S": its peak resident
//       memory (as /usr/bin/time -v reports it) and the seconds from the
//       backend's last line (STAMP, written by the simulated backend) to
//       the program's end, when its file is long closed.
//   bench_scan_job held FORMAT MODE DPI OUTDIR
//       The page held whole: reads every page of the simulated backend into
//       memory, a line at a time, and only then writes it with the
//       whole-page writers (TIFF and PDF pages assembled at the end), as the
//       scan application did before it wrote pages as they arrived. Prints
//       "after_s=S": from the last line to the job's file closed.
//   bench_scan_job same A B
//       Exit status 0 when the files hold the same bytes (a PDF's creation
//       time aside).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "saneload.h"
#include "writers.h"

namespace {

long long monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string slurp(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int run(const char* stamp, char** argv)
{
    unlink(stamp);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    const long long end = monotonicNs();
    const long long last = atoll(slurp(stamp).c_str());
    printf("rss_kib=%ld after_s=%.3f status=%d\n", ru.ru_maxrss, last > 0 ? (end - last) / 1e9 : -1.0,
           WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return 0;
}

std::string maskDate(std::string s)
{
    const std::string key = "/CreationDate (D:";
    size_t at = s.find(key);
    if (at != std::string::npos && at + key.size() + 14 <= s.size())
        s.replace(at + key.size(), 14, 14, 'X');
    return s;
}

int same(const char* a, const char* b)
{
    std::string x = slurp(a), y = slurp(b);
    return !x.empty() && maskDate(x) == maskDate(y) ? 0 : 1;
}

void freeLines(QuilDXR_PushScan_DEV* job)
{
    if (!job->m_UserData.LineArray)
        return;
    for (unsigned i = 0; i < job->dwImageLength; ++i)
        free(job->m_UserData.LineArray[i]);
    free(job->m_UserData.LineArray);
    job->m_UserData.LineArray = nullptr;
}

void addFile(QuilDXR_PushScan_DEV* job, const std::string& path, int type, int compression)
{
    auto* node = static_cast<ImageFileList*>(calloc(1, sizeof(ImageFileList)));
    node->nFileType = type;
    node->nCompression = compression;
    snprintf(node->filePath, sizeof node->filePath, "%s", path.c_str());
    ImageFileList** tail = &job->pImageFileList;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
}

// Writes the page in memory; for TIFF and PDF a page file to assemble.
bool writeHeldPage(QuilDXR_PushScan_DEV* job, const std::string& fmt, const std::string& dir)
{
    Image_info info = qdxrPageInfo(job);
    char num[16];
    snprintf(num, sizeof num, "_%03d", job->nPages);
    const bool bw = job->wBitsPerPixel == 1;
    if (fmt == "jpeg" || fmt == "bmp" || (fmt == "pdf" && !bw)) {
        std::string path = dir + "/" + (fmt == "pdf" ? "page" : "held") + num + "." + (fmt == "bmp" ? "bmp" : "jpeg");
        FILE* f = fopen(path.c_str(), "wb");
        if (!f)
            return false;
        bool ok = fmt == "bmp" ? saveBMP(f, job, nullptr) == 0 : save_jpeg(f, 75, job, &info, nullptr) == 1;
        ok = fclose(f) == 0 && ok;
        if (fmt == "pdf")
            addFile(job, path, FILETYPE_JPEG, QDXR_COMPRESSION_JPEG);
        return ok;
    }
    std::string path = dir + "/page" + num + ".tiff";
    int compression = bw ? QDXR_COMPRESSION_G4 : QDXR_COMPRESSION_NONE;
    addFile(job, path, FILETYPE_TIFF, compression);
    return save_tiff(path.c_str(), 0, 0, compression, 75, job, &info, nullptr) == 1;
}

int held(const std::string& fmt, const std::string& mode, int dpi, const std::string& dir)
{
    auto* job = static_cast<QuilDXR_PushScan_DEV*>(calloc(1, sizeof(QuilDXR_PushScan_DEV)));
    SANE_Int version = 0;
    sane_init(&version, nullptr);
    if (sane_open("libusb:001:002", &job->handle) != SANE_STATUS_GOOD)
        return 2;
    SANE_Int info = 0;
    SANE_Word res = dpi;
    sane_control_option(job->handle, OPT_RESOLUTION, SANE_ACTION_SET_VALUE, &res, &info);
    const char* modeWord = mode == "lineart" ? "Black and White" : mode == "gray" ? "Grayscale" : "Color";
    sane_control_option(job->handle, OPT_MODE, SANE_ACTION_SET_VALUE, const_cast<char*>(modeWord), &info);
    sane_control_option(job->handle, OPT_PAPER_SIZE, SANE_ACTION_SET_VALUE, const_cast<char*>("A4"), &info);
    job->wBitsPerPixel = mode == "lineart" ? 1 : mode == "gray" ? 8 : 24;
    job->resolution = dpi;
    snprintf(job->fileType, sizeof job->fileType, "%s", fmt.c_str());
    long long lastLine = 0;
    while (sane_start(job->handle) == SANE_STATUS_GOOD) {
        sane_get_parameters(job->handle, &job->params);
        job->width = job->params.pixels_per_line;
        job->length = job->params.lines;
        job->dwLineSize = static_cast<unsigned>(job->params.bytes_per_line);
        job->dwImageLength = static_cast<unsigned>(job->params.lines);
        job->m_UserData.LineArray =
            static_cast<unsigned char**>(calloc(job->dwImageLength, sizeof(unsigned char*)));
        unsigned y = 0;
        for (;;) {
            auto* line = static_cast<unsigned char*>(calloc(1, job->dwLineSize));
            SANE_Int len = 0;
            SANE_Status st = sane_read(job->handle, line, static_cast<SANE_Int>(job->dwLineSize), &len);
            if (st != SANE_STATUS_GOOD || y >= job->dwImageLength) {
                free(line);
                if (st != SANE_STATUS_GOOD)
                    break;
                continue;
            }
            job->m_UserData.LineArray[y++] = line;
        }
        lastLine = monotonicNs();
        job->nPages++;
        if (!writeHeldPage(job, fmt, dir))
            return 1;
        freeLines(job);
    }
    if (fmt == "tiff" || fmt == "pdf") {
        char out[512];
        snprintf(out, sizeof out, "%s/held.%s", dir.c_str(), fmt.c_str());
        int rc = fmt == "tiff" ? save_tiff_fromTiffTo(out, sizeof out, job) : save_pdf_fromTiffTo(out, sizeof out, job);
        for (ImageFileList* n = job->pImageFileList; n; n = n->next)
            unlink(n->filePath);
        if (rc != 0)
            return 1;
    }
    printf("after_s=%.3f\n", (monotonicNs() - lastLine) / 1e9);
    sane_close(job->handle);
    sane_exit();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && strcmp(argv[1], "run") == 0 && strcmp(argv[3], "--") == 0)
        return run(argv[2], argv + 4);
    if (argc == 6 && strcmp(argv[1], "held") == 0)
        return held(argv[2], argv[3], atoi(argv[4]), argv[5]);
    if (argc == 4 && strcmp(argv[1], "same") == 0)
        return same(argv[2], argv[3]);
    fprintf(stderr, "usage: see the head of bench_scan_job.cpp\n");
    return 2;
}
