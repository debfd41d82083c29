// The daemon's reading of the user settings and of "quildxr.conf": the PC
// name to register and the table of supported devices.
#pragma once

#include <cstdint>

#include "hostname.h"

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
// The same for a USB device: the first "usb" entry with this vendor and
// product id, or -1.
int usbScannerMatch(int vendor, int product);
