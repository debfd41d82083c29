#include "session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbglog.h"
#include "fileutil.h"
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

std::string tmpBase()
{
    const char* base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/QuillmontDXRscan.XXXXXX";
}

// Private directory for the temporary page files of TIFF and PDF jobs.
bool ensureTmpDir(QuilDXR_PushScan_DEV* job)
{
    if (job->strTmpDir[0])
        return true;
    std::string templ = tmpBase();
    if (templ.size() >= sizeof job->strTmpDir)
        return false;
    char buf[sizeof job->strTmpDir];
    memcpy(buf, templ.c_str(), templ.size() + 1);
    if (!mkdtemp(buf)) {
        DBG("mkdtemp %s failed: %s\n", buf, strerror(errno));
        return false;
    }
    copyField(job->strTmpDir, sizeof job->strTmpDir, buf);
    return true;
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

// ------------------------------------------------------------ page buffers

void InitDataContainer(DataContainer* c)
{
    c->LineArray = nullptr;
    c->CurLineReady = -1;
    c->StartLineReady = 0;
}

void ClearDataContainer(DataContainer* c)
{
    free(c->LineArray);
    InitDataContainer(c);
}

int AllocDataContainer(QuilDXR_PushScan_DEV*, DataContainer* c, unsigned int lines)
{
    ClearDataContainer(c);
    c->LineArray = static_cast<unsigned char**>(calloc(lines ? lines : 1, sizeof(unsigned char*)));
    return c->LineArray ? 1 : 0;
}

int EndScan(QuilDXR_PushScan_DEV* job)
{
    DataContainer& c = job->m_UserData;
    if (c.LineArray) {
        for (unsigned int i = 0; i < job->dwImageLength; ++i)
            free(c.LineArray[i]);
        free(c.LineArray);
        c.LineArray = nullptr;
    }
    return 1;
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

SANE_Status readPage(QuilDXR_PushScan_DEV* job)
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

    InitDataContainer(&job->m_UserData);
    job->width = pr.pixels_per_line;
    job->dwLineSize = static_cast<unsigned int>(pr.bytes_per_line);
    job->length = pr.lines;
    job->dwImageLength = static_cast<unsigned int>(pr.lines);
    if (!AllocDataContainer(job, &job->m_UserData, job->dwImageLength))
        return SANE_STATUS_NO_MEM;

    // The writers read as many bytes per line as the job's mode needs; when
    // the backend kept another mode, a line must still hold that many.
    size_t need = (static_cast<size_t>(job->width) * static_cast<size_t>(job->wBitsPerPixel) + 7) / 8;
    size_t lineAlloc = std::max<size_t>(job->dwLineSize, need);
    unsigned char* spill = nullptr;  // lines past the announced length

    unsigned int y = 0;
    for (;;) {
        unsigned char* buf;
        if (y < job->dwImageLength) {
            buf = static_cast<unsigned char*>(calloc(1, lineAlloc));
            if (!buf) {
                EndScan(job);
                return SANE_STATUS_NO_MEM;
            }
            job->m_UserData.LineArray[y] = buf;
        } else {
            if (!spill)
                spill = static_cast<unsigned char*>(calloc(1, lineAlloc));
            if (!spill) {
                EndScan(job);
                return SANE_STATUS_NO_MEM;
            }
            buf = spill;
        }
        SANE_Int len = 0;
        st = sane_read(job->handle, buf, static_cast<SANE_Int>(job->dwLineSize), &len);
        if (st == SANE_STATUS_GOOD) {
            if (len <= 0)
                DBG("sane_read returned length %d at line %u\n", len, y);
            ++y;
            continue;
        }
        free(spill);
        if (st == SANE_STATUS_EOF) {
            // Missing lines of a page that ended early stay blank.
            if (y < job->dwImageLength) {
                DBG("page ended after %u of %u lines\n", y, job->dwImageLength);
                // The buffer of the read that returned EOF holds nothing.
                free(job->m_UserData.LineArray[y]);
                job->m_UserData.LineArray[y] = nullptr;
            }
            job->nPages++;
            int saved = saveImageFile(job);
            EndScan(job);
            if (saved < 0) {
                // No more paper through a scanner whose pages cannot be kept.
                job->nPages--;
                return SANE_STATUS_IO_ERROR;
            }
            noticePage(job->nPages);
            return SANE_STATUS_GOOD;
        }
        EndScan(job);
        return st;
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

    for (;;) {
        SANE_Status st = sane_start(job->handle);
        if (st != SANE_STATUS_GOOD) {
            DBG("sane_start = %d after %d pages\n", st, job->nPages);
            return st;
        }
        st = readPage(job);
        if (st != SANE_STATUS_GOOD)
            return st;
    }
}

// ----------------------------------------------------------- saving a page

namespace {

// Writes the page as JPEG or bitmap into the new file `fd` (taken); the
// file is removed again unless every byte reached it.
bool writeStream(int fd, const char* path, bool jpeg, QuilDXR_PushScan_DEV* job, const Image_info* info)
{
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(path);
        return false;
    }
    bool ok = jpeg ? save_jpeg(f, 75, job, info, nullptr) == 1 : saveBMP(f, job, nullptr) == 0;
    if (fclose(f) != 0)
        ok = false;
    if (!ok)
        unlink(path);
    return ok;
}

void appendNode(QuilDXR_PushScan_DEV* job, ImageFileList* node)
{
    ImageFileList** tail = &job->pImageFileList;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
}

// The name of page n of a JPEG/BMP job: base.ext for the first page,
// base_NNN.ext once there are several.
std::string pagePath(const QuilDXR_PushScan_DEV* job, int page)
{
    std::string p = job->strDstFilePath;
    if (page > 1 || page == -1) {
        char num[16];
        snprintf(num, sizeof num, "_%03d", page == -1 ? 1 : page);
        p += num;
    }
    return p + "." + job->fileType;
}

}  // namespace

int saveImageFile(QuilDXR_PushScan_DEV* job)
{
    Image_info info;
    memset(&info, 0, sizeof info);
    info.image_width = job->width;
    info.image_height = job->length;
    info.depth = job->wBitsPerPixel;
    info.channels = job->params.depth > 0 ? job->wBitsPerPixel / job->params.depth : 1;
    if (info.channels != 3)
        info.channels = 1;
    info.resolution_x = info.resolution_y = job->resolution;

    auto* node = static_cast<ImageFileList*>(calloc(1, sizeof(ImageFileList)));
    if (!node) {
        myDbgFunc("%s: Error: ImageFileList! \n", __func__);
        return 0;
    }

    const bool tiff = isFormat(job, "tiff");
    const bool pdf = isFormat(job, "pdf");
    if (tiff || pdf) {
        if (!ensureTmpDir(job)) {
            qdxrNoteWriteFailure(job, tmpBase().c_str());
            free(node);
            return -1;
        }
        int fd = -1;
        std::string templ = std::string(job->strTmpDir) + "/page-XXXXXX";
        if (templ.size() < sizeof node->filePath) {
            memcpy(node->filePath, templ.c_str(), templ.size() + 1);
            fd = mkstemp(node->filePath);
        }
        bool ok;
        if (fd < 0) {
            DBG("cannot create a page file: %s\n", strerror(errno));
            ok = false;
        } else if (pdf && job->wBitsPerPixel != 1) {
            node->nFileType = FILETYPE_JPEG;
            node->nCompression = QDXR_COMPRESSION_JPEG;
            ok = writeStream(fd, node->filePath, true, job, &info);
        } else {
            close(fd);
            node->nFileType = FILETYPE_TIFF;
            node->nCompression = job->wBitsPerPixel == 1 ? QDXR_COMPRESSION_G4 : QDXR_COMPRESSION_NONE;
            ok = save_tiff(node->filePath, 0, 0, node->nCompression, 75, job, &info, nullptr) == 1;
        }
        if (!ok) {
            qdxrNoteWriteFailure(job, fd < 0 ? templ.c_str() : node->filePath);
            free(node);
            return -1;
        }
        appendNode(job, node);
        return 1;
    }

    // JPEG and BMP pages are final files in the scan folder.
    if (job->nPages == 2 && job->pImageFileList) {
        std::string first = pagePath(job, -1);
        ImageFileList* n1 = job->pImageFileList;
        if (qdxrRenameNoReplace(n1->filePath, first.c_str()) == 0)
            copyField(n1->filePath, sizeof n1->filePath, first.c_str());
        else
            DBG("rename %s -> %s failed: %s\n", n1->filePath, first.c_str(), strerror(errno));
    }
    std::string path = pagePath(job, job->nPages);
    copyField(node->filePath, sizeof node->filePath, path.c_str());
    const bool jpeg = isFormat(job, "jpeg");
    node->nFileType = jpeg ? FILETYPE_JPEG : FILETYPE_BMP;
    node->nCompression = jpeg ? QDXR_COMPRESSION_JPEG : QDXR_COMPRESSION_NONE;
    int fd = qdxrCreateExclusive(node->filePath, sizeof node->filePath);
    if (fd < 0)
        DBG("cannot create %s: %s\n", node->filePath, strerror(errno));
    if (fd < 0 || !writeStream(fd, node->filePath, jpeg, job, &info)) {
        qdxrNoteWriteFailure(job, node->filePath);
        free(node);
        return -1;
    }
    appendNode(job, node);
    return 1;
}

void freeJobFiles(QuilDXR_PushScan_DEV* job)
{
    for (ImageFileList* n = job->pImageFileList; n;) {
        ImageFileList* next = n->next;
        free(n);
        n = next;
    }
    job->pImageFileList = nullptr;
    if (job->strTmpDir[0]) {
        if (DIR* d = opendir(job->strTmpDir)) {
            while (struct dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                std::string p = std::string(job->strTmpDir) + "/" + e->d_name;
                unlink(p.c_str());
            }
            closedir(d);
        }
        rmdir(job->strTmpDir);
        job->strTmpDir[0] = '\0';
    }
}
