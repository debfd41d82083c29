// The table of attached scanners: enumeration of kernel scanner nodes and
// libusb buses, storing with the missing count and slot reuse, look-ups.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "dbglog.h"
#include "usb_internal.h"

// Guards devices, device_number and g_supported. Every public table entry point takes it.
std::mutex usbTableMutex;
// Fixed array of slots. Only the first device_number slots are in use, and missing devices keep
// theirs.
device_list_type devices[USB_MAX_DEVICES];
int device_number = 0;
std::atomic<int> libusb_timeout{30000};
std::atomic<int> debug_level{0};

namespace {

sanei_usb_support_fn g_supported = nullptr;

// Longest device path or libusb name, terminator included.
constexpr size_t kPathMax = 1024;
// Each query tries the first ioctl code and falls back to the second.
constexpr unsigned long kIoctlVendor = 0x80045520;
constexpr unsigned long kIoctlVendorOld = 0x800475A0;
constexpr unsigned long kIoctlProduct = 0x80045521;
constexpr unsigned long kIoctlProductOld = 0x800475A1;

// On a failed query the output is left as the caller set it: −1 from scanKernelDir, 0 from
// sanei_usb_get_vendor_product.
void kernel_get_vendor_product(int fd, const char* name, int* vendorID, int* productID)
{
    int v = 0;
    if (ioctl(fd, kIoctlVendor, &v) == 0 || ioctl(fd, kIoctlVendorOld, &v) == 0)
        *vendorID = v;
    else
        myDbgFunc("kernel_get_vendor_product: ioctl (vendor) of device %s failed: %s\n", name, strerror(errno));
    int p = 0;
    if (ioctl(fd, kIoctlProduct, &p) == 0 || ioctl(fd, kIoctlProductOld, &p) == 0)
        *productID = p;
    else
        myDbgFunc("sanei_usb_get_vendor_product: ioctl (product) of device %s failed: %s\n", name, strerror(errno));
}

// Takes ownership of device.devname: the name is either stored in a slot or freed, on every path.
void store_device(device_list_type device)
{
    int reuse = -1;
    for (int i = 0; i < device_number; ++i) {
        device_list_type& d = devices[i];
        // A record counts as the same device only if method, name, vendor and product all match.
        // It is then marked present again and given the new libusb_device pointer, since a fresh
        // libusb enumeration hands out new device structs.
        if (d.method == device.method && d.devname && device.devname && strcmp(d.devname, device.devname) == 0 &&
            d.vendor == device.vendor && d.product == device.product) {
            d.missing = 0;
            d.libusb_device = device.libusb_device;
            myDbgFunc("store_device: not storing device %s\n", device.devname);
            free(device.devname);
            return;
        }
        // A slot whose device was absent from two or more enumerations can be reused. The last
        // such slot wins.
        if (d.missing >= 2)
            reuse = i;
    }
    if (reuse >= 0) {
        myDbgFunc("store_device: overwrite dn %d with %s\n", reuse, device.devname);
        // Nobody holds the old name: readers get copies.
        free(devices[reuse].devname);
        devices[reuse] = device;
        // The new occupant starts closed whatever state the old record had.
        devices[reuse].open = SANE_FALSE;
        return;
    }
    // With all USB_MAX_DEVICES slots in use and none reusable, the device is dropped.
    if (device_number >= USB_MAX_DEVICES) {
        myDbgFunc("store_device: no room for %s\n", device.devname);
        free(device.devname);
        return;
    }
    // Without an installed support test nothing new is admitted.
    if (!g_supported || !g_supported(device.vendor, device.product)) {
        myDbgFunc("store_device:not support(iV=%d,iP=%d)\n", device.vendor, device.product);
        free(device.devname);
        return;
    }
    int dn = device_number++;
    myDbgFunc("store_device: add dn %d with %s\n", dn, device.devname);
    devices[dn] = device;
    devices[dn].open = SANE_FALSE;
}

// False when the run must end (no memory for a name).
bool scanKernelDir(const char* dir, const char* prefix)
{
    struct stat st;
    // A directory that is absent, not a directory or unreadable is only logged, and enumeration
    // goes on with the next source.
    if (stat(dir, &st) != 0) {
        myDbgFunc("sanei_usb_init: can't stat %s: %s\n", dir, strerror(errno));
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        myDbgFunc("sanei_usb_init: %s is not a directory\n", dir);
        return true;
    }
    DIR* d = opendir(dir);
    if (!d) {
        myDbgFunc("sanei_usb_init: cannot read directory %s: %s\n", dir, strerror(errno));
        return true;
    }
    myDbgFunc("sanei_usb_init: directory=(%s): base_name=(%s)\n", dir, prefix);
    size_t prefixLen = strlen(prefix);
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // Only entries beginning with the prefix count: with prefix "scanner", "scanner0" is taken
        // and "lp0" is skipped.
        if (strncmp(e->d_name, prefix, prefixLen) != 0)
            continue;
        // Skips names whose path would not fit: for example "/dev/usb/" (9) + "scanner0" (8) + 1 =
        // 18 fits within 1024.
        if (strlen(dir) + strlen(e->d_name) + 1 > kPathMax)
            continue;
        char path[kPathMax];
        if (snprintf(path, sizeof path, "%s%s", dir, e->d_name) < 0)
            continue;
        // The node is opened only to ask its ids and is closed right after, so the stored record
        // has no open descriptor.
        int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            myDbgFunc("sanei_usb_init: couldn't open %s: %s\n", path, strerror(errno));
            continue;
        }
        // −1 remains as the id when the kernel query fails.
        int vendor = -1;
        int product = -1;
        kernel_get_vendor_product(fd, path, &vendor, &product);
        myDbgFunc("init devname=(%s),v=%d,p=%d \n", path, vendor, product);
        close(fd);

        device_list_type rec;
        // Zeroing leaves every endpoint, fd, missing count and handle at 0 for the new record.
        memset(&rec, 0, sizeof rec);
        rec.devname = strdup(path);
        if (!rec.devname) {
            closedir(d);
            return false;
        }
        rec.vendor = vendor;
        rec.product = product;
        rec.method = sanei_usb_method_scanner_driver;
        myDbgFunc("sanei_usb_init: found kernel scanner device (0x%04x/0x%04x) at %s\n", vendor, product, path);
        store_device(rec);
    }
    closedir(d);
    return true;
}

// The four interface classes accepted as a scanner's.
bool scannerInterfaceClass(int cls) { return cls == 0 || cls == 6 || cls == 0x10 || cls == 0xff; }

// Index of the first interface of the first configuration that looks like a
// scanner's, or -1.
int scannerInterface(struct usb_device* dev)
{
    // dev->config is non-null here because scanLibusb skips unconfigured devices.
    const struct usb_config_descriptor& config = dev->config[0];
    int devClass = dev->descriptor.bDeviceClass;
    if (!config.interface)
        return -1;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const struct usb_interface& it = config.interface[i];
        int ifClass = (it.num_altsetting > 0 && it.altsetting) ? it.altsetting[0].bInterfaceClass : -1;
        // A vendor-specific device takes its first interface, index 0, without looking at
        // interface classes.
        if (devClass == USB_CLASS_VENDOR_SPEC)
            return i;
        // A per-interface device takes the first interface whose first altsetting has an accepted
        // class. Interfaces without an altsetting are skipped.
        if (devClass == USB_CLASS_PER_INTERFACE) {
            if (ifClass < 0) {
                myDbgFunc("sanei_usb_init: device 0x%04x/0x%04x doesn't have an altsetting for interface %d\n",
                          dev->descriptor.idVendor, dev->descriptor.idProduct, i);
                continue;
            }
            if (scannerInterfaceClass(ifClass))
                return i;
        }
        // Under any other device class no interface matches, so the result is −1 after each
        // interface is logged.
        myDbgFunc("sanei_usb_init: device 0x%04x/0x%04x, interface %d doesn't look like a scanner (%d/%d)\n",
                  dev->descriptor.idVendor, dev->descriptor.idProduct, i, devClass, ifClass);
    }
    return -1;
}

// False when the run must end (no memory for a name).
bool scanLibusb()
{
    myDbgFunc("sanei_usb_init: Looking for libusb devices\n");
    // libusb is initialised and its bus and device lists rebuilt on every enumeration.
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
            int vendor = dev->descriptor.idVendor;
            int product = dev->descriptor.idProduct;
            if (!dev->config) {
                myDbgFunc("sanei_usb_init: device 0x%04x/0x%04x is not configured\n", vendor, product);
                continue;
            }
            // A zero vendor or product id is treated as a root hub and skipped.
            if (vendor == 0 || product == 0) {
                myDbgFunc("sanei_usb_init: device 0x%04x/0x%04x looks like a root hub\n", vendor, product);
                continue;
            }
            int iface = scannerInterface(dev);
            if (iface < 0) {
                myDbgFunc("sanei_usb_init: device 0x%04x/0x%04x: no suitable interfaces\n", vendor, product);
                continue;
            }
            // At most 1023 characters of name.
            char name[kPathMax];
            // The name has the form "libusb:<bus dirname>:<device filename>", cut at 1023
            // characters.
            if (snprintf(name, sizeof name, "libusb:%s:%s", bus->dirname, dev->filename) < 0)
                continue;
            device_list_type rec;
            memset(&rec, 0, sizeof rec);
            rec.libusb_device = dev;
            rec.devname = strdup(name);
            // A failed strdup ends the whole enumeration, later buses included.
            if (!rec.devname)
                return false;
            rec.vendor = vendor;
            rec.product = product;
            rec.method = sanei_usb_method_libusb;
            rec.interface_nr = iface;
            myDbgFunc("sanei_usb_init: found libusb device (v=0x%04x/p=0x%04x) interface %d  at %s\n", vendor,
                      product, iface, name);
            store_device(rec);
        }
    }
    return true;
}

const char* skipBlanks(const char* s)
{
    // The cast keeps isspace defined for bytes above 127.
    while (*s && isspace(static_cast<unsigned char>(*s)))
        ++s;
    return s;
}

}  // namespace

// Reads device_number: callers hold usbTableMutex.
bool usbDnInRange(const char* op, SANE_Int dn)
{
    if (dn >= device_number || dn < 0) {
        myDbgFunc("%s: dn >= device number || dn < 0\n", op);
        return false;
    }
    return true;
}

// usbcalls gets SANE_STATUS_UNSUPPORTED. Any other method gets the caller's chosen status.
SANE_Status usbMethodRefused(const char* op, sanei_usb_access_method_type method, SANE_Status unknown)
{
    if (method == sanei_usb_method_usbcalls) {
        myDbgFunc("%s: usbcalls support missing\n", op);
        return SANE_STATUS_UNSUPPORTED;
    }
    myDbgFunc("%s: access method %d not implemented\n", op, static_cast<int>(method));
    return unknown;
}

int usbFindByName(SANE_String_Const devname)
{
    // Records marked missing are never matched. The search stops at the first slot without a name,
    // and a null devname yields −1.
    for (int i = 0; devname && i < device_number && devices[i].devname; ++i)
        if (!devices[i].missing && strcmp(devices[i].devname, devname) == 0)
            return i;
    return -1;
}

void sanei_usb_set_support_test(sanei_usb_support_fn fn)
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    g_supported = fn;
}

namespace {

// Callers hold usbTableMutex.
void initLocked()
{
    debug_level = 0;
    // With no slots in use, every stored name is freed and all records are zeroed. usbTableRebuild
    // relies on this by setting device_number to 0 first.
    if (device_number == 0) {
        for (device_list_type& d : devices)
            free(d.devname);
        memset(devices, 0, sizeof devices);
    }
    myDbgFunc("sanei_usb_init: marking existing devices\n");
    // Every known record is marked once more. store_device sets the count back to 0 for each
    // device found again, so the count tells how many runs a device has been absent.
    for (int i = 0; i < device_number; ++i)
        devices[i].missing++;

    myDbgFunc("sanei_usb_init: Looking for kernel scanner devices\n");
    // Kernel scanner nodes are enumerated before libusb devices, so new kernel nodes get the lower
    // slots.
    static const char* const kDirs[2][2] = {{"/dev/", "usbscanner"}, {"/dev/usb/", "scanner"}};
    for (const auto& d : kDirs)
        if (!scanKernelDir(d[0], d[1]))
            return;
    if (!scanLibusb())
        return;
    myDbgFunc("sanei_usb_init: found %d devices\n", device_number);
}

void copyRecord(const device_list_type& d, UsbRecordCopy* out)
{
    out->method = d.method;
    // A slot without a name is copied with an empty devname.
    out->devname = d.devname ? d.devname : "";
    out->vendor = d.vendor;
    out->product = d.product;
    out->int_in_ep = d.int_in_ep;
    out->missing = d.missing;
    out->open = d.open != SANE_FALSE;
    // Only the handle pointer is copied. It stays usable only while the record stays open.
    out->libusb_handle = d.libusb_handle;
}

}  // namespace

void sanei_usb_init(void)
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    initLocked();
}

void usbTableRebuild()
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    // Dropping the slot count makes initLocked free and clear every record before enumerating
    // again.
    device_number = 0;
    initLocked();
}

int usbTableCount()
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    return device_number;
}

bool usbTableRecord(SANE_Int dn, UsbRecordCopy* out)
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    if (dn < 0 || dn >= device_number)
        return false;
    copyRecord(devices[dn], out);
    return true;
}

std::vector<UsbRecordCopy> usbTableSnapshot()
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    // The vector has exactly device_number entries, one per slot in use.
    std::vector<UsbRecordCopy> all(static_cast<size_t>(device_number));
    for (int i = 0; i < device_number; ++i)
        copyRecord(devices[i], &all[static_cast<size_t>(i)]);
    return all;
}

SANE_Status sanei_usb_find_devices(SANE_Int vendor, SANE_Int product, SANE_Status (*attach)(SANE_String_Const devname))
{
    myDbgFunc("sanei_usb_find_devices: vendor=0x%04x, product=0x%04x\n", vendor, product);
    // The callback may call back into the table: it runs without the lock.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(usbTableMutex);
        // Only present records with the exact vendor and product are chosen. A null attach
        // collects nothing, and the result is still SANE_STATUS_GOOD.
        for (int i = 0; i < device_number && devices[i].devname; ++i)
            if (devices[i].vendor == vendor && devices[i].product == product && !devices[i].missing && attach)
                names.emplace_back(devices[i].devname);
    }
    for (const std::string& n : names)
        attach(n.c_str());
    return SANE_STATUS_GOOD;
}

const char* sanei_config_get_string(const char* str, char** string_const)
{
    str = skipBlanks(str);
    const char* start;
    size_t len;
    // For `  "a b" c` the token is "a b", and the returned position is the blank before c.
    if (*str == '"') {
        start = ++str;
        const char* end = strchr(start, '"');
        // With an unterminated quote the token is null, and the returned position is the end of
        // the string.
        if (!end) {
            *string_const = nullptr;
            return start + strlen(start);
        }
        len = static_cast<size_t>(end - start);
        str = end + 1;
    } else {
        // For "0x1234 0x5678" the token is "0x1234", and the returned position is the blank before
        // the second id.
        start = str;
        while (*str && !isspace(static_cast<unsigned char>(*str)))
            ++str;
        len = static_cast<size_t>(str - start);
    }
    *string_const = strndup(start, len);
    return str;
}

void sanei_usb_attach_matching_devices(const char* name, SANE_Status (*attach)(SANE_String_Const devname))
{
    // Any name not starting with "usb" goes to attach unchanged.
    if (strncmp(name, "usb", 3) != 0) {
        if (attach)
            attach(name);
        return;
    }
    // Ids not given stay 0. strtol with base 0 reads "0x1234" as hex, numbers with a leading 0 as
    // octal, others as decimal, and text that is no number as 0.
    SANE_Int ids[2] = {0, 0};
    const char* p = skipBlanks(name + 3);
    for (SANE_Int& id : ids) {
        if (!*p)
            break;
        char* word = nullptr;
        p = sanei_config_get_string(p, &word);
        // A null token (unterminated quote) leaves the id at 0.
        if (word) {
            id = static_cast<SANE_Int>(strtol(word, nullptr, 0));
            free(word);
        }
        p = skipBlanks(p);
    }
    sanei_usb_find_devices(ids[0], ids[1], attach);
}

SANE_Status sanei_usb_get_vendor_product_byname(SANE_String_Const devname, SANE_Word* vendor, SANE_Word* product)
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    int i = usbFindByName(devname);
    if (i < 0) {
        myDbgFunc("sanei_usb_get_vendor_product_byname: can't find device `%s' in list\n", devname ? devname : "(null)");
        return SANE_STATUS_INVAL;
    }
    // A record with both ids 0 reports SANE_STATUS_UNSUPPORTED instead of values.
    if (devices[i].vendor == 0 && devices[i].product == 0) {
        myDbgFunc("sanei_usb_get_vendor_product_byname: not support for this method\n");
        return SANE_STATUS_UNSUPPORTED;
    }
    if (vendor)
        *vendor = devices[i].vendor;
    if (product)
        *product = devices[i].product;
    return SANE_STATUS_GOOD;
}

SANE_Status sanei_usb_get_vendor_product(SANE_Int dn, SANE_Word* vendor, SANE_Word* product)
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    if (!usbDnInRange("sanei_usb_get_vendor_product", dn))
        return SANE_STATUS_INVAL;
    // Both ids start at 0 so that a failed query or a missing libusb device gives
    // SANE_STATUS_UNSUPPORTED.
    SANE_Word v = 0;
    SANE_Word p = 0;
    const device_list_type& d = devices[dn];
    switch (d.method) {
    case sanei_usb_method_scanner_driver:
        kernel_get_vendor_product(d.fd, d.devname, &v, &p);
        break;
    case sanei_usb_method_libusb:
        if (d.libusb_device) {
            v = d.libusb_device->descriptor.idVendor;
            p = d.libusb_device->descriptor.idProduct;
        }
        break;
    default:
        return usbMethodRefused("sanei_usb_get_vendor_product", d.method, SANE_STATUS_INVAL);
    }
    // The outputs are written before the status is decided, so callers get the values even with
    // SANE_STATUS_UNSUPPORTED.
    if (vendor)
        *vendor = v;
    if (product)
        *product = p;
    if (v && p) {
        myDbgFunc("sanei_usb_get_vendor_product: device %d: vendorID: 0x%04x, productID: 0x%04x\n", dn, v, p);
        return SANE_STATUS_GOOD;
    }
    myDbgFunc("sanei_usb_get_vendor_product: device %d: Your OS doesn't seem to support detection of vendor+product ids\n", dn);
    return SANE_STATUS_UNSUPPORTED;
}

namespace {

// Maps a type code to its endpoint field. Bit 0x80 selects the in direction, and the low bits
// select control (0), isochronous (1), bulk (2) or interrupt (3). Any other code gives nullptr.
SANE_Int* endpointField(device_list_type& d, SANE_Int ep_type)
{
    switch (ep_type) {
    case 0x00: return &d.control_out_ep;
    case 0x01: return &d.iso_out_ep;
    case 0x02: return &d.bulk_out_ep;
    case 0x03: return &d.int_out_ep;
    case 0x80: return &d.control_in_ep;
    case 0x81: return &d.iso_in_ep;
    case 0x82: return &d.bulk_in_ep;
    case 0x83: return &d.int_in_ep;
    default: return nullptr;
    }
}

}  // namespace

void sanei_usb_set_endpoint(SANE_Int dn, SANE_Int ep_type, SANE_Int ep)
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    if (!usbDnInRange("sanei_usb_set_endpoint", dn))
        return;
    myDbgFunc("sanei_usb_set_endpoint: Setting endpoint of type 0x%02x to 0x%02x\n", ep_type, ep);
    // An unknown type code is logged but changes nothing.
    if (SANE_Int* f = endpointField(devices[dn], ep_type))
        *f = ep;
}

SANE_Int sanei_usb_get_endpoint(SANE_Int dn, SANE_Int ep_type)
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    if (!usbDnInRange("sanei_usb_get_endpoint", dn))
        return 0;
    SANE_Int* f = endpointField(devices[dn], ep_type);
    // An unknown type code reads as 0, the same as an endpoint never set on a zeroed record.
    return f ? *f : 0;
}
