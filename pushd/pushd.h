// The push-scan daemon QuillmontDXRpushd as a library: start-up and the stop
// socket, the daemon's reading of the settings and of "quildxr.conf",
// registration of this PC with the network devices, and the scan-job
// launcher. main.cpp only calls pushdMain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostname.h"
#include "stopreq.h"

// ---------------------------------------------------------------------------
// Start-up and stop socket
// ---------------------------------------------------------------------------

#define PUSHD_LOCK_PATH "/var/tmp/com.quillmont.dxr.pushserver.lock"

// 1 once a valid stop request arrived; cleared at the start of every cycle.
extern volatile int bKilled;

// The whole daemon: 0 after a stop request, -1 when start-up fails.
int pushdMain(int argc, char** argv);

// One listening cycle of the stop socket: 0 after a connection was served,
// 1 on a failure. Sets bKilled when the message is the stop request.
int receKillSocket();

// True when the first 24 bytes of `buf` (zero-filled past `len`) are the
// stop request and its terminating zero.
bool isStopRequest(const char* buf, size_t len);

// Sleeps `seconds` of the daemon's clock. The environment variable
// QDXR_PUSHD_TIME_SCALE=N (1..3600) makes that clock run N times faster;
// it is read once and meant for tests of the periodic work. Every timed
// wait of the daemon (registration period, stop-socket pause, delay after
// an address change, pause after a failed registration) goes through here.
void pushdSleep(unsigned seconds);
unsigned pushdTimeScale();

// ---------------------------------------------------------------------------
// Settings and supported devices
// ---------------------------------------------------------------------------

#define PUSHD_HOSTNAME_SIZE QDXR_HOSTNAME_SIZE

// Fills `hostname` (PUSHD_HOSTNAME_SIZE bytes, cleared by the caller) with
// the validated PC name; returns 1 to register this PC, 0 not to.
int ReadSettingData(char* hostname);

// ValidateHostName, the PC-name rules, is shared (hostname.h).

// One parsed line of "quildxr.conf".
struct Scanner_IDs {
    char name[17];
    uint8_t idProduct[2];  // high byte, low byte
    uint8_t idVender[2];
    int type;  // 1 USB, 2 network
    Scanner_IDs* pNext;
};

struct net_scanners_supported {
    char vendor[256];
    char model[256];
    int type;
    int vendor_id;
    int product_id;
};

// Rereads "quildxr.conf" through the SANE configuration search and replaces
// the supported-device table when the file has at least one entry.
void ReadConf();
// Replaces the table by the list's `iNum` entries and frees the list.
int ReadNetScanner(Scanner_IDs* pIDs, int iNum);
// Number of entries and a copy of entry `i` (false when out of range).
int netScannerCount();
bool netScannerAt(int i, net_scanners_supported* out);
// Index of the first table entry matching the device's vendor (equal,
// ignoring case) and model (the entry's model contained, ignoring case; an
// empty model matches every device of the vendor), or -1.
int netScannerMatch(const char* vendor, const char* model);

// ---------------------------------------------------------------------------
// Registration with the network devices
// ---------------------------------------------------------------------------

// Registration on one device, unregistration and discovery are the
// network client's (netdev.h).
struct Registered_PC {
    char ip[32];
    char name[128];
};

int registerAllNetDevices();
int registerOneNetDevice(const char* ip);
int cmd_register(const char* serv_addr, const char* hostname);
// At stop: unregisters every recorded device and empties the list; a
// registration completing afterwards is withdrawn at once.
int unregisterAllNetDevices();
// Copy of the registered-device list; returns the number of entries
// (at most `cap` are copied).
int regPcSnapshot(Registered_PC* out, int cap);

// Thread bodies.
void* times_reg(void*);
void* ip_change_reg(void*);

// ---------------------------------------------------------------------------
// Scan-job launcher
// ---------------------------------------------------------------------------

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

// The calling order shared by USB and network events: SIGCHLD ignored
// without zombies, fork, the child execs. Returns the child's id, or -1 when
// no job was started (fork failed, or the record selects no table word).
int launchPushscan(const uint8_t* p, const char* scanType, const char* scanPama);
