// Diagnostic log shared by every program of the suite.
//
// initDebug() looks for the marker files "<prog>.err" and "<prog>.log" in
// /usr/local/share/quillmont/scanner/bin/ and points myDbgFunc at the
// matching sink: standard error, the file /tmp/<prog>.log, or nothing.
#pragma once

#include <cstdarg>

using DbgFunc = int (*)(const char* fmt, ...);

extern DbgFunc myDbgFunc;

// createLogFile: make /tmp/<prog>.log at once when the file sink is chosen
// and the file does not exist yet (the push-scan daemon does this). A log
// file that is a link, or belongs to another user, is never written; the
// program says so once on standard error.
void initDebug(const char* progName, bool createLogFile = false);

int myDbgOutputStderr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int myDbgOutputLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int myDbgNop(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Path of the log file chosen by initDebug ("" before).
const char* dbgLogFilePath();

#define QDXR_MARKER_DIR "/usr/local/share/quillmont/scanner/bin/"

// Every line starts with the function name and a line number.
#define DBG(fmt, ...) myDbgFunc("[%s(%d)]: " fmt, __func__, __LINE__, ##__VA_ARGS__)
