// State shared by the table and the transfer code of the USB channel.
#pragma once

#include "scan_usb.h"

extern int libusb_timeout;
extern int debug_level;

// Logs "<op>: dn >= device number || dn < 0\n" and returns false when dn
// is outside the table.
bool usbDnInRange(const char* op, SANE_Int dn);
