// Internals of the USB push-event monitor, shared by its source files only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <vector>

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

// Everything the monitor's threads share, in one place. The device table
// itself is the USB channel's: the monitor reads it only as copies
// (usbTableRecord, usbTableSnapshot).
struct UsbMonitorState {
    // 1 while the device table is current; 0 asks the USB server to stop
    // everything and enumerate afresh.
    std::atomic<int> g_bInit{0};
    // Per slot: 0 not open, 1 open and watched, 2 let go for another process.
    std::atomic<int> bUsbOpened[USB_SLOTS] = {};
    // Per-slot threads (0 = none). Whoever stops a thread takes its id first.
    std::atomic<pthread_t> usb_interrupt_t[USB_SLOTS] = {};
    std::atomic<pthread_t> usb_inotify_t[USB_SLOTS] = {};
    std::atomic<pthread_t> usb_waitingOpen_t[USB_SLOTS] = {};
    std::atomic<pthread_t> usb_msgqueue_t{0};
    // Guards starting a thread against the thread ending before its id is
    // recorded, and the two fields below.
    pthread_mutex_t threadsLock = PTHREAD_MUTEX_INITIALIZER;
    // Threads that ended by themselves, still to be joined: at the next
    // start of a thread, or at the daemon's end.
    std::vector<pthread_t> endedThreads;
    // Set at the daemon's end: no thread starts any more.
    bool stopping = false;

    // The USB server's wake-up. One asked for while the server was busy is
    // kept in wakePending and served at its next wait.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool wakePending = false;

    // The message queue: made by the server before it starts the threads
    // that use it; queueLock guards its making against its removal at the
    // daemon's end.
    pthread_mutex_t queueLock = PTHREAD_MUTEX_INITIALIZER;
    int qid = -1;
    bool ended = false;
    const int length = USB_MSG_LENGTH;

    // Set by the server before it starts any thread that reads them.
    UsbOsFlags os;

    // Per slot: the user was told that it cannot be opened. The open is
    // tried again every few seconds; the user hears it once per enumeration.
    // The server's alone.
    bool openTold[USB_SLOTS] = {};
};

// The monitor's one state; it lives as long as the process, since its
// threads do.
UsbMonitorState& usbMonitor();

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

// Cancels and joins the thread recorded in `slot`, if any.
void stopThread(std::atomic<pthread_t>& slot);

// The file behind a device name; a kernel scanner node is its own file.
void deviceFile(const char* name, char* path, size_t size);
