#include "usblab.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "run.h"

namespace usblab {

bool setUp(std::string* why)
{
    static int state = 0;  // 0 not tried, 1 ready, -1 failed
    static std::string reason;
    if (state == 0) {
        state = -1;
        const char* sb = getenv("QDXR_SANDBOX");
        if (!sb || strcmp(sb, "1") != 0) {
            reason = "not inside qdxr-sandbox";
        } else if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            reason = std::string("own mount namespace: ") + strerror(errno);
        } else {
            // Everything below lives in this process's mount namespace only.
            int rc = sh("set -e; old=$(mktemp -d /tmp/olddev.XXXXXX); mount --bind /dev $old; "
                        "mount -t tmpfs -o mode=755 qdxr-dev /dev; "
                        "for n in null zero full random urandom tty ptmx; do "
                        "  [ -e $old/$n ] || continue; touch /dev/$n; mount --bind $old/$n /dev/$n; done; "
                        "mkdir -p /dev/pts /dev/shm /dev/bus/usb /dev/usb; mount --bind $old/pts /dev/pts; "
                        "mount -t tmpfs -o mode=1777 qdxr-shm /dev/shm; "
                        "ln -s /proc/self/fd /dev/fd; ln -s /proc/self/fd/0 /dev/stdin; "
                        "ln -s /proc/self/fd/1 /dev/stdout; ln -s /proc/self/fd/2 /dev/stderr; "
                        "umount -l $old; rmdir $old; "
                        "mount -t tmpfs -o mode=755 qdxr-sys /sys/devices");
            if (rc != 0)
                reason = "private /dev or /sys/devices could not be mounted";
            else
                state = 1;
        }
    }
    if (why)
        *why = reason;
    return state == 1;
}

void addDevice(const std::string& bus, const std::string& dev, const qdxrusbsim::Device& d)
{
    sh("mkdir -p /dev/bus/usb/" + bus);
    std::vector<uint8_t> b = qdxrusbsim::descriptorBytes(d);
    writeFile("/dev/bus/usb/" + bus + "/" + dev, std::string(b.begin(), b.end()), 0664);
}

void removeDevice(const std::string& bus, const std::string& dev) { unlink(("/dev/bus/usb/" + bus + "/" + dev).c_str()); }

void clearDevices() { sh("rm -rf /dev/bus/usb/* /dev/usb/* /dev/usbscanner*"); }

void addSysEntry(const std::string& path, int vendor, int product)
{
    std::string dir = "/sys/devices/" + path;
    sh("mkdir -p '" + dir + "'");
    char text[16];
    if (vendor >= 0) {
        snprintf(text, sizeof text, "%04x\n", vendor);
        writeFile(dir + "/idVendor", text);
    }
    if (product >= 0) {
        snprintf(text, sizeof text, "%04x\n", product);
        writeFile(dir + "/idProduct", text);
    }
}

bool injectUevent(const std::string& action, const std::string& devpath)
{
    int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (s < 0)
        return false;
    std::string payload = action + "@" + devpath;
    payload.push_back('\0');
    payload += "ACTION=" + action;
    payload.push_back('\0');
    payload += "DEVPATH=" + devpath;
    payload.push_back('\0');
    payload += "SUBSYSTEM=usb";
    payload.push_back('\0');
    payload += "SEQNUM=1";
    payload.push_back('\0');

    std::string msg(NLMSG_HDRLEN, '\0');
    msg += payload;
    struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(&msg[0]);
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_type = 0x10;
    h->nlmsg_flags = 0;
    struct sockaddr_nl to;
    memset(&to, 0, sizeof to);
    to.nl_family = AF_NETLINK;
    bool ok = sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(msg.size());
    close(s);
    return ok;
}

}  // namespace usblab
