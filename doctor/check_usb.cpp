// Supported USB scanners present on the bus (sysfs), and whether this user
// may use their device nodes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "conf.h"
#include "doctor_internal.h"
#include "fd.h"
#include "sysfsid.h"

namespace doctor {

namespace {

struct UsbScanner {
    std::string sysName;
    int vendor, product, bus, dev;
};

}  // namespace

void checkUsb(const Context& c, std::vector<Line>& out)
{
    const char* root = getenv(QDXR_DOCTOR_SYSFS_ENV);
    std::string devices = std::string(root ? root : "/sys") + "/bus/usb/devices";
    // The library the daemon uses finds the nodes here (or where
    // USB_DEVFS_PATH says).
    const char* devfsEnv = getenv("USB_DEVFS_PATH");
    std::string devfs = devfsEnv && *devfsEnv ? devfsEnv : "/dev/bus/usb";

    std::vector<UsbScanner> found;
    if (DIR* d = opendir(devices.c_str())) {
        while (struct dirent* de = readdir(d)) {
            if (de->d_name[0] == '.')
                continue;
            std::string dir = devices + "/" + de->d_name;
            // Interfaces have no ids of their own and are skipped here.
            UsbScanner s{de->d_name, readSysId(dir.c_str(), "/idVendor"), readSysId(dir.c_str(), "/idProduct"),
                         static_cast<int>(readSysNumber(dir.c_str(), "/busnum", 10, 999)),
                         static_cast<int>(readSysNumber(dir.c_str(), "/devnum", 10, 999))};
            if (s.vendor < 0 || s.product < 0 || s.bus < 0 || s.dev < 0)
                continue;
            if (usbScannerMatch(s.vendor, s.product) >= 0)
                found.push_back(s);
        }
        closedir(d);
    }
    if (found.empty()) {
        out.push_back(okLine("USB scanners: none of the model file's models attached"));
        return;
    }
    std::sort(found.begin(), found.end(),
              [](const UsbScanner& a, const UsbScanner& b) { return a.bus != b.bus ? a.bus < b.bus : a.dev < b.dev; });
    for (const UsbScanner& s : found) {
        char node[600], what[700];
        snprintf(node, sizeof node, "%s/%03d/%03d", devfs.c_str(), s.bus, s.dev);
        snprintf(what, sizeof what, "USB scanner %04x:%04x (bus %d, device %d) at %s", s.vendor, s.product, s.bus,
                 s.dev, node);
        struct stat st;
        // Permission is asked without opening: the daemon gives a device
        // up whenever another program opens its node.
        if (stat(node, &st) != 0) {
            out.push_back(failLine(what, "the device node is missing",
                                   "unplug the scanner and plug it in again; if this stays, restart the computer"));
        } else if (access(node, R_OK | W_OK) != 0) {
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            out.push_back(failLine(what,
                                   "user " + c.user + " cannot open it for reading and writing (owner " +
                                       userName(st.st_uid) + ", mode " + mode + ")",
                                   "install the package's udev rule (sudo quillmont-dxr-udev-rules), then unplug "
                                   "the scanner and log in again"));
        } else {
            out.push_back(okLine(std::string(what) + " can be opened by user " + c.user));
        }
    }
}

}  // namespace doctor
