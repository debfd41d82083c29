// Open, close and transfers on the devices of the table.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "dbglog.h"
#include "usb_internal.h"

namespace {

// Request code passed to ioctl by the kernel-driver path of sanei_usb_control_msg, always together
// with a ctrlmsg_ioctl argument.
constexpr unsigned long kIoctlCtrlMsg = 0xC0085522;

// Argument block for that ioctl: the five setup fields, narrowed from SANE_Int, followed by a
// pointer to the caller's data buffer, which the driver reads or fills.
struct ctrlmsg_ioctl {
    struct {
        uint8_t requesttype;
        uint8_t request;
        uint16_t value;
        uint16_t index;
        uint16_t length;
    } req;
    void* data;
};

// Lock held. Range test of the operations that log the index too.
bool dnInRangeN(const char* op, SANE_Int dn)
{
    // Valid indices run from 0 to device_number - 1, so with three devices dn 3 and dn -1 are both
    // refused.
    if (dn >= device_number || dn < 0) {
        myDbgFunc("%s: dn >= device number || dn < 0, dn=%d\n", op, dn);
        return false;
    }
    return true;
}

// libusb dereferences the handle: a record that is not open has none.
bool haveHandle(const char* op, SANE_Int dn, const struct usb_dev_handle* h)
{
    if (h)
        return true;
    myDbgFunc("%s: device %d is not open\n", op, dn);
    return false;
}

// libusb takes an int length, so a size above INT_MAX is cut to INT_MAX, and the count the
// transfer returns tells the caller how much was actually moved.
int clampInt(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

void dumpBuffer(const SANE_Byte* data, int len)
{
    // Dumps are produced only above debug level 10; a null buffer prints nothing.
    if (debug_level <= 10 || !data)
        return;
    // Sixteen bytes per line: with len 20 a newline follows bytes 15 and 19, giving lines of 16
    // and 4 bytes.
    for (int i = 0; i < len; ++i)
        myDbgFunc("%02x%s", data[i], (i % 16 == 15 || i == len - 1) ? "\n" : " ");
}

const char* kindWord(int type)
{
    switch (type) {
    case USB_ENDPOINT_TYPE_CONTROL: return "control";
    case USB_ENDPOINT_TYPE_ISOCHRONOUS: return "isochronous";
    case USB_ENDPOINT_TYPE_BULK: return "bulk";
    // The type field has four values, so the default can only be the interrupt type.
    default: return "interrupt";
    }
}

// Walks every configuration, interface, alternate setting and endpoint of the libusb device,
// storing each endpoint address in the record field for its transfer type and direction.
void discoverEndpoints(device_list_type& d)
{
    struct usb_device* dev = d.libusb_device;
    for (int c = 0; c < dev->descriptor.bNumConfigurations; ++c) {
        const struct usb_config_descriptor& config = dev->config[c];
        // A configuration with no interface array is skipped whole.
        if (!config.interface)
            continue;
        for (int i = 0; i < config.bNumInterfaces; ++i) {
            const struct usb_interface& it = config.interface[i];
            for (int a = 0; a < it.num_altsetting && it.altsetting; ++a) {
                // Only configuration 0 filters on interface_nr; in later configurations every
                // interface is scanned. The test sits inside the alternate-setting loop, so the
                // message repeats once per alternate setting.
                if (c == 0 && i != d.interface_nr) {
                    myDbgFunc("sanei_usb_open: interface %d not detected as a scanner by sanei_usb_init, ignoring.\n", i);
                    continue;
                }
                const struct usb_interface_descriptor& alt = it.altsetting[a];
                for (int e = 0; e < alt.bNumEndpoints && alt.endpoint; ++e) {
                    const struct usb_endpoint_descriptor& ep = alt.endpoint[e];
                    // The stored address is the full bEndpointAddress, direction bit included; for
                    // example 0x81 is stored for a bulk-in endpoint, while the log shows 0x01.
                    int type = ep.bmAttributes & USB_ENDPOINT_TYPE_MASK;
                    int address = ep.bEndpointAddress;
                    bool in = (address & USB_ENDPOINT_DIR_MASK) != 0;
                    myDbgFunc("sanei_usb_open: found %s-%s endpoint (address 0x%02x)\n", kindWord(type),
                              in ? "in" : "out", address & USB_ENDPOINT_ADDRESS_MASK);
                    SANE_Int* field = nullptr;
                    switch (type) {
                    case USB_ENDPOINT_TYPE_CONTROL: field = in ? &d.control_in_ep : &d.control_out_ep; break;
                    case USB_ENDPOINT_TYPE_ISOCHRONOUS: field = in ? &d.iso_in_ep : &d.iso_out_ep; break;
                    case USB_ENDPOINT_TYPE_BULK: field = in ? &d.bulk_in_ep : &d.bulk_out_ep; break;
                    default: field = in ? &d.int_in_ep : &d.int_out_ep; break;
                    }
                    // The first endpoint found of each kind wins. A field that is already non-zero
                    // keeps its earlier value.
                    if (*field == 0)
                        *field = address;
                }
            }
        }
    }
}

void closeHandle(device_list_type& d)
{
    // The handle is nulled after closing so that haveHandle refuses any later use of this record.
    usb_close(d.libusb_handle);
    d.libusb_handle = nullptr;
}

// Opens the libusb handle, selects the first configuration, claims interface_nr and then discovers
// endpoints. errno is saved right after each failing call because the logging and usb_strerror
// calls that follow may change it.
SANE_Status openLibusb(device_list_type& d)
{
    d.libusb_handle = usb_open(d.libusb_device);
    if (!d.libusb_handle) {
        int e = errno;
        myDbgFunc("sanei_usb_open: can't open device `%s': %s\n", d.devname, strerror(e));
        // errno is mapped to a status: EPERM gives ACCESS_DENIED, EBUSY gives DEVICE_BUSY, and
        // anything else gives INVAL.
        if (e == EPERM) {
            myDbgFunc("Make sure you run as root or set appropriate permissions\n");
            return SANE_STATUS_ACCESS_DENIED;
        }
        if (e == EBUSY) {
            myDbgFunc("Maybe the kernel scanner driver claims the scanner's interface?\n");
            return SANE_STATUS_DEVICE_BUSY;
        }
        return SANE_STATUS_INVAL;
    }
    struct usb_device* dev = d.libusb_device;
    if (!dev->config) {
        myDbgFunc("sanei_usb_open: device `%s' not configured?\n", d.devname);
        return SANE_STATUS_INVAL;
    }
    if (dev->descriptor.bNumConfigurations > 1)
        myDbgFunc("sanei_usb_open: more than one configuration (%d), choosing first config (%d)\n",
                  dev->descriptor.bNumConfigurations, dev->config[0].bConfigurationValue);
    // Always the first configuration's own bConfigurationValue, not index 0.
    if (usb_set_configuration(d.libusb_handle, dev->config[0].bConfigurationValue) < 0) {
        int e = errno;
        myDbgFunc("sanei_usb_open: libusb complained: %s\n", usb_strerror());
        if (e == EPERM) {
            myDbgFunc("Make sure you run as root or set appropriate permissions\n");
            closeHandle(d);
            return SANE_STATUS_ACCESS_DENIED;
        }
        // EBUSY from set_configuration is only logged; the open goes on to claim the interface
        // with the handle kept.
        if (e == EBUSY) {
            myDbgFunc("Maybe the kernel scanner driver or usblp claims the interface? Ignoring this error...\n");
        } else {
            closeHandle(d);
            return SANE_STATUS_INVAL;
        }
    }
    if (usb_claim_interface(d.libusb_handle, d.interface_nr) < 0) {
        int e = errno;
        myDbgFunc("sanei_usb_open: libusb complained: %s\n", usb_strerror());
        // The handle is closed before the status is chosen. The saved e still holds the claim's
        // errno at that point.
        closeHandle(d);
        if (e == EPERM) {
            myDbgFunc("Make sure you run as root or set appropriate permissions\n");
            return SANE_STATUS_ACCESS_DENIED;
        }
        if (e == EBUSY) {
            myDbgFunc("Maybe the kernel scanner driver claims the scanner's interface?\n");
            return SANE_STATUS_DEVICE_BUSY;
        }
        return SANE_STATUS_INVAL;
    }
    // Endpoints are discovered only once the interface is claimed, so a failed open leaves the
    // endpoint fields as they were.
    discoverEndpoints(d);
    return SANE_STATUS_GOOD;
}

SANE_Status openKernel(device_list_type& d)
{
    d.fd = -1;
    // O_NOCTTY keeps the device node from becoming the process's controlling terminal.
    d.fd = open(d.devname, O_RDWR | O_NOCTTY);
    if (d.fd < 0) {
        int e = errno;
        myDbgFunc("sanei_usb_open: open of `%s' failed: %s\n", d.devname, strerror(e));
        // Only EACCES counts as a permission problem here; every other errno gives INVAL.
        return e == EACCES ? SANE_STATUS_ACCESS_DENIED : SANE_STATUS_INVAL;
    }
    int flags = fcntl(d.fd, F_GETFD);
    // FD_CLOEXEC keeps the descriptor out of programs started by exec. A failure here is only
    // logged, and the open still succeeds.
    if (flags < 0 || fcntl(d.fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        myDbgFunc("sanei_usb_open: fcntl of `%s' failed: %s\n", d.devname, strerror(errno));
    return SANE_STATUS_GOOD;
}

}  // namespace

// The timeout is read by every libusb transfer when that transfer starts; no lock is taken.
void sanei_usb_set_timeout(SANE_Int timeout) { libusb_timeout = timeout; }

SANE_Status sanei_usb_open(SANE_String_Const devname, SANE_Int* dn)
{
    // The table lock is held for the whole open, including the blocking libusb or kernel open
    // calls.
    std::lock_guard<std::mutex> g(usbTableMutex);
    if (!dn) {
        myDbgFunc("sanei_usb_open: can't open `%s': dn == NULL\n", devname ? devname : "(null)");
        return SANE_STATUS_INVAL;
    }
    int i = usbFindByName(devname);
    if (i < 0) {
        myDbgFunc("sanei_usb_open: can't find device `%s' in list\n", devname ? devname : "(null)");
        return SANE_STATUS_INVAL;
    }
    device_list_type& d = devices[i];
    // An already-open record is only logged; it is opened again.
    if (d.open)
        myDbgFunc("sanei_usb_open: device `%s' already open -ser\n", devname);

    SANE_Status st;
    switch (d.method) {
    case sanei_usb_method_libusb:
        st = openLibusb(d);
        break;
    case sanei_usb_method_scanner_driver:
        st = openKernel(d);
        break;
    case sanei_usb_method_usbcalls:
        myDbgFunc("sanei_usb_open: can't open device `%s': usbcalls support missing\n", devname);
        return SANE_STATUS_UNSUPPORTED;
    default:
        return usbMethodRefused("sanei_usb_open", d.method, SANE_STATUS_INVAL);
    }
    // *dn is written and the record marked open only on success, so after a failure *dn keeps
    // whatever the caller had in it.
    if (st != SANE_STATUS_GOOD)
        return st;
    d.open = SANE_TRUE;
    *dn = i;
    myDbgFunc("sanei_usb_open: opened usb device `%s' (*dn=%d)\n", devname, i);
    return SANE_STATUS_GOOD;
}

void sanei_usb_close(SANE_Int dn)
{
    // Logged before the lock is taken, so this message can appear while another thread holds the
    // table.
    myDbgFunc("sanei_usb_close: closing device %d\n", dn);
    std::lock_guard<std::mutex> g(usbTableMutex);
    if (!usbDnInRange("sanei_usb_close", dn))
        return;
    device_list_type& d = devices[dn];
    if (!d.open) {
        myDbgFunc("sanei_usb_close: device %d already closed or never opened\n", dn);
        return;
    }
    // Teardown depends on the method: kernel records close their descriptor, and libusb records
    // release interface_nr before the handle is closed.
    if (d.method == sanei_usb_method_scanner_driver) {
        close(d.fd);
        d.fd = -1;
    } else if (d.method == sanei_usb_method_usbcalls) {
        myDbgFunc("sanei_usb_close: usbcalls support missing\n");
    } else if (d.libusb_handle) {
        usb_release_interface(d.libusb_handle, d.interface_nr);
        closeHandle(d);
    }
    // Reached in every branch past the open check, the usbcalls branch included, so the record
    // always ends up marked closed.
    d.open = SANE_FALSE;
}

namespace {

// What a transfer needs of its record. It is copied under the lock and the
// transfer runs without it, so that a read waiting on its device holds up
// no other slot; the caller makes sure that nobody closes the record
// meanwhile.
struct Target {
    // The fields are copies taken at lookup time. fd and handle are the record's own values, so a
    // close that runs in the meantime leaves them dangling.
    sanei_usb_access_method_type method;
    int fd;
    struct usb_dev_handle* handle;
    SANE_Int bulk_in_ep;
    SANE_Int bulk_out_ep;
    SANE_Int int_in_ep;
};

// The record's target, false when dn is outside the table (logged with
// the index when `withIndex`).
bool targetOf(const char* op, SANE_Int dn, bool withIndex, Target* t)
{
    std::lock_guard<std::mutex> g(usbTableMutex);
    // withIndex only chooses which helper does the range check and logging; the check itself is
    // the same.
    if (withIndex ? !dnInRangeN(op, dn) : !usbDnInRange(op, dn))
        return false;
    const device_list_type& d = devices[dn];
    *t = Target{d.method, d.fd, d.libusb_handle, d.bulk_in_ep, d.bulk_out_ep, d.int_in_ep};
    return true;
}

// Checks shared by the data transfers; false when the call is refused.
bool transferStart(const char* op, const char* verb, SANE_Int dn, const size_t* size, Target* t)
{
    // A null size is refused before the table is touched. The buffer pointer is not checked here.
    if (!size) {
        myDbgFunc("%s: size == NULL\n", op);
        return false;
    }
    if (!targetOf(op, dn, false, t))
        return false;
    myDbgFunc("%s: trying to %s %lu bytes\n", op, verb, static_cast<unsigned long>(*size));
    return true;
}

// A libusb transfer needs its endpoint and an open handle.
bool libusbReady(const char* op, SANE_Int dn, const Target& t, SANE_Int ep, const char* noEndpoint)
{
    // An endpoint field of 0 means discovery found no endpoint of that kind.
    if (!ep) {
        myDbgFunc("%s: %s\n", op, noEndpoint);
        return false;
    }
    return haveHandle(op, dn, t.handle);
}

// Outcome of a transfer that did not fail: zero bytes read is end of file.
SANE_Status transferDone(const char* op, bool reading, ssize_t r, size_t* size)
{
    // Only reads treat 0 as end of file. A write of 0 bytes falls through and returns GOOD with
    // *size set to 0.
    if (reading && r == 0) {
        myDbgFunc("%s: read returned EOF\n", op);
        *size = 0;
        return SANE_STATUS_EOF;
    }
    myDbgFunc("%s: wanted %lu bytes, %s %ld bytes\n", op, static_cast<unsigned long>(*size), reading ? "got" : "wrote",
              static_cast<long>(r));
    *size = static_cast<size_t>(r);
    return SANE_STATUS_GOOD;
}

}  // namespace

SANE_Status sanei_usb_read_bulk(SANE_Int dn, SANE_Byte* buffer, size_t* size)
{
    static const char op[] = "sanei_usb_read_bulk";
    Target d;
    if (!transferStart(op, "read", dn, size, &d))
        return SANE_STATUS_INVAL;
    ssize_t r;
    switch (d.method) {
    case sanei_usb_method_scanner_driver:
        // The kernel path passes the full size_t; only libusb calls are clamped to INT_MAX.
        r = read(d.fd, buffer, *size);
        break;
    case sanei_usb_method_libusb:
        if (!libusbReady(op, dn, d, d.bulk_in_ep, "can't read without a bulk-in endpoint"))
            return SANE_STATUS_INVAL;
        r = usb_bulk_read(d.handle, d.bulk_in_ep, reinterpret_cast<char*>(buffer), clampInt(*size), libusb_timeout);
        break;
    default:
        return usbMethodRefused(op, d.method, SANE_STATUS_INVAL);
    }
    // Any failure sets *size to 0 and returns IO_ERROR. For libusb the bulk-in halt is also
    // cleared so that the next read can proceed.
    if (r < 0) {
        myDbgFunc("sanei_usb_read_bulk: read failed: %s\n", strerror(errno));
        if (d.method == sanei_usb_method_libusb)
            usb_clear_halt(d.handle, d.bulk_in_ep);
        *size = 0;
        myDbgFunc("sanei_usb_read_bulk: read returned EOF 0\n");
        return SANE_STATUS_IO_ERROR;
    }
    return transferDone(op, true, r, size);
}

// A write of zero bytes is a success, not an end of file.
SANE_Status sanei_usb_write_bulk(SANE_Int dn, const SANE_Byte* buffer, size_t* size)
{
    static const char op[] = "sanei_usb_write_bulk";
    Target d;
    if (!transferStart(op, "write", dn, size, &d))
        return SANE_STATUS_INVAL;
    ssize_t r;
    switch (d.method) {
    case sanei_usb_method_scanner_driver:
        r = write(d.fd, buffer, *size);
        break;
    case sanei_usb_method_libusb:
        if (!libusbReady(op, dn, d, d.bulk_out_ep, "can't write without a bulk-out endpoint"))
            return SANE_STATUS_INVAL;
        r = usb_bulk_write(d.handle, d.bulk_out_ep, reinterpret_cast<const char*>(buffer), clampInt(*size),
                           libusb_timeout);
        break;
    default:
        return usbMethodRefused(op, d.method, SANE_STATUS_INVAL);
    }
    if (r < 0) {
        myDbgFunc("sanei_usb_write_bulk: write failed: %s\n", strerror(errno));
        *size = 0;
        // Mirrors the read path, but clears the bulk-out endpoint instead.
        if (d.method == sanei_usb_method_libusb)
            usb_clear_halt(d.handle, d.bulk_out_ep);
        return SANE_STATUS_IO_ERROR;
    }
    return transferDone(op, false, r, size);
}

// libusb only; only a stall clears the halt.
SANE_Status sanei_usb_read_int(SANE_Int dn, SANE_Byte* buffer, size_t* size)
{
    static const char op[] = "sanei_usb_read_int";
    Target d;
    if (!transferStart(op, "read", dn, size, &d))
        return SANE_STATUS_INVAL;
    // Kernel-driver records are refused here, unlike in sanei_usb_read_interrupt, which also reads
    // through the file descriptor.
    if (d.method != sanei_usb_method_libusb)
        return usbMethodRefused(op, d.method, SANE_STATUS_INVAL);
    if (!libusbReady(op, dn, d, d.int_in_ep, "can't read without an int endpoint"))
        return SANE_STATUS_INVAL;
    int r = usb_interrupt_read(d.handle, d.int_in_ep, reinterpret_cast<char*>(buffer), clampInt(*size), libusb_timeout);
    if (r < 0) {
        myDbgFunc("sanei_usb_read_int: read failed: %s\n", strerror(errno));
        // libusb returns the negative errno, so only -EPIPE, a stall, clears the halt; other
        // failures, such as a timeout, leave the endpoint alone.
        if (r == -EPIPE)
            usb_clear_halt(d.handle, d.int_in_ep);
        *size = 0;
        return SANE_STATUS_IO_ERROR;
    }
    return transferDone(op, true, r, size);
}

// Every libusb failure but a vanished device clears the halt.
SANE_Status sanei_usb_read_interrupt(SANE_Int dn, SANE_Byte* buffer, size_t* size)
{
    static const char op[] = "sanei_usb_read_interrupt";
    Target d;
    if (!transferStart(op, "read", dn, size, &d))
        return SANE_STATUS_INVAL;
    ssize_t r;
    switch (d.method) {
    case sanei_usb_method_scanner_driver:
        r = read(d.fd, buffer, *size);
        if (r < 0)
            myDbgFunc("sanei_usb_read_interrupt: read failed: %s\n", strerror(errno));
        break;
    case sanei_usb_method_libusb:
        if (!libusbReady(op, dn, d, d.int_in_ep, "can't read without an int endpoint"))
            return SANE_STATUS_INVAL;
        r = usb_interrupt_read(d.handle, d.int_in_ep, reinterpret_cast<char*>(buffer), clampInt(*size),
                               libusb_timeout);
        // Logged after every libusb read, whether it succeeded or failed.
        myDbgFunc("sanei_usb_read_interrupt:read_size=%d read failed: %s\n", static_cast<int>(r), strerror(errno));
        break;
    default:
        return usbMethodRefused(op, d.method, SANE_STATUS_INVAL);
    }
    if (r < 0) {
        // On -ENXIO the halt is never cleared. On the kernel path no halt is ever cleared, since
        // there is no libusb handle.
        if (r == -ENXIO)
            myDbgFunc("--------------  sanei_usb_read_interrupt: Skip usb_clear_halt\n");
        else if (d.method == sanei_usb_method_libusb)
            usb_clear_halt(d.handle, d.int_in_ep);
        *size = 0;
        myDbgFunc("sanei_usb_read_interrupt: read returned EOF 0\n");
        return SANE_STATUS_IO_ERROR;
    }
    return transferDone(op, true, r, size);
}

SANE_Status sanei_usb_control_msg(SANE_Int dn, SANE_Int rtype, SANE_Int req, SANE_Int value, SANE_Int index,
                                  SANE_Int len, SANE_Byte* data)
{
    Target d;
    // Unlike the data transfers, an out-of-range dn is logged together with its index.
    if (!targetOf("sanei_usb_control_msg", dn, true, &d))
        return SANE_STATUS_INVAL;
    myDbgFunc("sanei_usb_control_msg: rtype = 0x%02x, req = %d, value = %d, index = %d, len = %d\n", rtype, req,
              value, index, len);
    // Bit 0x80 of the request type is the USB direction bit. Host-to-device data is dumped before
    // sending, and device-to-host data after it arrives.
    if (!(rtype & 0x80))
        dumpBuffer(data, len);
    switch (d.method) {
    case sanei_usb_method_scanner_driver: {
        struct ctrlmsg_ioctl c;
        c.req.requesttype = static_cast<uint8_t>(rtype);
        c.req.request = static_cast<uint8_t>(req);
        c.req.value = static_cast<uint16_t>(value);
        c.req.index = static_cast<uint16_t>(index);
        // Values are cut to the field widths; for example, len 70000 becomes 4464 as a uint16_t,
        // and rtype 0x1C0 becomes 0xC0.
        c.req.length = static_cast<uint16_t>(len);
        c.data = data;
        if (ioctl(d.fd, kIoctlCtrlMsg, &c) < 0) {
            myDbgFunc("sanei_usb_control_msg: SCANNER_IOCTL_CTRLMSG error - %s\n", strerror(errno));
            return SANE_STATUS_IO_ERROR;
        }
        break;
    }
    case sanei_usb_method_libusb:
        if (!haveHandle("sanei_usb_control_msg", dn, d.handle))
            return SANE_STATUS_INVAL;
        if (usb_control_msg(d.handle, rtype, req, value, index, reinterpret_cast<char*>(data), len,
                            libusb_timeout) < 0) {
            myDbgFunc("sanei_usb_control_msg: libusb complained: %s\n", usb_strerror());
            // A libusb failure gives INVAL, whereas a failed ioctl gives IO_ERROR.
            return SANE_STATUS_INVAL;
        }
        break;
    default:
        // Any other method gives UNSUPPORTED here, where the data transfers give INVAL.
        return usbMethodRefused("sanei_usb_control_msg", d.method, SANE_STATUS_UNSUPPORTED);
    }
    if (rtype & 0x80)
        dumpBuffer(data, len);
    return SANE_STATUS_GOOD;
}

namespace {

// Halt and reset act on the libusb handle only; a kernel-driver
// record has none, and an index outside the table has no record at all.
SANE_Status checkLibusbRecord(const char* op, SANE_Int dn, Target* t)
{
    // Statuses are checked in order: an index outside the table gives INVAL, a method other than
    // libusb gives UNSUPPORTED, and a record without a handle gives INVAL.
    if (!targetOf(op, dn, false, t))
        return SANE_STATUS_INVAL;
    if (t->method != sanei_usb_method_libusb) {
        myDbgFunc("%s: access method %d not supported\n", op, static_cast<int>(t->method));
        return SANE_STATUS_UNSUPPORTED;
    }
    return haveHandle(op, dn, t->handle) ? SANE_STATUS_GOOD : SANE_STATUS_INVAL;
}

}  // namespace

SANE_Status sanei_usb_clear_halt(SANE_Int dn)
{
    Target d;
    if (SANE_Status st = checkLibusbRecord("sanei_usb_clear_halt", dn, &d); st != SANE_STATUS_GOOD)
        return st;
    // Bulk-in is cleared first. If that fails, bulk-out is not attempted.
    int ret = usb_clear_halt(d.handle, d.bulk_in_ep);
    if (ret) {
        myDbgFunc("sanei_usb_clear_halt: BULK_IN ret=%d\n", ret);
        return SANE_STATUS_INVAL;
    }
    ret = usb_clear_halt(d.handle, d.bulk_out_ep);
    if (ret) {
        myDbgFunc("sanei_usb_clear_halt: BULK_OUT ret=%d\n", ret);
        return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status sanei_usb_reset(SANE_Int dn)
{
    Target d;
    if (SANE_Status st = checkLibusbRecord("sanei_usb_reset", dn, &d); st != SANE_STATUS_GOOD)
        return st;
    // Any non-zero return from usb_reset is reported as INVAL.
    int ret = usb_reset(d.handle);
    if (ret) {
        myDbgFunc("sanei_usb_reset: ret=%d\n", ret);
        return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_GOOD;
}

namespace {

// The order of these values indexes kNames in smallCall, so adding or reordering a value means
// changing kNames to match.
enum class SmallCall { Configuration, Claim, Release, AltSetting };

// Runs one of four libusb handle calls chosen by what, passing arg as the configuration value,
// interface number or alternate setting.
SANE_Status smallCall(SmallCall what, SANE_Int dn, SANE_Int arg)
{
    static const char* const kNames[] = {"sanei_usb_set_configuration", "sanei_usb_claim_interface",
                                         "sanei_usb_release_interface", "sanei_usb_set_altinterface"};
    const char* op = kNames[static_cast<int>(what)];
    Target d;
    if (!targetOf(op, dn, true, &d))
        return SANE_STATUS_INVAL;
    switch (what) {
    case SmallCall::Configuration: myDbgFunc("%s: configuration = %d\n", op, arg); break;
    case SmallCall::Claim:
    case SmallCall::Release: myDbgFunc("%s: interface_number = %d\n", op, arg); break;
    case SmallCall::AltSetting: myDbgFunc("%s: alternate = %d\n", op, arg); break;
    }
    // Kernel-driver records accept all four calls without doing anything and report GOOD.
    if (d.method == sanei_usb_method_scanner_driver)
        return SANE_STATUS_GOOD;
    if (d.method != sanei_usb_method_libusb) {
        myDbgFunc("%s: access method %d not implemented\n", op, static_cast<int>(d.method));
        return SANE_STATUS_UNSUPPORTED;
    }
    if (!haveHandle(op, dn, d.handle))
        return SANE_STATUS_INVAL;
    int r = 0;
    switch (what) {
    case SmallCall::Configuration: r = usb_set_configuration(d.handle, arg); break;
    case SmallCall::Claim: r = usb_claim_interface(d.handle, arg); break;
    case SmallCall::Release: r = usb_release_interface(d.handle, arg); break;
    case SmallCall::AltSetting: r = usb_set_altinterface(d.handle, arg); break;
    }
    // Every libusb failure is reported as INVAL, whatever its cause.
    if (r < 0) {
        myDbgFunc("%s: libusb complained: %s\n", op, usb_strerror());
        return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_GOOD;
}

}  // namespace

SANE_Status sanei_usb_set_configuration(SANE_Int dn, SANE_Int configuration)
{
    return smallCall(SmallCall::Configuration, dn, configuration);
}
SANE_Status sanei_usb_claim_interface(SANE_Int dn, SANE_Int interface_number)
{
    return smallCall(SmallCall::Claim, dn, interface_number);
}
SANE_Status sanei_usb_release_interface(SANE_Int dn, SANE_Int interface_number)
{
    return smallCall(SmallCall::Release, dn, interface_number);
}
SANE_Status sanei_usb_set_altinterface(SANE_Int dn, SANE_Int alternate)
{
    return smallCall(SmallCall::AltSetting, dn, alternate);
}

SANE_Status sanei_usb_get_descriptor(SANE_Int dn, sanei_usb_dev_descriptor* desc)
{
    // libusb's device records change with every enumeration.
    std::lock_guard<std::mutex> g(usbTableMutex);
    // The lock is held while the libusb device record is read, so that it cannot change during the
    // copy.
    if (!dnInRangeN("sanei_usb_get_descriptor", dn))
        return SANE_STATUS_INVAL;
    myDbgFunc("sanei_usb_get_descriptor\n");
    const device_list_type& d = devices[dn];
    // A null desc is also reported as UNSUPPORTED, under the same access-method message.
    if (d.method != sanei_usb_method_libusb || !d.libusb_device || !desc) {
        myDbgFunc("sanei_usb_get_descriptor: access method %d not supported\n", static_cast<int>(d.method));
        return SANE_STATUS_UNSUPPORTED;
    }
    const struct usb_device_descriptor& dd = d.libusb_device->descriptor;
    desc->desc_type = dd.bDescriptorType;
    desc->bcd_usb = dd.bcdUSB;
    desc->bcd_dev = dd.bcdDevice;
    desc->dev_class = dd.bDeviceClass;
    desc->dev_sub_class = dd.bDeviceSubClass;
    desc->dev_protocol = dd.bDeviceProtocol;
    // Only bMaxPacketSize0, the packet size of endpoint 0, is copied out.
    desc->max_packet_size = dd.bMaxPacketSize0;
    return SANE_STATUS_GOOD;
}
