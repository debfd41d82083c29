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

#include <sys/types.h>
#include <vector>

#include "childlog.h"

namespace usblab {

// QuillmontDXRpushd with the libusb stand-in preloaded and its log on
// standard error captured in a file.
class Daemon {
public:
    ~Daemon();
    // `holdNetlink`: the uevent socket address the daemon would bind is
    // taken before it starts, so that it must use the listener's relay.
    // `user`: run as that user instead of root, from a copy of the daemon
    // that the user can read (readable.h); what `env` names for it to load
    // must be readable too.
    bool start(const std::vector<std::string>& env, bool holdNetlink = false, const std::string& user = "");
    void stop();
    // Waits up to `timeoutMs` for the daemon to end by itself: its wait
    // status, or -1 while it still runs.
    int waitEnd(int timeoutMs);
    pid_t pid() const { return pid_; }
    // Standard error: the daemon's log (shown when a test fails), the
    // sanitizers' reports and the lines it writes for the user.
    std::string log() const { return log_.text(); }
    int count(const std::string& text) const { return log_.count(text); }
    // Waits for a line written for the user (usernotice.h), never for a
    // log line.
    bool waitForNotice(const std::string& text, int timeoutMs = 10000) const
    {
        return log_.waitFor(text, 1, timeoutMs);
    }
    // Waits until the daemon has an inotify watch on `path` in place (seen
    // in /proc/PID/fdinfo).
    bool waitForWatch(const std::string& path, int timeoutMs = 10000) const;
    // True while the daemon has `path` open (also once the file was removed).
    bool holds(const std::string& path) const;
    // True while one of the daemon's threads is called `name`.
    bool hasThread(const std::string& name) const;

private:
    pid_t pid_ = -1;
    ChildLog log_;
};

// True while process `pid` has an inotify watch on `path`.
bool watching(pid_t pid, const std::string& path);

// Stand-in for one of the listener's relay ports (the hot-plug one unless
// told otherwise): publishes a loopback port in the port file (locked by
// this process) and serves one client at a time.
class HotplugRelay {
public:
    explicit HotplugRelay(const char* portFile = "/var/tmp/com.quillmont.dxr.lpdusbhotplug.lock")
        : portFile_(portFile)
    {
    }
    ~HotplugRelay();
    bool start();
    // Waits for the next client and its first byte (-1 on time-out).
    int accept(int timeoutMs);
    bool send(const std::string& bytes);
    void dropClient();

private:
    const char* portFile_;
    int listen_ = -1;
    int client_ = -1;
    int lockFd_ = -1;
};

}  // namespace usblab
