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

// 1 when the page was written; 0 when its list node cannot be allocated;
// -1 when its file could not be written in full (the file is removed and
// the job remembers it in strWriteFailed).
int saveImageFile(QuilDXR_PushScan_DEV* job);
char* getFileName();  // "YYYYMMDD_hhmmss" of now; caller frees

void InitDataContainer(DataContainer* c);
void ClearDataContainer(DataContainer* c);
int AllocDataContainer(QuilDXR_PushScan_DEV* job, DataContainer* c, unsigned int lines);
int EndScan(QuilDXR_PushScan_DEV* job);

// Frees the file list and removes the job's private temporary directory
// with whatever page files are still in it.
void freeJobFiles(QuilDXR_PushScan_DEV* job);
