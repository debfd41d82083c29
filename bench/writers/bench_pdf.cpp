// Assembling a 50-page colour PDF from its JPEG page files, next to img2pdf
// on the same files and a plain cat of them, in the same run.
//
//   bench_pdf_assemble [work-parent-dir] [pages]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bench_common.h"

using namespace bench;

int main(int argc, char** argv)
{
    WorkDir work(argc > 1 ? argv[1] : ".");
    int pages = argc > 2 ? atoi(argv[2]) : 50;
    // Median of 5 runs per side.
    constexpr int kRuns = 5;

    // Page files as the session leaves them: baseline JPEG at quality 75.
    Page page;
    QuilDXR_PushScan_DEV* job = nullptr;
    std::vector<std::string> files;
    for (int i = 0; i < pages; ++i) {
        // Seeds repeat every ten pages, so 50 pages are five passes over the same ten. The one
        // Page buffer is rewritten for each page.
        makeColourPage(page, 2480, 3508, static_cast<unsigned>(i % 10 + 1));
        QuilDXR_PushScan_DEV* pj = makeJob(page, 300);
        Image_info info = pageInfo(pj);
        char name[64];
        snprintf(name, sizeof name, "/page%03d.jpg", i);
        files.push_back(work.path + name);
        FILE* f = fopen(files.back().c_str(), "wb");
        // Page files are written once, before any timing; a failure exits with 1.
        if (!f || save_jpeg(f, 75, pj, &info, nullptr) != 1)
            return 1;
        fclose(f);
        // The first page's record becomes the job the PDF is built from. Its line pointer and
        // length are cleared because page is rewritten for the next page, so the job holds no page
        // lines.
        if (!job) {
            job = pj;
            job->m_UserData.LineArray = nullptr;
            job->dwImageLength = 0;
        } else {
            // Later records are needed only to write their JPEG and are freed right away.
            freeJob(pj);
        }
        auto* node = static_cast<ImageFileList*>(calloc(1, sizeof(ImageFileList)));
        node->nFileType = FILETYPE_JPEG;
        node->nCompression = QDXR_COMPRESSION_JPEG;
        snprintf(node->filePath, sizeof node->filePath, "%s", files.back().c_str());
        // Appends at the tail so the list keeps page order.
        ImageFileList** tail = &job->pImageFileList;
        while (*tail)
            tail = &(*tail)->next;
        *tail = node;
        job->nPages++;
    }
    long total = 0;
    // Sums the page file sizes for the MiB shown in the report.
    for (const auto& f : files) {
        FILE* in = fopen(f.c_str(), "rb");
        fseek(in, 0, SEEK_END);
        total += ftell(in);
        fclose(in);
    }

    std::vector<double> ours, img2pdf, cat;
    for (int r = 0; r < kRuns; ++r) {
        std::string out = work.path + "/job.pdf";
        // Removes the previous run's output so each run writes a new file.
        unlink(out.c_str());
        char path[512];
        // Copies the output path into a writable buffer that is passed along with its size.
        snprintf(path, sizeof path, "%s", out.c_str());
        double t0 = now();
        if (save_pdf_fromTiffTo(path, sizeof path, job) != 0)
            return 1;
        ours.push_back(now() - t0);

        std::vector<std::string> a = {"img2pdf"};
        a.insert(a.end(), files.begin(), files.end());
        a.insert(a.end(), {"-o", work.path + "/img2pdf.pdf"});
        img2pdf.push_back(runTool(a));

        std::vector<std::string> c = {"cat"};
        c.insert(c.end(), files.begin(), files.end());
        // cat reads the same files and writes them to cat.out, timing how long it takes merely to
        // move the bytes.
        cat.push_back(runTool(c, work.path + "/cat.out"));
        if (img2pdf.back() < 0 || cat.back() < 0) {
            fprintf(stderr, "img2pdf or cat failed\n");
            return 1;
        }
    }
    freeJob(job);
    double o = median(ours), i = median(img2pdf), c = median(cat);
    printf("%d colour A4 pages, %.1f MiB of JPEG, median of %d runs (ms)\n", pages, total / 1048576.0, kRuns);
    printf("save_pdf_fromTiff %8.1f\nimg2pdf           %8.1f   (img2pdf / ours = %.1fx)\ncat               %8.1f   "
           "(ours / cat = %.2fx)\n",
           o * 1e3, i * 1e3, i / o, c * 1e3, o / c);
    // For example, ours 200 ms, img2pdf 1200 ms and cat 150 ms give 6.0x and 1.33x, so both goals
    // are met.
    printf("goal: at least 5x faster than img2pdf -> %s; within 1.5x of cat -> %s\n", i / o >= 5 ? "met" : "NOT met",
           o / c <= 1.5 ? "met" : "NOT met");
    return 0;
}
