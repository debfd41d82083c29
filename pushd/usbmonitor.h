// The daemon's USB push-event monitor: keeps every supported USB scanner
// open with a thread blocked in its interrupt read, starts a scan job on a
// key press, lets go of a device while another process has its file open
// and takes it back 5 quiet seconds after that, and follows plugged and
// unplugged scanners through kernel hot-plug events.
#pragma once

#include <cstddef>

#define USB_DEV_PATH_SIZE 64

// Thread bodies started by the daemon: the USB server and the hot-plug
// watcher.
void* usb_server2(void*);
void* usb_plug(void*);

// Device file of a "libusb:BUS:DEV" name into devPath (size bytes); 0 when
// the name has no such form.
int getDevPath(char* devPath, size_t size, const char* devName);

// Operating-system flags; the kernel tests take the release cut at its
// first '-' (a release without '-' matches nothing).
struct UsbOsFlags {
    int myg_bKernel_RHEL5 = 0;
    int myg_bFedora = 0;
    int myg_bKernel_RHEL6 = 0;
    int myg_bRHEL = 0;
    int myg_bRHEL7etc = 0;
};
int kernelReleaseIs(const char* release, const char* version);
// Sets the monitor's flags; the USB server does so once before it starts
// its threads.
void usbSetOsFlags();
const UsbOsFlags& usbOsFlags();

// At the daemon's end, once its stop token is raised: wakes the USB server to
// end its loop, removes the message queue (none is made after) and stops
// and joins the per-device threads.
void usbMonitorEnd();
