// Hands the job's files to the destination application.
#pragma once

#include "scanjob.h"

// 0 launched (or nothing to do); -1 no launcher, no file or no memory;
// -2 OCR application missing or not executable.
int invokeApp(QuilDXR_PushScan_DEV* job);
