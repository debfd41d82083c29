// Internals of the USB push-event monitor, shared by its source files only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "usbmonitor.h"

#define USB_SLOTS 100
#define USB_EVENT_SIZE 32
#define USB_MSG_OPENED 10
#define USB_MSG_CLOSED 20
#define USB_MSG_LENGTH 8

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

// Thread bodies. `arg` of the per-slot ones is the slot index.
void* usb_msgqueue(void*);
void* usb_interrupt(void* arg);
void* usb_inotify(void* arg);
void* usb_waitingOpen(void* arg);

// Acts on one 32-byte event record from slot dn; always 0.
int usb_process_cmd(const uint8_t* cmd, int dn);

// 1 when "quildxr.conf" lists this pair as a USB device.
int isUsbDevSupport(int iV, int iP);

int bCheckKernel_RHEL5();
int bCheckKernel_RHEL6();
int bCheckFedora();
int bCheckRHEL();

// Asks the USB server to examine the devices again; never lost when the
// server is busy.
void usbServerWake();
