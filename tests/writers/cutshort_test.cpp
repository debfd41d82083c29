// Every writer under a file-size limit that stops it at its first byte, part
// way, or on its very last byte (for TIFF that is the directory written at
// the end): the writer fails, and a file it named itself is gone.
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "writer_fixture.h"

using namespace wt;

namespace {

enum class Writer { TiffPage, TiffG4Page, TiffJob, Jpeg, Bmp };

struct CutCase {
    const char* name;
    Writer writer;
    Mode mode;
};

// Exit status of `fn` run in a child whose files cannot grow past `limit`
// bytes; writes beyond it fail (EFBIG) as on a full disk.
int underLimit(long limit, const std::function<bool()>& fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        setrlimit(RLIMIT_FSIZE, &rl);
        _exit(fn() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutShort : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutShort, FailsAndLeavesNoFile)
{
    const CutCase& c = GetParam();
    TempDir pages, dir;
    Page page = makePage(c.mode, 600, 400, 100);
    Job job;
    job.setPage(page);
    Image_info info = job.info();
    const std::string out = dir.file("out");
    const bool tiffJob = c.writer == Writer::TiffJob;
    if (tiffJob) {
        snprintf(job->fileType, sizeof job->fileType, "tiff");
        for (const char* p : {"p1", "p2"})
            ASSERT_TRUE(writePageFile(job, pages.file(p), false, QDXR_COMPRESSION_NONE));
    }
    // true when the writer says the whole file was written.
    auto write = [&]() {
        switch (c.writer) {
        case Writer::TiffPage:
            return save_tiff(out.c_str(), 0, 0, QDXR_COMPRESSION_NONE, 75, job.get(), &info, nullptr) == 1;
        case Writer::TiffG4Page:
            return save_tiff(out.c_str(), 0, 0, QDXR_COMPRESSION_G4, 75, job.get(), &info, nullptr) == 1;
        case Writer::TiffJob: {
            char path[512];
            snprintf(path, sizeof path, "%s", out.c_str());
            return save_tiff_fromTiffTo(path, sizeof path, job.get()) == 0;
        }
        case Writer::Jpeg:
        case Writer::Bmp: {
            FILE* f = fopen(out.c_str(), "wb");
            if (!f)
                return false;
            bool ok = c.writer == Writer::Jpeg ? save_jpeg(f, 75, job.get(), &info, nullptr) == 1
                                               : saveBMP(f, job.get(), nullptr) == 0;
            return fclose(f) == 0 && ok;
        }
        }
        return false;
    };
    ASSERT_TRUE(write());
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    const long size = static_cast<long>(st.st_size);
    unlink(out.c_str());

    for (long limit : {0L, size / 2, size - 1}) {
        SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(size));
        EXPECT_EQ(underLimit(limit, write), 1);
        // Stream writers leave the file to their caller, who removes it.
        if (c.writer != Writer::Jpeg && c.writer != Writer::Bmp) {
            EXPECT_FALSE(exists(out));
        }
        unlink(out.c_str());
    }
    EXPECT_EQ(underLimit(size, write), 0) << "exactly the room it needs";
}

INSTANTIATE_TEST_SUITE_P(Writers, CutShort,
                         ::testing::Values(CutCase{"TiffGray", Writer::TiffPage, Mode::Gray},
                                           CutCase{"TiffColour", Writer::TiffPage, Mode::Colour},
                                           CutCase{"TiffG4", Writer::TiffG4Page, Mode::BW},
                                           CutCase{"TiffTwoPageJob", Writer::TiffJob, Mode::Gray},
                                           CutCase{"Jpeg", Writer::Jpeg, Mode::Colour},
                                           CutCase{"Bmp", Writer::Bmp, Mode::BW}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
