// Test bench for the USB channel and the monitor: a private /dev (tmpfs,
// with the usual character devices bound back) holding /dev/bus/usb and
// /dev/usb, and a private /sys/devices, both in a mount namespace of the
// test process's own, inside the sandbox.
#pragma once

#include <string>

#include "usbdesc.h"

namespace usblab {

// Once per test binary; false (with a reason) when not in the sandbox or
// the mounts fail.
bool setUp(std::string* why);

// Writes the descriptor file /dev/bus/usb/BUS/DEV (directories made).
void addDevice(const std::string& bus, const std::string& dev, const qdxrusbsim::Device& d);
void removeDevice(const std::string& bus, const std::string& dev);
void clearDevices();

// The sysfs entry /sys/devices/<path> with idVendor/idProduct files
// (either may be left out by passing a negative id).
void addSysEntry(const std::string& path, int vendor, int product);

// Sends a kernel-format uevent ("add@/devices/..." + "\0ACTION=add\0...")
// to the kernel, which broadcasts it in this network namespace.
bool injectUevent(const std::string& action, const std::string& devpath);

}  // namespace usblab
