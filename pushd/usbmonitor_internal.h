// Internals of the USB push-event monitor, shared by its source files only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <memory>

#include "cancel.h"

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

class UsbSlot;

// One thread of a slot. Only its slot starts, stops and joins it.
struct SlotThread {
    // 0: none. Taken (exchanged for 0) by whoever stops it, or by the
    // thread itself when it ends on its own.
    std::atomic<pthread_t> id{0};
    // Ended on its own, still to be joined: at its next start or stop.
    pthread_t ended = 0;
    // Raised to stop it; none for the interrupt reader, whose libusb read
    // no descriptor can end.
    std::shared_ptr<CancelToken> stop;
};

// One USB device slot: its interrupt reader, its device-file watcher and
// its take-back timer, and the only place that joins them.
class UsbSlot {
public:
    SlotThread reader, watcher, timer;

    // Starts `fn` as thread `which` of slot `idn` unless it runs or the
    // monitor is ending; true when it runs. The watcher and the timer get
    // their token as their argument (a SlotStart), the reader its slot.
    bool start(SlotThread& which, void* (*fn)(void*), int idn, const char* nameFormat);
    // Stops the thread (its token; the reader by cancelling its read) and
    // joins it, or joins it if it ended on its own.
    void stop(SlotThread& which);
    // Called by the thread itself as it ends on its own: its slot joins it.
    void endSelf(SlotThread& which);

private:
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
};

// What a watcher or a take-back timer starts with.
struct SlotStart {
    int idn;
    std::shared_ptr<CancelToken> stop;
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
    UsbSlot slots[USB_SLOTS];
    // The message-queue reader: ends when the queue is removed.
    pthread_t queueReader{};
    bool queueReaderStarted = false;
    // Set at the daemon's end (under endLock): no thread starts any more.
    pthread_mutex_t endLock = PTHREAD_MUTEX_INITIALIZER;
    bool stopping = false;

    // The USB server's wake-up: readable while one is pending, so one asked
    // for while the server is busy is served at its next wait.
    Fd wake;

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

// The file behind a device name; a kernel scanner node is its own file.
void deviceFile(const char* name, char* path, size_t size);
