// The middle of a job: settings, device, options, the page loop and the
// per-page files.
#pragma once

#include "scanjob.h"

// 0: folder from the settings (or newly set up); 1: configured folder
// unusable, the home folder is used instead.
int ReadSettingData(QuilDXR_PushScan_DEV* job);

SANE_Status quillmont_sane_open(QuilDXR_PushScan_DEV* job);
SANE_Status quillmont_sane_setparameters(QuilDXR_PushScan_DEV* job);
// Runs the whole page loop; returns the status that ended it
// (SANE_STATUS_NO_DOCS when the feeder ran empty).
SANE_Status quillmont_sane_start(QuilDXR_PushScan_DEV* job);
void quillmont_sane_exit(QuilDXR_PushScan_DEV* job);

char* getFileName();  // "YYYYMMDD_hhmmss" of now; caller frees

// Frees the file list and the job's writer, which removes whatever file it
// had not finished.
void freeJobFiles(QuilDXR_PushScan_DEV* job);
