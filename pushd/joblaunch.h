// Scan-job launcher: one QuillmontDXRscan process per push-scan record.
#pragma once

#include <cstdint>

#define PUSHSCAN_RECORD_SIZE 24
#define PUSHSCAN_ARGC 26

// The scan application's argument vector for one record, in fixed buffers.
struct PushscanArgs {
    char value[8][16];  // brightness, contrast, paperId, scanMode, duplex, xdpi, ydpi, mixSizeMode
    const char* argv[PUSHSCAN_ARGC + 1];
};

// Builds the vector; -1 (nothing built) when the record's AppCode or
// FileType selects no word of the table.
int BuildPushscanArgs(const uint8_t* p, const char* scanType, const char* scanPama, PushscanArgs* out);

// Runs in the job's child: execs "QuillmontDXRscan" along PATH, or ends the
// process with status 1.
[[noreturn]] void startPushscan(const uint8_t* p, const char* scanType, const char* scanPama);

// The calling order shared by USB and network events: SIGCHLD to its
// default, fork, the child execs. Returns the child's id, which the caller
// reaps (launchPushscanClaimed does), or -1 when no job was started (fork
// failed, or the record selects no table word).
int launchPushscan(const uint8_t* p, const char* scanType, const char* scanPama);

// At most one job per device (`scanType` "usb" or "network", `device` its
// name or address). A claim fails, logged, while the device's job runs or
// is being started; a successful claim is given back with
// deviceJobRelease, or handed to launchPushscanClaimed, which reaps the job
// process and gives the claim back when it ends (at once when none was
// started).
bool deviceJobClaim(const char* scanType, const char* device);
void deviceJobRelease(const char* scanType, const char* device);
int launchPushscanClaimed(const uint8_t* p, const char* scanType, const char* scanPama);
// At the daemon's end: stops watching the running jobs (they go on, and
// are reaped by init once the daemon has ended) and joins the watch's
// thread. A job launched afterwards gives its device back at once.
void jobWatchEnd();
