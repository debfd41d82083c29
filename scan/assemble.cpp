// End of a job: TIFF and PDF jobs become one file, their page files go.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "dbglog.h"
#include "writers.h"

void qdxrNoteWriteFailure(QuilDXR_PushScan_DEV* job, const char* path)
{
    DBG("cannot write %s\n", path);
    if (job->strWriteFailed[0])
        return;  // the first failure is the one to report
    snprintf(job->strWriteFailed, sizeof job->strWriteFailed, "%s", path);
}

int createDestFile(QuilDXR_PushScan_DEV* job)
{
    DBG("%s: enter\n", __func__);
    if (!job)
        return -1;
    const bool tiff = strcasecmp(job->fileType, "tiff") == 0;
    const bool pdf = strcasecmp(job->fileType, "pdf") == 0;
    if (!tiff && !pdf)
        return 0;  // JPEG and BMP pages are the final files already

    if (job->pJobWriter) {
        // Written while the pages arrived: only the end of the file is due.
        int rc = job->pJobWriter->finishJob(job);
        delete job->pJobWriter;
        job->pJobWriter = nullptr;
        return rc;
    }
    const bool hadPages = job->pImageFileList != nullptr;
    int rc = tiff ? save_tiff_fromTiffTo(job->strDstFilePath, sizeof job->strDstFilePath, job)
                  : save_pdf_fromTiffTo(job->strDstFilePath, sizeof job->strDstFilePath, job);

    // The page files go whatever happened: they are temporary.
    for (ImageFileList* node = job->pImageFileList; node;) {
        ImageFileList* next = node->next;
        if (node->filePath[0] && unlink(node->filePath) != 0)
            DBG("createDestFile: cannot remove %s\n", node->filePath);
        free(node);
        node = next;
    }
    job->pImageFileList = nullptr;
    if (rc != 0) {
        // A TIFF job without pages has nothing to write; anything else was
        // refused by the file system.
        if (pdf || hadPages)
            qdxrNoteWriteFailure(job, job->strDstFilePath);
        return -1;
    }

    qdxrSetSingleFile(job, tiff ? FILETYPE_TIFF : FILETYPE_RAW);
    return job->pImageFileList ? 0 : -1;
}

void qdxrSetSingleFile(QuilDXR_PushScan_DEV* job, int fileType)
{
    for (ImageFileList* node = job->pImageFileList; node;) {
        ImageFileList* next = node->next;
        free(node);
        node = next;
    }
    auto* node = static_cast<ImageFileList*>(calloc(1, sizeof(ImageFileList)));
    job->pImageFileList = node;
    if (!node)
        return;
    node->nFileType = fileType;
    node->nCompression = QDXR_COMPRESSION_NONE;
    static_assert(sizeof node->filePath == sizeof job->strDstFilePath);
    memcpy(node->filePath, job->strDstFilePath, sizeof node->filePath);
    node->filePath[sizeof node->filePath - 1] = '\0';
}
