// State shared by the table and the transfer code of the USB channel.
#pragma once

#include <atomic>
#include <mutex>
#include <usb.h>

#include "scan_usb.h"

// The table and its lock. Everything below that reads or writes the
// records or device_number runs with usbTableMutex held, except where
// single-threaded tests set up a table.
extern std::mutex usbTableMutex;
extern device_list_type devices[USB_MAX_DEVICES];
extern int device_number;

extern std::atomic<int> libusb_timeout;
extern std::atomic<int> debug_level;

// Lock held. Logs "<op>: dn >= device number || dn < 0\n" and returns
// false when dn is outside the table.
bool usbDnInRange(const char* op, SANE_Int dn);
// Refusal of a method the operation has no branch for: "<op>: usbcalls
// support missing\n" (UNSUPPORTED), else "<op>: access method N not
// implemented\n" and `unknown`.
SANE_Status usbMethodRefused(const char* op, sanei_usb_access_method_type method, SANE_Status unknown);
// Lock held. Index of the record named devname that was seen at the last
// enumeration, or -1.
int usbFindByName(SANE_String_Const devname);
