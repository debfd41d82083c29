// The device table: enumeration over descriptor files read by the real
// libusb 0.1, storing, missing counts, slot reuse and the look-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "usb_internal.h"
#include "usblab.h"

using qdxrusbsim::Device;
using qdxrusbsim::Interface;

namespace {

// Only this vendor passes supported(); in "not support" log lines it shows in decimal as iV=6699.
constexpr int kVendor = 0x1a2b;    // admitted
constexpr int kOther = 0x1111;     // not admitted

// Installed as the support test in SetUp. Store_device refuses a pair for which this returns 0, so
// both 0x1111/0x2222 and 0x1a2b/0x0bad give a "not support" line and no slot.
int supported(int vendor, int product) { return vendor == kVendor && product != 0x0bad; }

struct Dev {
    std::string bus, file;
    Device d;
};

Dev scanner(const char* bus, const char* file, int vendor, int product)
{
    return {bus, file, qdxrusbsim::scannerDevice(uint16_t(vendor), uint16_t(product))};
}

// Builds a 1a2b/0100 device with device class cls and one configuration whose interfaces take the
// listed classes in order. Each interface has one interrupt endpoint 0x81, so the cases differ
// only in the classes that decide which interface enumeration picks.
Dev classDev(const char* bus, const char* file, uint8_t cls, std::vector<uint8_t> ifaceClasses)
{
    Device d;
    d.vendor = kVendor;
    d.product = 0x0100;
    d.cls = cls;
    std::vector<Interface> ifs;
    for (uint8_t c : ifaceClasses)
        ifs.push_back(Interface{c, {{0x81, qdxrusbsim::kInterrupt}}});
    d.configs.push_back(ifs);
    return {bus, file, d};
}

// Renders slot dn in the form the cases expect, with "-" for a slot without a name. For example,
// slot 0 holding 1a2b/0001 at libusb:001:002 gives "0 libusb:001:002 1a2b/0001 missing=0 if=0
// open=0".
std::string slotText(int dn)
{
    const device_list_type& r = devices[dn];
    char t[256];
    snprintf(t, sizeof t, "%d %s %04x/%04x missing=%d if=%d open=%d", dn, r.devname ? r.devname : "-", r.vendor,
             r.product, r.missing, r.interface_nr, r.open);
    return t;
}

// Names handed to attachFn, in call order; cleared before each attach case and sorted before
// comparing.
std::vector<std::string> g_attached;
SANE_Status attachFn(SANE_String_Const name)
{
    g_attached.push_back(name);
    return SANE_STATUS_GOOD;
}

// Each test skips unless usblab::setUp gave the process a private /dev. It then starts with an
// empty bus, the vendor filter above, a zero device count and fresh log capture.
class Table : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!usblab::setUp(&why))
            GTEST_SKIP() << why;
        usblab::clearDevices();
        sanei_usb_set_support_test(supported);
        device_number = 0;  // as the daemon does before a fresh enumeration
        logcapture::start();
    }
};

TEST_F(Table, Enumeration)
{
    std::vector<Dev> many;
    // Builds 101 scanners, 001 to 060 on bus 001 and 061 to 101 on bus 002, each with product i.
    // Every one is admitted and distinct, so the case built from them expects exactly 100 slots
    // and a "no room" line for the one left over.
    for (int i = 1; i <= 101; ++i) {
        char file[8];
        snprintf(file, sizeof file, "%03d", i);
        many.push_back(scanner(i <= 60 ? "001" : "002", file, kVendor, i));
    }
    // Each case runs its passes as successive enumerations over the same table. Unsupported ids
    // are logged in decimal: 0x1111/0x2222 as 4369/8738, and 0x1a2b/0x0bad as 6699/2989.
    struct Case {
        const char* what;
        std::vector<std::vector<Dev>> passes;  // devices present at each enumeration
        bool openAfterFirst;                   // slot 0 marked open after the first pass
        int count;                             // device_number at the end
        std::vector<std::string> slots;        // expected slot texts
        std::vector<std::string> log;          // expected log lines
        // Config line for sanei_usb_attach_matching_devices after the passes; null skips the
        // attach step. The case "usb 6699 \"5\"" gives the vendor in decimal and the product
        // quoted, and still expects 1a2b/0005 to match.
        const char* attachLine = nullptr;
        std::vector<std::string> attached = {};
    } cases[] = {
        {"no devices", {{}}, false, 0, {}, {"sanei_usb_init: found 0 devices\n"}},
        {"unsupported ids are never added",
         {{scanner("001", "002", kOther, 0x2222), scanner("001", "003", kVendor, 0x0bad)}},
         false, 0, {},
         {"store_device:not support(iV=4369,iP=8738)\n", "store_device:not support(iV=6699,iP=2989)\n",
          "sanei_usb_init: found 0 devices\n"}},
        {"the same device twice keeps its slot and its open flag",
         {{scanner("001", "002", kVendor, 0x0001)}, {scanner("001", "002", kVendor, 0x0001)}},
         true, 1, {"0 libusb:001:002 1a2b/0001 missing=0 if=0 open=1"},
         {"store_device: add dn 0 with libusb:001:002\n", "store_device: not storing device libusb:001:002\n"}},
        {"missing once: a new device takes a new slot",
         {{scanner("001", "002", kVendor, 1)},
          {scanner("001", "002", kVendor, 1), scanner("001", "003", kVendor, 2)},
          {scanner("001", "003", kVendor, 2), scanner("001", "004", kVendor, 3)}},
         false, 3,
         {"0 libusb:001:002 1a2b/0001 missing=1 if=0 open=0", "1 libusb:001:003 1a2b/0002 missing=0 if=0 open=0",
          "2 libusb:001:004 1a2b/0003 missing=0 if=0 open=0"},
         {"store_device: add dn 2 with libusb:001:004\n"}},
        {"missing for two enumerations: its slot goes to a new device, admitted or not",
         {{scanner("001", "002", kVendor, 1)},
          {scanner("001", "002", kVendor, 1), scanner("001", "003", kVendor, 2)},
          {scanner("001", "003", kVendor, 2)},
          {scanner("001", "003", kVendor, 2), scanner("003", "009", kOther, 7)}},
         false, 2,
         {"0 libusb:003:009 1111/0007 missing=0 if=0 open=0", "1 libusb:001:003 1a2b/0002 missing=0 if=0 open=0"},
         {"store_device: overwrite dn 0 with libusb:003:009\n"}},
        {"the 101st device is dropped", {many}, false, 100, {}, {"store_device: no room for libusb:"}},
        {"printer then vendor-specific interface: interface 1",
         {{classDev("001", "005", 0, {7, 0xff})}}, false, 1, {"0 libusb:001:005 1a2b/0100 missing=0 if=1 open=0"},
         {"sanei_usb_init: device 0x1a2b/0x0100, interface 0 doesn't look like a scanner (0/7)\n",
          "sanei_usb_init: found libusb device (v=0x1a2b/p=0x0100) interface 1  at libusb:001:005\n"}},
        {"vendor-specific device class: interface 0", {{classDev("001", "006", 0xff, {7, 3})}}, false, 1,
         {"0 libusb:001:006 1a2b/0100 missing=0 if=0 open=0"}, {}},
        {"a hub is never recorded", {{classDev("001", "007", 9, {9})}}, false, 0, {},
         {"sanei_usb_init: device 0x1a2b/0x0100, interface 0 doesn't look like a scanner (9/9)\n",
          "sanei_usb_init: device 0x1a2b/0x0100: no suitable interfaces\n"}},
        {"a root hub (no ids) is skipped", {{scanner("001", "001", 0, 0)}}, false, 0, {},
         {"sanei_usb_init: device 0x0000/0x0000 looks like a root hub\n"}},
        {"attach: usb line with both ids",
         {{scanner("001", "002", kVendor, 5), scanner("001", "003", kVendor, 6), scanner("002", "002", kVendor, 5)}},
         false, 3, {}, {"sanei_usb_find_devices: vendor=0x1a2b, product=0x0005\n"},
         "usb 0x1a2b 0x0005", {"libusb:001:002", "libusb:002:002"}},
        {"attach: a missing device is not attached",
         {{scanner("001", "002", kVendor, 5), scanner("001", "003", kVendor, 5)}, {scanner("001", "003", kVendor, 5)}},
         false, 2, {}, {}, "usb 6699 \"5\"", {"libusb:001:003"}},
        {"attach: usb alone looks for 0/0", {{scanner("001", "002", kVendor, 5)}}, false, 1, {},
         {"sanei_usb_find_devices: vendor=0x0000, product=0x0000\n"}, "usb", {}},
        {"attach: any other line is passed whole", {{}}, false, 0, {}, {}, "net 10.0.0.7 x",
         {"net 10.0.0.7 x"}},
    };
    // The cases share the global table and libusb's view of the bus, so each case resets both
    // before its own passes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // libusb keeps a device it saw under the same file name: let it
        // see an empty bus first.
        usblab::clearDevices();
        sanei_usb_init();
        // With the count back at zero, the first pass stores from slot 0 again, as the expected
        // "add dn 0" lines show.
        device_number = 0;
        logcapture::start();
        for (size_t p = 0; p < c.passes.size(); ++p) {
            // Each pass replaces the whole bus, so a device left out of a pass is missing on that
            // enumeration. In "missing once", slot 0 ends with missing=1 after being absent from
            // the third pass.
            usblab::clearDevices();
            for (const Dev& d : c.passes[p])
                usblab::addDevice(d.bus, d.file, d.d);
            sanei_usb_init();
            // Set between the first and second pass, so the second enumeration must find the
            // device already stored and leave open=1 on it.
            if (p == 0 && c.openAfterFirst && device_number > 0)
                devices[0].open = SANE_TRUE;
        }
        EXPECT_EQ(c.count, device_number);
        std::vector<std::string> have;
        // Only slots below device_number are rendered; higher slots may hold stale data from
        // earlier cases.
        for (int i = 0; i < device_number; ++i)
            have.push_back(slotText(i));
        // Each expected text must appear somewhere among the rendered slots, in any order. A case
        // lists only the slots it cares about, and an empty list checks none.
        for (const std::string& s : c.slots)
            EXPECT_NE(std::find(have.begin(), have.end(), s), have.end()) << s << "\n" << ::testing::PrintToString(have);
        if (c.attachLine) {
            g_attached.clear();
            sanei_usb_attach_matching_devices(c.attachLine, attachFn);
            // Sorted so the result does not depend on the order in which attach walks the slots;
            // the expected lists are written sorted.
            std::sort(g_attached.begin(), g_attached.end());
            EXPECT_EQ(c.attached, g_attached);
        }
        // An expected line may be a prefix, as "store_device: no room for libusb:" is, which
        // leaves open which name was dropped.
        for (const std::string& l : c.log)
            EXPECT_TRUE(logcapture::has(l)) << l << "\n" << logcapture::text();
    }
}

TEST_F(Table, LookUps)
{
    usblab::addDevice("001", "002", qdxrusbsim::scannerDevice(kVendor, 0x0042));
    usblab::addDevice("001", "003", qdxrusbsim::scannerDevice(kVendor, 0x0043));
    sanei_usb_init();
    // Both scanners are admitted, so the look-ups below have two slots, in an order the test does
    // not rely on.
    ASSERT_EQ(2, device_number);
    SANE_Word v = 0, p = 0;
    EXPECT_EQ(SANE_STATUS_GOOD, sanei_usb_get_vendor_product_byname("libusb:001:002", &v, &p));
    EXPECT_EQ(kVendor, v);
    EXPECT_EQ(0x42, p);
    // A null vendor pointer is accepted, and only the product is written back.
    EXPECT_EQ(SANE_STATUS_GOOD, sanei_usb_get_vendor_product_byname("libusb:001:003", nullptr, &p));
    EXPECT_EQ(0x43, p);
    // A name that was never enumerated gives INVAL and a log line that names it.
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_get_vendor_product_byname("libusb:009:009", &v, &p));
    EXPECT_TRUE(logcapture::has("sanei_usb_get_vendor_product_byname: can't find device `libusb:009:009' in list\n"));

    // Picks whichever slot holds product 0x42 rather than assuming the enumeration order.
    int dn = devices[0].product == 0x42 ? 0 : 1;
    v = p = 0;
    EXPECT_EQ(SANE_STATUS_GOOD, sanei_usb_get_vendor_product(dn, &v, &p));
    EXPECT_EQ(0x42, p);
    // Here 2 equals device_number and -1 is negative, so both lie outside 0..device_number-1.
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_get_vendor_product(2, &v, &p));
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_get_vendor_product(-1, &v, &p));

    // Endpoint types: the eight known ones map to fields, others are ignored.
    const int types[] = {0x00, 0x01, 0x02, 0x03, 0x80, 0x81, 0x82, 0x83};
    // Gives type i the endpoint 0x10 + i: type 0x00 gets 0x10, and so on up to type 0x83, which
    // gets 0x17.
    for (int i = 0; i < 8; ++i)
        sanei_usb_set_endpoint(dn, types[i], 0x10 + i);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(0x10 + i, sanei_usb_get_endpoint(dn, types[i])) << types[i];
    // Type 0x83 is the eighth entry, so int_in_ep holds 0x10 + 7 = 0x17. Type 0x82 is the seventh,
    // so bulk_in_ep holds 0x16.
    EXPECT_EQ(0x17, devices[dn].int_in_ep);
    EXPECT_EQ(0x16, devices[dn].bulk_in_ep);
    // 0x84 is not among the eight types, so setting it changes nothing and getting it returns 0.
    sanei_usb_set_endpoint(dn, 0x84, 0x55);
    EXPECT_EQ(0, sanei_usb_get_endpoint(dn, 0x84));
    // An out-of-range dn also returns 0, and it logs the range message.
    EXPECT_EQ(0, sanei_usb_get_endpoint(7, 0x83));
    EXPECT_TRUE(logcapture::has("sanei_usb_get_endpoint: dn >= device number || dn < 0\n"));

    // Once missing, a device is no longer found by name.
    usblab::removeDevice("001", "002");
    sanei_usb_init();
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_get_vendor_product_byname("libusb:001:002", &v, &p));
}

// Another thread reads the table while it is built afresh again and again,
// with a device coming and going: every copy it gets is whole, a name with
// its own ids. The ThreadSanitizer build checks the locking itself.
TEST_F(Table, CopiesTakenDuringRebuildsAreWhole)
{
    // The only names the table can hold in this test, each paired with the product its scanner was
    // built with.
    const std::pair<std::string, int> known[] = {
        {"libusb:001:002", 0x42}, {"libusb:001:003", 0x43}, {"libusb:001:004", 0x44}};
    // A copy counts as whole only when its name is one of the three known ones and its vendor and
    // product belong to that name. An unknown or torn name fails as well.
    auto whole = [&](const UsbRecordCopy& r) {
        for (const auto& k : known)
            if (r.devname == k.first)
                return r.vendor == kVendor && r.product == k.second;
        return false;
    };
    usblab::addDevice("001", "002", qdxrusbsim::scannerDevice(kVendor, 0x42));
    usblab::addDevice("001", "003", qdxrusbsim::scannerDevice(kVendor, 0x43));
    // Fills the table before the reader starts.
    usbTableRebuild();
    std::atomic<bool> done{false};
    // Both copies and broken are written only by the reader, and the main thread reads them only
    // after join.
    int copies = 0;
    std::vector<std::string> broken;
    // Reads the table both ways, as a full snapshot and as slot 0 alone, until the main thread
    // sets done.
    std::thread reader([&] {
        while (!done) {
            for (const UsbRecordCopy& r : usbTableSnapshot()) {
                ++copies;
                if (!whole(r))
                    broken.push_back(r.devname);
            }
            UsbRecordCopy one;
            // A false return from usbTableRecord is not counted; only a record it reports as
            // copied is checked.
            if (usbTableRecord(0, &one) && !whole(one))
                broken.push_back(one.devname);
        }
    });
    // Even passes add 001/004 and odd passes remove it, so a third device comes and goes 50 times
    // each while the reader copies.
    for (int i = 0; i < 100; ++i) {
        if (i % 2 == 0)
            usblab::addDevice("001", "004", qdxrusbsim::scannerDevice(kVendor, 0x44));
        else
            usblab::removeDevice("001", "004");
        usbTableRebuild();
    }
    done = true;
    reader.join();
    // Fails if the reader never got a copy, in which case an empty broken list would prove
    // nothing.
    EXPECT_GT(copies, 0);
    // The streamed message is built only when the check fails, so broken.front() is reached only
    // when broken has an entry.
    EXPECT_TRUE(broken.empty()) << broken.size() << " broken copies, first: " << broken.front();
    // The last pass, i = 99, removes 001/004, which leaves the two scanners added first.
    EXPECT_EQ(2, usbTableCount());
}

TEST(ConfigString, Tokens)
{
    // Leading blanks are skipped, quotes group "a b" into one token, and an unclosed quote gives
    // no token and an empty rest. Blanks alone give an empty token, and the rest starts at the
    // separator after the token.
    struct Case {
        const char* in;
        const char* token;  // null: no token
        const char* rest;
    } cases[] = {
        {"  0x04f9 0x1234", "0x04f9", " 0x1234"},
        {"\"a b\" c", "a b", " c"},
        {"\"open", nullptr, ""},
        {"   ", "", ""},
        {"word", "word", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Starts non-null, so the "no token" case shows that the call itself writes nullptr.
        char* tok = reinterpret_cast<char*>(1);
        const char* rest = sanei_config_get_string(c.in, &tok);
        if (c.token) {
            ASSERT_NE(nullptr, tok);
            EXPECT_STREQ(c.token, tok);
        } else {
            EXPECT_EQ(nullptr, tok);
        }
        EXPECT_STREQ(c.rest, rest);
        // The token is heap memory owned by the caller; free(nullptr) does nothing in the no-token
        // case.
        free(tok);
    }
}

}  // namespace
