// USB scanner channel: the table of attached scanners (kernel scanner nodes
// and libusb 0.1 devices) and the transfers on them. The table has one
// owner, this library: every operation takes its lock, and other threads
// see its records only as copies taken under it (usbTableRecord), so a
// re-enumeration running meanwhile never shows them a half-written record.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qdxr_sane.h"

#define USB_MAX_DEVICES 100

// The USB library's handles, opaque here.
struct usb_dev_handle;
struct usb_device;

typedef enum : int {
    sanei_usb_method_scanner_driver = 0,
    sanei_usb_method_libusb = 1,
    sanei_usb_method_usbcalls = 2  // declared only; every operation refuses it
} sanei_usb_access_method_type;

typedef struct {
    SANE_Bool open;
    sanei_usb_access_method_type method;
    int fd;
    SANE_String devname;  // heap copy owned by the record
    SANE_Int vendor;
    SANE_Int product;
    SANE_Int bulk_in_ep;
    SANE_Int bulk_out_ep;
    SANE_Int iso_in_ep;
    SANE_Int iso_out_ep;
    SANE_Int int_in_ep;
    SANE_Int int_out_ep;
    SANE_Int control_in_ep;
    SANE_Int control_out_ep;
    SANE_Int interface_nr;
    SANE_Int missing;  // enumerations since the device was last seen
    struct usb_dev_handle* libusb_handle;
    struct usb_device* libusb_device;
} device_list_type;

typedef struct {
    SANE_Byte desc_type;
    unsigned int bcd_usb;
    unsigned int bcd_dev;
    SANE_Byte dev_class;
    SANE_Byte dev_sub_class;
    SANE_Byte dev_protocol;
    SANE_Byte max_packet_size;
} sanei_usb_dev_descriptor;

// One record as the table held it at one moment.
struct UsbRecordCopy {
    sanei_usb_access_method_type method = sanei_usb_method_scanner_driver;
    std::string devname;
    SANE_Int vendor = 0;
    SANE_Int product = 0;
    SANE_Int int_in_ep = 0;
    SANE_Int missing = 0;
    bool open = false;
    // Valid while the record stays open; whoever closes it must first stop
    // the users of the copy.
    struct usb_dev_handle* libusb_handle = nullptr;
};

// Slots in use (device_number), missing devices included.
int usbTableCount();
// Copy of record dn; false when dn is outside the table.
bool usbTableRecord(SANE_Int dn, UsbRecordCopy* out);
// Copies of every slot in use, in slot order.
std::vector<UsbRecordCopy> usbTableSnapshot();
// Forgets every record and enumerates afresh, in one step under the lock.
void usbTableRebuild();

// Which vendor/product pairs enumeration admits into new slots. The daemon
// installs its supported-device test; without one nothing new is admitted.
typedef int (*sanei_usb_support_fn)(int vendor, int product);
void sanei_usb_set_support_test(sanei_usb_support_fn fn);

// Table and enumeration.
void sanei_usb_init(void);
SANE_Status sanei_usb_find_devices(SANE_Int vendor, SANE_Int product, SANE_Status (*attach)(SANE_String_Const devname));
void sanei_usb_attach_matching_devices(const char* name, SANE_Status (*attach)(SANE_String_Const devname));
SANE_Status sanei_usb_get_vendor_product(SANE_Int dn, SANE_Word* vendor, SANE_Word* product);
SANE_Status sanei_usb_get_vendor_product_byname(SANE_String_Const devname, SANE_Word* vendor, SANE_Word* product);
void sanei_usb_set_endpoint(SANE_Int dn, SANE_Int ep_type, SANE_Int ep);
SANE_Int sanei_usb_get_endpoint(SANE_Int dn, SANE_Int ep_type);
// Next token of `str` (quoted or up to a blank) as a new heap string in
// *string_const (null for an unterminated quote); returns the position after it.
const char* sanei_config_get_string(const char* str, char** string_const);

// Open, close and transfers.
SANE_Status sanei_usb_open(SANE_String_Const devname, SANE_Int* dn);
void sanei_usb_close(SANE_Int dn);
void sanei_usb_set_timeout(SANE_Int timeout);
SANE_Status sanei_usb_read_bulk(SANE_Int dn, SANE_Byte* buffer, size_t* size);
SANE_Status sanei_usb_write_bulk(SANE_Int dn, const SANE_Byte* buffer, size_t* size);
SANE_Status sanei_usb_read_int(SANE_Int dn, SANE_Byte* buffer, size_t* size);
SANE_Status sanei_usb_read_interrupt(SANE_Int dn, SANE_Byte* buffer, size_t* size);
SANE_Status sanei_usb_control_msg(SANE_Int dn, SANE_Int rtype, SANE_Int req, SANE_Int value, SANE_Int index,
                                  SANE_Int len, SANE_Byte* data);
SANE_Status sanei_usb_clear_halt(SANE_Int dn);
SANE_Status sanei_usb_reset(SANE_Int dn);
SANE_Status sanei_usb_set_configuration(SANE_Int dn, SANE_Int configuration);
SANE_Status sanei_usb_claim_interface(SANE_Int dn, SANE_Int interface_number);
SANE_Status sanei_usb_release_interface(SANE_Int dn, SANE_Int interface_number);
SANE_Status sanei_usb_set_altinterface(SANE_Int dn, SANE_Int alternate);
SANE_Status sanei_usb_get_descriptor(SANE_Int dn, sanei_usb_dev_descriptor* desc);
