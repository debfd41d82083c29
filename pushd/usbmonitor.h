// The daemon's USB push-event monitor: keeps every supported USB scanner
// open with a thread blocked in its interrupt read, starts a scan job on a
// key press, lets go of a device while another process has its file open
// and takes it back 5 quiet seconds after that, and follows plugged and
// unplugged scanners through kernel hot-plug events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#define USB_SLOTS 100
#define USB_EVENT_SIZE 32
#define USB_MSG_OPENED 10
#define USB_MSG_CLOSED 20
#define USB_MSG_LENGTH 8
#define USB_DEV_PATH_SIZE 64

// Message of the monitor's System V queue: type 1, what happened, slot.
struct mess_t {
    long mtype;
    int num;
    int idn;
};

// 1 while the device table is current; 0 asks the USB server to stop
// everything and enumerate afresh.
extern std::atomic<int> g_bInit;
// Per slot: 0 not open, 1 open and watched, 2 let go for another process.
extern std::atomic<int> bUsbOpened[USB_SLOTS];
// Per-slot threads (0 = none). Whoever stops a thread takes its id first.
extern std::atomic<pthread_t> usb_interrupt_t[USB_SLOTS];
extern std::atomic<pthread_t> usb_inotify_t[USB_SLOTS];
extern std::atomic<pthread_t> usb_waitingOpen_t[USB_SLOTS];

extern int myg_bKernel_RHEL5, myg_bFedora, myg_bKernel_RHEL6, myg_bRHEL, myg_bRHEL7etc;

// Thread bodies. `arg` of the per-slot ones is the slot index.
void* usb_server2(void*);
void* usb_msgqueue(void*);
void* usb_interrupt(void* arg);
void* usb_inotify(void* arg);
void* usb_waitingOpen(void* arg);
void* usb_plug(void*);

// Acts on one 32-byte event record from slot dn; always 0.
int usb_process_cmd(const uint8_t* cmd, int dn);

// 1 when "quildxr.conf" lists this pair as a USB device.
int isUsbDevSupport(int iV, int iP);

// Device file of a "libusb:BUS:DEV" name into devPath (size bytes); 0 when
// the name has no such form.
int getDevPath(char* devPath, size_t size, const char* devName);

// Operating-system flags; the kernel tests take the release cut at its
// first '-' (a release without '-' matches nothing).
int kernelReleaseIs(const char* release, const char* version);
int bCheckKernel_RHEL5();
int bCheckKernel_RHEL6();
int bCheckFedora();
int bCheckRHEL();
void usbSetOsFlags();

// At the daemon's end: removes the message queue (none is made after).
void usbMonitorEnd();

// Asks the USB server to examine the devices again; never lost when the
// server is busy.
void usbServerWake();
