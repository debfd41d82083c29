// State shared by the table and the transfer code of the USB channel.
#pragma once

#include <usb.h>

#include "scan_usb.h"

extern int libusb_timeout;
extern int debug_level;

// Logs "<op>: dn >= device number || dn < 0\n" and returns false when dn
// is outside the table.
bool usbDnInRange(const char* op, SANE_Int dn);
// Refusal of a method the operation has no branch for: "<op>: usbcalls
// support missing\n" (UNSUPPORTED), else "<op>: access method N not
// implemented\n" and `unknown`.
SANE_Status usbMethodRefused(const char* op, sanei_usb_access_method_type method, SANE_Status unknown);
// Index of the record named devname that was seen at the last enumeration, or -1.
int usbFindByName(SANE_String_Const devname);
