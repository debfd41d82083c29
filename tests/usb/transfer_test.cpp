// Open, close and transfers: libusb devices through the stand-in for the
// transfer calls (script FIFO, call log), kernel-driver nodes as FIFOs
// under the private /dev/usb.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "logcapture.h"
#include "run.h"
#include "usb_internal.h"
#include "usblab.h"

namespace {

const std::string kSimDir = "/tmp/qdxr-usbsim";
constexpr int kVendor = 0x1a2b;

// Admits every vendor/product pair, so each test depends only on the devices it adds.
int supportedAll(int, int) { return 1; }

class Transfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!usblab::setUp(&why))
            GTEST_SKIP() << why;
        usblab::clearDevices();
        // Recreated empty for each test, so scripts, claim files and the call log of one test
        // cannot reach the next.
        sh("rm -rf " + kSimDir + " && mkdir -p " + kSimDir);
        setenv("QDXR_USBSIM_DIR", kSimDir.c_str(), 1);
        sanei_usb_set_support_test(supportedAll);
        // Let libusb forget devices of earlier tests with the same names.
        sanei_usb_init();
        device_number = 0;
        // A long default time-out; InterruptReadResults lowers it to 200 for its time-out cases.
        sanei_usb_set_timeout(30000);
        logcapture::start();
    }
    void TearDown() override
    {
        // Closes every slot, open or not. Closing an unopened slot only logs that it was already
        // closed, as OpenFindsEndpointsAndKeepsThemOnReopen shows.
        for (int i = 0; i < device_number; ++i)
            sanei_usb_close(i);
        sh("rm -rf " + kSimDir);
    }

    // One push-button scanner at 001/002 with its script FIFO, opened.
    int openScanner()
    {
        usblab::addDevice("001", "002", qdxrusbsim::scannerDevice(kVendor, 0x0042));
        // Created before init and open, so the script FIFO is in place when the device is opened.
        mkfifo((kSimDir + "/001-002.int").c_str(), 0600);
        sanei_usb_init();
        SANE_Int dn = -1;
        // On failure dn stays -1 and is returned as is; callers assert on the result.
        EXPECT_EQ(SANE_STATUS_GOOD, sanei_usb_open("libusb:001:002", &dn));
        return dn;
    }
    void script(const std::string& line)
    {
        // Opening a FIFO write-only without blocking fails when nothing has it open for reading,
        // so this assertion also checks that the opened device is holding its script FIFO.
        int fd = open((kSimDir + "/001-002.int").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::string l = line + "\n";
        // The whole line, newline included, must go in one write.
        ASSERT_EQ(static_cast<ssize_t>(l.size()), write(fd, l.data(), l.size()));
        close(fd);
    }
    std::string calls() { return readFile(kSimDir + "/calls.log"); }
};

TEST_F(Transfer, OpenFindsEndpointsAndKeepsThemOnReopen)
{
    // Two interrupt-in endpoints: the first listed wins.
    qdxrusbsim::Device d;
    d.vendor = kVendor;
    d.product = 0x0007;
    // One vendor-specific interface with interrupt-in endpoints 0x85 and 0x83 (type 3), bulk-out
    // 0x01 and bulk-in 0x82 (type 2).
    d.configs.push_back({qdxrusbsim::Interface{0xff, {{0x85, 3}, {0x83, 3}, {0x01, 2}, {0x82, 2}}}});
    usblab::addDevice("002", "004", d);
    sanei_usb_init();
    SANE_Int dn = -1;
    ASSERT_EQ(SANE_STATUS_GOOD, sanei_usb_open("libusb:002:004", &dn));
    EXPECT_EQ(0, dn);
    // 0x85 is listed before 0x83, so it is the interrupt-in endpoint that is kept.
    EXPECT_EQ(0x85, devices[dn].int_in_ep);
    EXPECT_EQ(0x01, devices[dn].bulk_out_ep);
    EXPECT_EQ(0x82, devices[dn].bulk_in_ep);
    // The log gives the address without the direction bit, so 0x85 shows as 0x05.
    EXPECT_TRUE(logcapture::has("sanei_usb_open: found interrupt-in endpoint (address 0x05)\n"));
    EXPECT_TRUE(logcapture::has("sanei_usb_open: opened usb device `libusb:002:004' (*dn=0)\n"));
    sanei_usb_close(dn);
    EXPECT_FALSE(devices[dn].open);
    // The second close finds the slot already closed and only logs.
    sanei_usb_close(dn);
    EXPECT_TRUE(logcapture::has("sanei_usb_close: device 0 already closed or never opened\n"));
    // A second open keeps what the first found.
    devices[dn].int_in_ep = 0x83;
    ASSERT_EQ(SANE_STATUS_GOOD, sanei_usb_open("libusb:002:004", &dn));
    EXPECT_EQ(0x83, devices[dn].int_in_ep);
    // The reopen uses the existing slot, and no new slot is added.
    EXPECT_EQ(1, device_number);
}

TEST_F(Transfer, OpenFailures)
{
    usblab::addDevice("001", "002", qdxrusbsim::scannerDevice(kVendor, 0x0042));
    sanei_usb_init();
    SANE_Int dn = -1;
    struct Case {
        const char* what;
        const char* name;
        const char* claimErrno;  // written to the stand-in's claim file
        SANE_Status status;
        const char* log;
    } cases[] = {
        {"name not in the table", "libusb:009:009", nullptr, SANE_STATUS_INVAL,
         "sanei_usb_open: can't find device `libusb:009:009' in list\n"},
        {"interface busy", "libusb:001:002", "16", SANE_STATUS_DEVICE_BUSY,
         "Maybe the kernel scanner driver claims the scanner's interface?\n"},
        {"no permission", "libusb:001:002", "1", SANE_STATUS_ACCESS_DENIED,
         "Make sure you run as root or set appropriate permissions\n"},
        {"other claim error", "libusb:001:002", "5", SANE_STATUS_INVAL, "sanei_usb_open: libusb complained: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logcapture::start();
        // Removed before every case so that one case's errno does not carry into the next.
        unlink((kSimDir + "/001-002.claim").c_str());
        if (c.claimErrno)
            writeFile(kSimDir + "/001-002.claim", c.claimErrno);
        EXPECT_EQ(c.status, sanei_usb_open(c.name, &dn));
        EXPECT_TRUE(logcapture::has(c.log)) << logcapture::text();
        // A failed open leaves slot 0 closed and without a libusb handle, whichever step failed.
        EXPECT_FALSE(devices[0].open);
        EXPECT_EQ(nullptr, devices[0].libusb_handle);
    }
    unlink((kSimDir + "/001-002.claim").c_str());
    // With no claim file, the only thing wrong with this call is the null dn pointer.
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_open("libusb:001:002", nullptr));
    // A device that went missing is not opened by its old name.
    usblab::removeDevice("001", "002");
    // After this rebuild the old name is missing, and the open below refuses it.
    sanei_usb_init();
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_open("libusb:001:002", &dn));
}

TEST_F(Transfer, InterruptReadResults)
{
    int dn = openScanner();
    ASSERT_EQ(0, dn);
    // 0x83 is the interrupt-in address of the scanner descriptor; the halt checks below look for
    // it in the call log.
    ASSERT_EQ(0x83, devices[dn].int_in_ep);
    // Shortened so that each time-out case ends after about 200 ms.
    sanei_usb_set_timeout(200);
    // sanei_usb_read_interrupt clears the halt on 0x83 after a time-out or -32 but not after -6,
    // while sanei_usb_read_int clears it only after -32. A script of "eof" gives zero bytes and
    // SANE_STATUS_EOF.
    struct Case {
        const char* what;
        const char* script;  // null: nothing arrives (time-out)
        bool readInt;        // sanei_usb_read_int instead of sanei_usb_read_interrupt
        SANE_Status status;
        size_t size;
        bool clearsHalt;
    } cases[] = {
        {"interrupt: a record", "data 00 00 01 00 4d 37 00 18 01 02", false, SANE_STATUS_GOOD, 10, false},
        {"interrupt: time-out clears the halt", nullptr, false, SANE_STATUS_IO_ERROR, 0, true},
        {"interrupt: -6 clears nothing", "error -6", false, SANE_STATUS_IO_ERROR, 0, false},
        {"interrupt: a stall clears the halt", "error -32", false, SANE_STATUS_IO_ERROR, 0, true},
        {"interrupt: zero bytes is EOF", "eof", false, SANE_STATUS_EOF, 0, false},
        {"read_int: time-out clears nothing", nullptr, true, SANE_STATUS_IO_ERROR, 0, false},
        {"read_int: a stall clears the halt", "error -32", true, SANE_STATUS_IO_ERROR, 0, true},
        {"read_int: a record", "data 01 02 03", true, SANE_STATUS_GOOD, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed for each case, so calls() shows only the calls made by this read.
        unlink((kSimDir + "/calls.log").c_str());
        if (c.script)
            script(c.script);
        unsigned char buf[32];
        // On input, the room in buf (32). On output, the bytes read: 10 for the first record and 0
        // on every error.
        size_t size = sizeof buf;
        SANE_Status st = c.readInt ? sanei_usb_read_int(dn, buf, &size) : sanei_usb_read_interrupt(dn, buf, &size);
        EXPECT_EQ(c.status, st);
        EXPECT_EQ(c.size, size);
        EXPECT_EQ(c.clearsHalt, calls().find("clear_halt 0x83") != std::string::npos) << calls();
    }
    // These lines come from cases that skip the clear-halt and from the time-out, which logs
    // read_size=-110.
    EXPECT_TRUE(logcapture::has("--------------  sanei_usb_read_interrupt: Skip usb_clear_halt\n"));
    EXPECT_TRUE(logcapture::has("sanei_usb_read_interrupt:read_size=-110 read failed: "));
}

TEST_F(Transfer, RefusedBeforeAnyDeviceAccess)
{
    int dn = openScanner();
    ASSERT_EQ(0, dn);
    // Queued before the refused calls; it must still be there for the final read.
    script("data 01 02");
    // Removed so that the check at the end sees any call made by the refused operations.
    unlink((kSimDir + "/calls.log").c_str());
    unsigned char buf[32];
    size_t size = sizeof buf;
    using Op = SANE_Status (*)(SANE_Int, SANE_Byte*, size_t*);
    // sanei_usb_write_bulk goes through a lambda so that it fits the same Op pointer type as the
    // reads.
    struct Case {
        const char* name;
        Op op;
    } ops[] = {
        {"sanei_usb_read_bulk", sanei_usb_read_bulk},
        {"sanei_usb_read_int", sanei_usb_read_int},
        {"sanei_usb_read_interrupt", sanei_usb_read_interrupt},
        {"sanei_usb_write_bulk", [](SANE_Int d, SANE_Byte* b, size_t* s) { return sanei_usb_write_bulk(d, b, s); }},
    };
    for (const Case& c : ops) {
        SCOPED_TRACE(c.name);
        logcapture::start();
        EXPECT_EQ(SANE_STATUS_INVAL, c.op(dn, buf, nullptr));
        EXPECT_TRUE(logcapture::has(std::string(c.name) + ": size == NULL\n"));
        // With device_number at 1, dn 1 is one past the last slot, -1 is negative and 100 is far
        // out.
        for (int bad : {1, -1, 100}) {
            size = sizeof buf;
            EXPECT_EQ(SANE_STATUS_INVAL, c.op(bad, buf, &size));
        }
        EXPECT_TRUE(logcapture::has(std::string(c.name) + ": dn >= device number || dn < 0\n"));
    }
    // Control, clear-halt and reset give INVAL for an out-of-range dn as well.
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_control_msg(5, 0xc0, 1, 0, 0, 0, nullptr));
    EXPECT_TRUE(logcapture::has("sanei_usb_control_msg: dn >= device number || dn < 0, dn=5\n"));
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_clear_halt(3));
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_reset(-2));
    EXPECT_EQ("", calls());
    // The scripted record is still there for a valid read.
    size = sizeof buf;
    // The queued "data 01 02" comes back as two bytes.
    EXPECT_EQ(SANE_STATUS_GOOD, sanei_usb_read_interrupt(dn, buf, &size));
    EXPECT_EQ(2u, size);
}

TEST_F(Transfer, KernelDriverNode)
{
    // A FIFO under the private /dev/usb stands for a kernel scanner-driver node, which init finds
    // and stores under its path.
    ASSERT_EQ(0, mkfifo("/dev/usb/scanner0", 0600));
    sanei_usb_init();
    ASSERT_EQ(1, device_number);
    EXPECT_EQ(sanei_usb_method_scanner_driver, devices[0].method);
    EXPECT_STREQ("/dev/usb/scanner0", devices[0].devname);
    EXPECT_EQ(-1, devices[0].vendor);  // a FIFO answers no id request
    // The ids are logged as -1, since the node answered no id request.
    EXPECT_TRUE(logcapture::has("init devname=(/dev/usb/scanner0),v=-1,p=-1 \n"));
    SANE_Int dn = -1;
    ASSERT_EQ(SANE_STATUS_GOOD, sanei_usb_open("/dev/usb/scanner0", &dn));
    EXPECT_NE(-1, fcntl(devices[dn].fd, F_GETFD) & FD_CLOEXEC);

    unsigned char buf[32];
    size_t size = sizeof buf;
    // read_int has no path for this access method, which is logged as method 0.
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_read_int(dn, buf, &size));
    EXPECT_TRUE(logcapture::has("sanei_usb_read_int: access method 0 not implemented\n"));

    // The open device holds the FIFO for reading, so this non-blocking open for writing succeeds.
    // The five bytes written are what the next read returns.
    int w = open("/dev/usb/scanner0", O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    ASSERT_EQ(5, write(w, "\x01\x02\x03\x04\x05", 5));
    close(w);
    size = sizeof buf;
    // read_interrupt on a driver node reads from the node's fd and gets all five bytes.
    EXPECT_EQ(SANE_STATUS_GOOD, sanei_usb_read_interrupt(dn, buf, &size));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(5, buf[4]);

    // Nothing of libusb's to act on.
    EXPECT_EQ(SANE_STATUS_GOOD, sanei_usb_set_configuration(dn, 1));
    EXPECT_EQ(SANE_STATUS_UNSUPPORTED, sanei_usb_reset(dn));
    EXPECT_EQ(SANE_STATUS_UNSUPPORTED, sanei_usb_clear_halt(dn));
    sanei_usb_dev_descriptor desc;
    EXPECT_EQ(SANE_STATUS_UNSUPPORTED, sanei_usb_get_descriptor(dn, &desc));
    sanei_usb_close(dn);
    // Close resets the fd to -1.
    EXPECT_EQ(-1, devices[dn].fd);
    unlink("/dev/usb/scanner0");
}

TEST_F(Transfer, BulkAndControl)
{
    int dn = openScanner();
    ASSERT_EQ(0, dn);
    unsigned char buf[64] = {};
    // write_bulk reports the count sent through size: 10 in, 10 out.
    size_t size = 10;
    EXPECT_EQ(SANE_STATUS_GOOD, sanei_usb_write_bulk(dn, buf, &size));
    EXPECT_EQ(10u, size);
    // A bulk read takes the next scripted line too. "error -5" gives IO_ERROR, a size of 0 and a
    // clear-halt on bulk-in 0x81.
    script("error -5");
    size = sizeof buf;
    EXPECT_EQ(SANE_STATUS_IO_ERROR, sanei_usb_read_bulk(dn, buf, &size));
    EXPECT_EQ(0u, size);
    EXPECT_NE(std::string::npos, calls().find("clear_halt 0x81"));
    script("eof");
    size = sizeof buf;
    EXPECT_EQ(SANE_STATUS_EOF, sanei_usb_read_bulk(dn, buf, &size));
    EXPECT_EQ(SANE_STATUS_GOOD, sanei_usb_control_msg(dn, 0xc0, 0x0c, 1, 2, 4, buf));
    EXPECT_NE(std::string::npos, calls().find("control_msg 0xc0 12 1 2 4"));
    sanei_usb_dev_descriptor desc;
    EXPECT_EQ(SANE_STATUS_GOOD, sanei_usb_get_descriptor(dn, &desc));
    EXPECT_EQ(1, desc.desc_type);
    EXPECT_EQ(0x200u, desc.bcd_usb);
    EXPECT_EQ(64, desc.max_packet_size);
    // Bulk-less device: refused without a transfer.
    devices[dn].bulk_in_ep = 0;
    size = sizeof buf;
    // With bulk_in_ep at 0, the read is refused with INVAL before any transfer.
    EXPECT_EQ(SANE_STATUS_INVAL, sanei_usb_read_bulk(dn, buf, &size));
    EXPECT_TRUE(logcapture::has("sanei_usb_read_bulk: can't read without a bulk-in endpoint\n"));
}

}  // namespace
