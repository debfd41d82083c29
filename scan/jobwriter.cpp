// The writer of a job's format, and the page files of JPEG and BMP jobs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "dbglog.h"
#include "fileutil.h"
#include "writers.h"

// Channels are bits per pixel divided by bits per sample, and anything but 3 becomes 1. For
// example, 24 bpp at sample depth 8 gives 3; 8 at 8, or a sample depth of 0, gives 1.
Image_info qdxrPageInfo(const QuilDXR_PushScan_DEV* job)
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
    return info;
}

namespace {

// Walks to the last node's null next pointer, so the list keeps pages in arrival order.
void appendNode(QuilDXR_PushScan_DEV* job, ImageFileList* node)
{
    ImageFileList** tail = &job->pImageFileList;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
}

// The name of page n of a JPEG/BMP job: base.ext for the first page,
// base_NNN.ext once there are several (-1: the first page's numbered name).
std::string pagePath(const QuilDXR_PushScan_DEV* job, int page)
{
    std::string p = job->strDstFilePath;
    // With base /s/scan and type jpeg: page 1 is /s/scan.jpeg, page 2 is /s/scan_002.jpeg, and -1
    // gives /s/scan_001.jpeg.
    if (page > 1 || page == -1) {
        char num[16];
        snprintf(num, sizeof num, "_%03d", page == -1 ? 1 : page);
        p += num;
    }
    return p + "." + job->fileType;
}

// JPEG and BMP: each page is a file of its own in the scan folder, written
// under a hidden name and renamed to its page name once whole.
class PageFilesWriter : public JobWriter {
public:
    explicit PageFilesWriter(bool jpeg) : jpeg_(jpeg) {}
    // Removes any page left half written.
    ~PageFilesWriter() override { drop(); }

    bool beginPage(QuilDXR_PushScan_DEV* job) override
    {
        // Any unfinished page is discarded first. The temp file sits beside the name of page
        // nPages+1, and endPage names page nPages, so the count must be raised by one between the
        // two calls.
        drop();
        job_ = job;
        const std::string first = pagePath(job, job->nPages + 1);
        int fd = qdxrCreateTempBeside(first.c_str(), tmp_, sizeof tmp_);
        if (fd < 0) {
            tmp_[0] = '\0';
            DBG("cannot create a page file beside %s: %s\n", first.c_str(), strerror(errno));
            // The visible page name is recorded, not the hidden temporary one.
            return fail(first);
        }
        const Image_info info = qdxrPageInfo(job);
        if (jpeg_) {
            // From here the FILE owns fd, and fd_ stays -1, so the descriptor is closed only once,
            // by fclose.
            f_ = fdopen(fd, "wb");
            if (!f_) {
                close(fd);
                return fail(first);
            }
            enc_.reset(new (std::nothrow) JpegEncoder);
            if (!enc_ || !enc_->start(f_, 75, info, job->dwLineSize))
                return fail(first);
        } else {
            // BMP keeps the raw descriptor because BmpPageWriter writes with pwrite at file
            // offsets.
            fd_ = fd;
            bmp_.reset(new (std::nothrow) BmpPageWriter);
            if (!bmp_ || !bmp_->start(fd_, job))
                return fail(first);
        }
        return true;
    }

    bool putLine(const unsigned char* line) override
    {
        bool ok = jpeg_ ? enc_ && enc_->putLine(line) : bmp_ && bmp_->putLine(line);
        // On failure the page being written is reported and its temp file removed; with the
        // encoder gone, every later call fails too.
        return ok || fail(pagePath(job_, job_->nPages + 1));
    }

    bool endPage(QuilDXR_PushScan_DEV* job) override
    {
        bool ok = jpeg_ ? enc_ && enc_->finish() : bmp_ && bmp_->finish();
        // Both the stream and the descriptor are closed even when finishing failed.
        if (f_ && fclose(f_) != 0)
            ok = false;
        f_ = nullptr;
        if (fd_ >= 0 && close(fd_) != 0)
            ok = false;
        fd_ = -1;
        std::string path = pagePath(job, job->nPages);
        if (!ok)
            return fail(path);
        auto* node = static_cast<ImageFileList*>(calloc(1, sizeof(ImageFileList)));
        if (!node) {
            myDbgFunc("%s: Error: ImageFileList! \n", __func__);
            return fail(path);
        }
        // The second page numbers the first.
        if (job->nPages == 2 && job->pImageFileList) {
            std::string first = pagePath(job, -1);
            ImageFileList* n1 = job->pImageFileList;
            if (qdxrRenameNoReplace(n1->filePath, first.c_str()) == 0)
                snprintf(n1->filePath, sizeof n1->filePath, "%s", first.c_str());
            else
                DBG("rename %s -> %s failed: %s\n", n1->filePath, first.c_str(), strerror(errno));
        }
        snprintf(node->filePath, sizeof node->filePath, "%s", path.c_str());
        node->nFileType = jpeg_ ? FILETYPE_JPEG : FILETYPE_BMP;
        node->nCompression = jpeg_ ? QDXR_COMPRESSION_JPEG : QDXR_COMPRESSION_NONE;
        // If the name is taken, a "-2", "-3", ... variant is used and written back into
        // node->filePath, which the list then records.
        if (qdxrRenameToFreeName(tmp_, node->filePath, sizeof node->filePath) != 0) {
            DBG("rename %s -> %s failed: %s\n", tmp_, node->filePath, strerror(errno));
            free(node);
            return fail(path);
        }
        // An empty tmp_ keeps drop() from unlinking the file just renamed.
        tmp_[0] = '\0';
        appendNode(job, node);
        return true;
    }

    // Each page is already a whole file, so nothing is left to write at the end of the job.
    int finishJob(QuilDXR_PushScan_DEV*) override { return 0; }

private:
    // Removes the page being written.
    void drop()
    {
        // The encoders are released before the stream or descriptor they write to is closed.
        enc_.reset();
        bmp_.reset();
        if (f_)
            fclose(f_);
        f_ = nullptr;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        if (tmp_[0])
            unlink(tmp_);
        tmp_[0] = '\0';
    }
    bool fail(const std::string& path)
    {
        qdxrNoteWriteFailure(job_, path.c_str());
        drop();
        return false;
    }

    const bool jpeg_;
    QuilDXR_PushScan_DEV* job_ = nullptr;
    // Hidden name of the page in progress; empty when there is none, which tells drop() to unlink
    // nothing.
    char tmp_[512] = "";
    FILE* f_ = nullptr;
    int fd_ = -1;
    std::unique_ptr<JpegEncoder> enc_;
    std::unique_ptr<BmpPageWriter> bmp_;
};

}  // namespace

std::unique_ptr<JobWriter> qdxrNewJobWriter(const QuilDXR_PushScan_DEV* job)
{
    if (strcasecmp(job->fileType, "tiff") == 0)
        return qdxrNewTiffJobWriter();
    if (strcasecmp(job->fileType, "pdf") == 0)
        return qdxrNewPdfJobWriter();
    // Only "jpeg" (any case) selects JPEG; any other type is written as BMP. Null when allocation
    // fails.
    return std::unique_ptr<JobWriter>(new (std::nothrow) PageFilesWriter(strcasecmp(job->fileType, "jpeg") == 0));
}
