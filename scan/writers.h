// Page writers (TIFF, JPEG, BMP) and the end-of-job assembly (multi-page
// TIFF, PDF). Lines come from job->m_UserData; a null line is a blank line.
#pragma once

#include <cstddef>
#include <cstdio>

#include "scanjob.h"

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

// Assembles TIFF/PDF jobs into job->strDstFilePath, deletes the page files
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
