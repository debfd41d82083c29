// Numbers the kernel publishes for a USB device in sysfs (idVendor,
// idProduct, busnum, devnum): one short attribute file each.
#pragma once

// The number in the file dir + leaf ("<dir>/idVendor" with leaf
// "/idVendor"), written in `base` and at most `max`, with or without its
// line feed; -1 when the file is missing or holds anything else.
long readSysNumber(const char* dir, const char* leaf, int base, long max);
// A vendor or product id (four hexadecimal digits at most), or -1.
int readSysId(const char* dir, const char* leaf);
