// Page writers (TIFF, JPEG, BMP) and the end-of-job assembly (multi-page
// TIFF, PDF). Lines come from job->m_UserData; a null line is a blank line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "scanjob.h"

// The files of a job, written while the backend delivers the pages: no
// writer holds more than a band of lines. A file appears under its final
// name only once it is whole; whatever is unfinished when the writer is
// destroyed is removed.
class JobWriter {
public:
    virtual ~JobWriter() = default;
    // A page with the job's current geometry begins; false when its file
    // cannot be made (noted as the job's write failure).
    virtual bool beginPage(QuilDXR_PushScan_DEV* job) = 0;
    // The page's next line (at least dwLineSize bytes, and as many as the
    // job's mode needs); null is a blank line. false when it cannot be
    // written (noted).
    virtual bool putLine(const unsigned char* line) = 0;
    // The page is whole; job->nPages already counts it.
    virtual bool endPage(QuilDXR_PushScan_DEV* job) = 0;
    // The backend has no more pages: the job's file is closed and given its
    // final name (stored in strDstFilePath), and the file list names it.
    // 0, or -1 (a write failure is noted; a TIFF job without pages has none).
    virtual int finishJob(QuilDXR_PushScan_DEV* job) = 0;
};

// The writer for the job's format; null when out of memory.
std::unique_ptr<JobWriter> qdxrNewJobWriter(const QuilDXR_PushScan_DEV* job);

// The job's current page as the writers describe it.
Image_info qdxrPageInfo(const QuilDXR_PushScan_DEV* job);

// Leaves the job's file list holding only strDstFilePath.
void qdxrSetSingleFile(QuilDXR_PushScan_DEV* job, int fileType);

// Writers of one page, fed line by line; used by the job writers and by the
// whole-page functions below.
struct JpegState;
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
    // Baseline JPEG into `out`; lines carry `lineSize` bytes.
    bool start(FILE* out, int quality, const Image_info& info, size_t lineSize);
    bool putLine(const unsigned char* line);
    bool finish();

private:
    std::unique_ptr<JpegState> s_;
};

// Bottom-up bitmap written through `fd`: each row goes to its place in the
// file, a band at a time.
class BmpPageWriter {
public:
    BmpPageWriter() = default;
    BmpPageWriter(const BmpPageWriter&) = delete;
    BmpPageWriter& operator=(const BmpPageWriter&) = delete;
    bool start(int fd, const QuilDXR_PushScan_DEV* job);
    bool putLine(const unsigned char* line);
    // Writes the band still held and blank rows up to the page's height.
    bool finish();

private:
    bool flush();
    int fd_ = -1;
    int bpp_ = 0;
    size_t rowSize_ = 0, have_ = 0, offBits_ = 0;
    unsigned long rows_ = 0, next_ = 0, bandRows_ = 0, bandFirst_ = 0;
    std::unique_ptr<unsigned char[]> band_;
};

// The job writers of the assembled formats.
std::unique_ptr<JobWriter> qdxrNewTiffJobWriter();
std::unique_ptr<JobWriter> qdxrNewPdfJobWriter();

// Group 4 data of one page, handed on as libtiff encodes it.
struct G4State;
class G4Encoder {
public:
    using Sink = bool (*)(void* ctx, const unsigned char* data, size_t n);
    G4Encoder();
    ~G4Encoder();
    G4Encoder(const G4Encoder&) = delete;
    G4Encoder& operator=(const G4Encoder&) = delete;
    bool start(const Image_info& info, size_t lineSize, Sink sink, void* ctx);
    bool putLine(const unsigned char* line);
    bool finish();

private:
    std::unique_ptr<G4State> s_;
};

// One TIFF page at `path` (created or truncated). compression: 1 or 4.
// 1, or -1 when the file cannot be created or written in full (a partly
// written file is removed).
int save_tiff(const char* path, int pageNo, int pageCount, int compression, int quality,
              QuilDXR_PushScan_DEV* job, const Image_info* info, void* progress);

// Baseline JPEG into an open stream; 1, or -1 when the row buffer fails
// (nothing written) or the compressor or the stream fails.
int save_jpeg(FILE* out, int quality, QuilDXR_PushScan_DEV* job, const Image_info* info,
              void* progress);

// Bottom-up uncompressed Windows bitmap into an open stream; 0, or -1 when
// the page cannot be described as a bitmap or the stream refuses the bytes.
int saveBMP(FILE* out, QuilDXR_PushScan_DEV* job, void* progress);

// Multi-page TIFF from the job's page files, raw strips copied unchanged.
// The output is created exclusively; 0, or -1 without page files or when
// the output cannot be created.
int save_tiff_fromTiff(const char* outPath, QuilDXR_PushScan_DEV* job);

// PDF from the job's page files (JPEG bytes / raw G4 strips embedded).
// The output is created exclusively; 0, or -1 when it cannot be written.
int save_pdf_fromTiff(const char* outPath, QuilDXR_PushScan_DEV* job);

// Ends a TIFF/PDF job: a job whose writer took the pages as they came only
// has its file finished and named; otherwise (the pages held whole) it
// assembles the page files into job->strDstFilePath, deletes the page files
// and leaves the list holding the one output file. 0 on success, -1 when a
// TIFF/PDF output could not be written (the page files are still removed,
// the list is left empty and the output is noted as a write failure). List nodes are malloc'd blocks (freed with free).
// The name actually created is stored in job->strDstFilePath.
int createDestFile(QuilDXR_PushScan_DEV* job);

// Remembers `path` as the job's first file that could not be written.
void qdxrNoteWriteFailure(QuilDXR_PushScan_DEV* job, const char* path);

// As above, but `outPath` (a buffer of `size` bytes) receives the name
// actually created when the wanted one was taken. A partly written output is
// removed again.
int save_tiff_fromTiffTo(char* outPath, size_t size, QuilDXR_PushScan_DEV* job);
int save_pdf_fromTiffTo(char* outPath, size_t size, QuilDXR_PushScan_DEV* job);

// Reads the raw (still encoded) bytes of every strip of `in` in order, in
// blocks of at most `blockSize` bytes, handing each block with its strip
// index to `sink`. Large strips never sit in memory whole. false when a
// strip could not be read or the sink refused a block.
typedef struct tiff TIFF;
bool qdxrForEachRawBlock(TIFF* in, unsigned char* block, size_t blockSize,
                         bool (*sink)(void* ctx, unsigned strip, const unsigned char* data, size_t n),
                         void* ctx);

// Line y of the current page, or null when it never arrived (written as a
// line of zero bytes).
inline const unsigned char* qdxrPageLine(const QuilDXR_PushScan_DEV* job, long y)
{
    if (!job->m_UserData.LineArray || y < 0 || static_cast<unsigned long>(y) >= job->dwImageLength)
        return nullptr;
    return job->m_UserData.LineArray[y];
}
