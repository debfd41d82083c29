// Page writers (TIFF, JPEG, BMP) and the end-of-job assembly (multi-page
// TIFF, PDF). Lines come from job->m_UserData; a null line is a blank line.
#pragma once

#include <cstdio>

#include "scanjob.h"

// One TIFF page at `path` (created or truncated). compression: 1 or 4.
int save_tiff(const char* path, int pageNo, int pageCount, int compression, int quality,
              QuilDXR_PushScan_DEV* job, const Image_info* info, void* progress);

// Baseline JPEG into an open stream; 1, or -1 when the row buffer fails.
int save_jpeg(FILE* out, int quality, QuilDXR_PushScan_DEV* job, const Image_info* info,
              void* progress);

// Bottom-up uncompressed Windows bitmap into an open stream; 0.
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
// TIFF/PDF output could not be written (the page files are still removed).
int createDestFile(QuilDXR_PushScan_DEV* job);
