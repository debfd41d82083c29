#include "session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbglog.h"
#include "notify.h"
#include "params.h"
#include "saneload.h"
#include "settings.h"
#include "writers.h"

namespace {

bool isFormat(const QuilDXR_PushScan_DEV* job, const char* word) { return strcasecmp(job->fileType, word) == 0; }

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// True when a file of an earlier job already uses this base name.
bool baseNameTaken(const std::string& folderAndBase)
{
    static const char* const kSuffixes[] = {".tiff", ".pdf", ".jpeg", ".bmp", "_001.jpeg", "_001.bmp"};
    for (const char* s : kSuffixes)
        if (exists(folderAndBase + s))
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- settings

int ReadSettingData(QuilDXR_PushScan_DEV* job)
{
    const std::string home = qdxrHomeDir();
    std::string settings;
    std::string text;
    LoadResult lr = LoadUserSettings(text, &settings);
    if (lr == LoadResult::Ok) {
        const UserSettings us = ParseUserSettings(text.c_str());
        int result = 0;
        char folder[QDXR_SETTINGS_VALUE_MAX + 1] = "";
        copyField(folder, sizeof folder, us.scanpath.c_str());
        if (folder[0] == '\0' || access(folder, W_OK) != 0) {
            copyField(folder, sizeof folder, home.c_str());
            result = 1;
        }
        size_t len = strlen(folder);
        if (len == 0 || folder[len - 1] != '/') {
            if (len + 1 < sizeof folder) {
                folder[len] = '/';
                folder[len + 1] = '\0';
            }
        }
        copyField(job->strDstFolderPath, sizeof job->strDstFolderPath, folder);
        if (us.hasOcrpath)
            copyField(job->strOCRPath, sizeof job->strOCRPath, us.ocrpath.c_str());
        DBG("folder=%s ocr=%s result=%d\n", job->strDstFolderPath, job->strOCRPath, result);
        return result;
    }

    printf("%s: %s\n", "ReadSettingData", LoadResultText(lr));

    std::string folder = home;
    for (const char* level : {"/Quillmont", "/DXR", "/Scan"}) {
        folder += level;
        MakeDirIfMissing(folder);
    }
    folder += "/";
    copyField(job->strDstFolderPath, sizeof job->strDstFolderPath, folder.c_str());
    MakeDirIfMissing(home + QDXR_SETTINGS_DIR);
    // Only a missing file is created: one that exists but cannot be read
    // keeps the keys this job does not know.
    struct stat st;
    if (settings.empty() || lstat(settings.c_str(), &st) == 0 || errno != ENOENT)
        DBG("settings file %s left as it is\n", settings.c_str());
    else if (!WriteSettingsFile(settings.c_str(), {{"scanpath", job->strDstFolderPath}}))
        printf("ReadSettingData can't open file.");
    fflush(stdout);
    return 0;
}

// ------------------------------------------------------------------ device

SANE_Status quillmont_sane_open(QuilDXR_PushScan_DEV* job)
{
    SANE_Int version = 0;
    sane_init(&version, nullptr);
    SANE_Status st = sane_open(job->devicename, &job->handle);
    DBG("sane_open(%s) = %d\n", job->devicename, st);
    if (st != SANE_STATUS_GOOD)
        job->handle = nullptr;
    return st;
}

SANE_Status quillmont_sane_setparameters(QuilDXR_PushScan_DEV* job)
{
    const PUSHSCANPARAM& p = job->pushParam;
    SANE_Int info = 0;
    SANE_Word word;

    word = p.Brightness;
    SANE_Status st = sane_control_option(job->handle, OPT_BRIGHTNESS, SANE_ACTION_SET_VALUE, &word, &info);
    if (st != SANE_STATUS_GOOD) {
        myDbgFunc("%s: Error :OPT_BRIGHTNESS\n", __func__);
        return st;
    }
    word = p.Contrast;
    st = sane_control_option(job->handle, OPT_CONTRAST, SANE_ACTION_SET_VALUE, &word, &info);
    if (st != SANE_STATUS_GOOD) {
        myDbgFunc("%s: Error :OPT_CONTRAST\n", __func__);
        return st;
    }
    word = p.Resolution_X;
    st = sane_control_option(job->handle, OPT_RESOLUTION, SANE_ACTION_SET_VALUE, &word, &info);
    if (st != SANE_STATUS_GOOD) {
        myDbgFunc("%s: Error :OPT_RESOLUTION\n", __func__);
        return st;
    }
    // The backend takes string values through a non-const pointer; it only reads them.
    st = sane_control_option(job->handle, OPT_DUPLEX, SANE_ACTION_SET_VALUE,
                             const_cast<char*>(duplexWord(job->chADF)), &info);
    if (st != SANE_STATUS_GOOD)
        myDbgFunc("%s: OPT_DUPLEX status %d\n", __func__, st);
    st = sane_control_option(job->handle, OPT_MODE, SANE_ACTION_SET_VALUE, const_cast<char*>(scanModeWord(p)),
                             &info);
    if (st != SANE_STATUS_GOOD) {
        myDbgFunc("%s: Error :OPT_MODE\n", __func__);
        return st;
    }
    st = sane_control_option(job->handle, OPT_PAPER_SIZE, SANE_ACTION_SET_VALUE,
                             const_cast<char*>(paper_sizes[p.PaperSize % kPaperCount].name), &info);
    if (st != SANE_STATUS_GOOD)
        myDbgFunc("%s: Error :OPT_PAPER_SIZE\n", __func__);
    return st;
}

void quillmont_sane_exit(QuilDXR_PushScan_DEV* job)
{
    if (job->handle) {
        sane_cancel(job->handle);
        sane_close(job->handle);
        job->handle = nullptr;
    }
    sane_exit();
}

// --------------------------------------------------------------- page loop

char* getFileName()
{
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char* name = static_cast<char*>(malloc(32));
    if (name)
        snprintf(name, 32, "%04d%02d%02d_%02d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return name;
}

namespace {

// Destination path: folder + time stamp (+ "-N" when an earlier job of the
// same second used it) + ".tiff"/".pdf" for the assembled formats.
void buildDstFilePath(QuilDXR_PushScan_DEV* job)
{
    char* stamp = getFileName();
    std::string base = std::string(job->strDstFolderPath) + (stamp ? stamp : "scan");
    free(stamp);
    std::string chosen = base;
    for (int n = 2; baseNameTaken(chosen) && n < 10000; ++n)
        chosen = base + "-" + std::to_string(n);
    if (isFormat(job, "tiff") || isFormat(job, "pdf"))
        chosen += std::string(".") + job->fileType;
    copyField(job->strDstFilePath, sizeof job->strDstFilePath, chosen.c_str());
}

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// Reads one page line by line into the job's writer, which encodes it as it
// arrives: the job never holds more than a line of it.
SANE_Status readPage(QuilDXR_PushScan_DEV* job, JobWriter& writer)
{
    SANE_Status st = sane_get_parameters(job->handle, &job->params);
    if (st != SANE_STATUS_GOOD)
        return st;
    const SANE_Parameters& pr = job->params;
    DBG("params: ppl=%d bpl=%d lines=%d depth=%d\n", pr.pixels_per_line, pr.bytes_per_line, pr.lines, pr.depth);
    // Parameters the page loop cannot hold (no bits per sample, unknown
    // length) fail the page instead of dividing by zero or guessing.
    if (pr.depth <= 0 || pr.pixels_per_line <= 0 || pr.bytes_per_line <= 0 || pr.lines <= 0)
        return SANE_STATUS_INVAL;

    job->width = pr.pixels_per_line;
    job->dwLineSize = static_cast<unsigned int>(pr.bytes_per_line);
    job->length = pr.lines;
    job->dwImageLength = static_cast<unsigned int>(pr.lines);

    // The writers read as many bytes per line as the job's mode needs; when
    // the backend kept another mode, a line must still hold that many.
    size_t need = (static_cast<size_t>(job->width) * static_cast<size_t>(job->wBitsPerPixel) + 7) / 8;
    size_t lineAlloc = std::max<size_t>(job->dwLineSize, need);
    std::unique_ptr<unsigned char, FreeDeleter> line(static_cast<unsigned char*>(malloc(lineAlloc)));
    if (!line)
        return SANE_STATUS_NO_MEM;
    if (!writer.beginPage(job))
        return SANE_STATUS_IO_ERROR;

    unsigned int y = 0;
    for (;;) {
        // What a short read leaves out stays zero.
        memset(line.get(), 0, lineAlloc);
        SANE_Int len = 0;
        st = sane_read(job->handle, line.get(), static_cast<SANE_Int>(job->dwLineSize), &len);
        if (st == SANE_STATUS_GOOD) {
            if (len <= 0)
                DBG("sane_read returned length %d at line %u\n", len, y);
            // Lines past the announced length are dropped.
            if (y < job->dwImageLength && !writer.putLine(line.get()))
                return SANE_STATUS_IO_ERROR;
            ++y;
            continue;
        }
        if (st != SANE_STATUS_EOF)
            return st;  // the writer drops the page when the job ends
        // Missing lines of a page that ended early are blank.
        if (y < job->dwImageLength)
            DBG("page ended after %u of %u lines\n", y, job->dwImageLength);
        for (; y < job->dwImageLength; ++y)
            if (!writer.putLine(nullptr))
                return SANE_STATUS_IO_ERROR;
        job->nPages++;
        if (!writer.endPage(job)) {
            // No more paper through a scanner whose pages cannot be kept.
            job->nPages--;
            return SANE_STATUS_IO_ERROR;
        }
        noticePage(job->nPages);
        return SANE_STATUS_GOOD;
    }
}

}  // namespace

SANE_Status quillmont_sane_start(QuilDXR_PushScan_DEV* job)
{
    quillmont_sane_setparameters(job);
    job->wBitsPerPixel = bitsPerPixelFor(job->pushParam);
    job->resolution = job->pushParam.Resolution_X;
    buildDstFilePath(job);
    DBG("dst=%s bpp=%d res=%d\n", job->strDstFilePath, job->wBitsPerPixel, job->resolution);
    if (!job->pJobWriter)
        job->pJobWriter = qdxrNewJobWriter(job).release();
    if (!job->pJobWriter)
        return SANE_STATUS_NO_MEM;

    for (;;) {
        SANE_Status st = sane_start(job->handle);
        if (st != SANE_STATUS_GOOD) {
            DBG("sane_start = %d after %d pages\n", st, job->nPages);
            return st;
        }
        st = readPage(job, *job->pJobWriter);
        if (st != SANE_STATUS_GOOD)
            return st;
    }
}

void freeJobFiles(QuilDXR_PushScan_DEV* job)
{
    // A job that did not finish leaves none of its unfinished files.
    delete job->pJobWriter;
    job->pJobWriter = nullptr;
    for (ImageFileList* n = job->pImageFileList; n;) {
        ImageFileList* next = n->next;
        free(n);
        n = next;
    }
    job->pImageFileList = nullptr;
}
