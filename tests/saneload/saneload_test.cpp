/*
 * Tests the loader that loads the quildxr backend library and passes the sane_* calls through to
 * it, using SimFixture's simulated backends, which append a line to a record file for each call
 * they receive. A case installs a backend copy at kLib64Backend, kLibBackend or both, opens a
 * device through openDevice and checks the recorded lines. It then closes the handle and calls
 * sane_exit, so the next case loads the backend again. The expectations cover where the library is
 * looked for, which entry-point names it may use, how load failures and backend statuses reach the
 * caller, and which device names are passed on.
 */
#include "simfixture.h"

namespace {

using Loader = SimFixture;

// The record line the backend writes on init: the symbol-name form it was built with and the file
// it was loaded from.
std::string initLine(const char* form, const char* path)
{
    return std::string("init 0 ") + form + " " + path;
}

// Both files present gives lib64, only lib gives lib, only lib64 gives lib64.
TEST_F(Loader, PrefersLib64AndFallsBackToLib)
{
    struct Case {
        bool lib64;
        bool lib;
        const char* loaded;
    } cases[] = {
        {true, true, kLib64Backend},
        {false, true, kLibBackend},
        {true, false, kLib64Backend},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Clearing both library files and the record makes each case see only its own installs and
        // calls.
        fs::remove(kLib64Backend, ec);
        fs::remove(kLibBackend, ec);
        fs::remove(dir_ / "record", ec);
        if (c.lib64)
            install(SIM_LIB_PLAIN, kLib64Backend);
        if (c.lib)
            install(SIM_LIB_PLAIN, kLibBackend);
        ASSERT_EQ(openDevice(), SANE_STATUS_GOOD) << c.loaded;
        EXPECT_TRUE(recorded(initLine("plain", c.loaded))) << c.loaded;
        // Closing and exiting unloads the backend so the next case's open loads its own choice.
        sane_close(h_);
        h_ = nullptr;
        sane_exit();
    }
}

TEST_F(Loader, AcceptsEachSymbolNameForm)
{
    struct Case {
        const char* lib;
        const char* form;
    } cases[] = {
        {SIM_LIB_PLAIN, "plain"},     // sane_quildxr_init
        {SIM_LIB_US, "underscore"},   // _sane_quildxr_init
        {SIM_LIB_STD, "std"},         // sane_init
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(dir_ / "record", ec);
        install(c.lib, kLibBackend);
        ASSERT_EQ(openDevice(), SANE_STATUS_GOOD) << c.form;
        // Every operation reaches the backend, not our own sane_* names.
        SANE_Word dpi = 300;
        EXPECT_EQ(sane_control_option(h_, OPT_RESOLUTION, SANE_ACTION_SET_VALUE, &dpi, nullptr),
                  SANE_STATUS_GOOD);
        EXPECT_EQ(sane_start(h_), SANE_STATUS_GOOD);
        SANE_Parameters p{};
        EXPECT_EQ(sane_get_parameters(h_, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(p.pixels_per_line, 2480);
        std::vector<SANE_Byte> line(static_cast<size_t>(p.bytes_per_line));
        SANE_Int len = 0;
        EXPECT_EQ(sane_read(h_, line.data(), p.bytes_per_line, &len), SANE_STATUS_GOOD);
        EXPECT_EQ(len, p.bytes_per_line);
        SANE_Int fd = -1;
        EXPECT_EQ(sane_get_select_fd(h_, &fd), SANE_STATUS_UNSUPPORTED);
        EXPECT_EQ(sane_set_io_mode(h_, SANE_FALSE), SANE_STATUS_GOOD);
        EXPECT_NE(sane_get_option_descriptor(h_, OPT_MODE), nullptr);
        sane_cancel(h_);
        sane_close(h_);
        h_ = nullptr;
        sane_exit();
        EXPECT_TRUE(recorded(initLine(c.form, kLibBackend))) << c.form;
        auto rec = record();
        // The last four recorded lines must be set_io_mode, cancel, close and exit in that order,
        // so the descriptor lookup between them leaves no record line.
        ASSERT_GE(rec.size(), 4u);
        EXPECT_EQ(rec[rec.size() - 4], "set_io_mode 0 0");
        EXPECT_EQ(rec[rec.size() - 3], "cancel");
        EXPECT_EQ(rec[rec.size() - 2], "close");
        EXPECT_EQ(rec[rec.size() - 1], "exit");
    }
}

// Each case fails before a handle exists; a missing entry point yields a status outside the named
// ones.
TEST_F(Loader, LoadFailures)
{
    struct Case {
        const char* what;
        const char* lib;  // null: no file; "" a file that is no library
        SANE_Status expected;
    } cases[] = {
        {"no backend file", nullptr, SANE_STATUS_INVAL},
        {"not a library", "", SANE_STATUS_INVAL},
        {"entry point missing", SIM_LIB_PARTIAL, static_cast<SANE_Status>(-1)},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(kLibBackend, ec);
        // An empty lib string writes a text file in the backend's place instead of installing a
        // library.
        if (c.lib && *c.lib)
            install(c.lib, kLibBackend);
        else if (c.lib)
            writeFile(kLibBackend, "not an ELF file\n");
        EXPECT_EQ(openDevice(), c.expected) << c.what;
        // No handle is left behind after any of these failures.
        EXPECT_EQ(h_, nullptr) << c.what;
        sane_exit();
    }
    // The partial backend was never initialised.
    EXPECT_TRUE(recordedWith("init").empty());
}

// Copies named as a library search would find them sit in a directory on LD_LIBRARY_PATH, yet init
// must still come from the plain backend at kLibBackend.
TEST_F(Loader, LibraryPathOnlyLogged)
{
    install(SIM_LIB_PLAIN, kLibBackend);
    // Another backend where a library search would find it first.
    fs::copy_file(SIM_LIB_US, dir_ / "libsane-quildxr.so");
    fs::copy_file(SIM_LIB_US, dir_ / "libsane-quildxr.so.0");
    setenv("LD_LIBRARY_PATH", dir_.c_str(), 1);
    ASSERT_EQ(openDevice(), SANE_STATUS_GOOD);
    EXPECT_TRUE(recorded(initLine("plain", kLibBackend)));
}

// The whole name reaches the backend's open unchanged, including the prefix, a bare "quildxr" and
// a name with another prefix.
TEST_F(Loader, BackendGetsTheFullDeviceName)
{
    install(SIM_LIB_PLAIN, kLibBackend);
    const char* names[] = {"quildxr:libusb:001:002", "quildxr:net1;dev0;192.0.2.7", "quildxr",
                           "other:libusb:003:004"};
    for (const char* name : names) {
        ASSERT_EQ(openDevice(name), SANE_STATUS_GOOD) << name;
        EXPECT_EQ(recordedWith("open").back(), std::string("open 0 ") + name);
        sane_close(h_);
        h_ = nullptr;
        sane_exit();
    }
}

// Each configuration line makes the simulated backend fail one step, and its status must reach the
// caller unchanged; with the backend set to another device, opening the default name gives INVAL.
TEST_F(Loader, BackendStatusesPassThroughUnchanged)
{
    install(SIM_LIB_PLAIN, kLibBackend);
    struct Case {
        const char* conf;
        SANE_Status expected;
    } cases[] = {
        {"init_status=IO_ERROR\n", SANE_STATUS_IO_ERROR},
        {"open_status=DEVICE_BUSY\n", SANE_STATUS_DEVICE_BUSY},
        {"device=quildxr:libusb:009:009\n", SANE_STATUS_INVAL},
        {"open_status=ACCESS_DENIED\n", SANE_STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        writeConf(c.conf);
        EXPECT_EQ(openDevice(), c.expected) << c.conf;
        // No failure leaves a handle open.
        EXPECT_EQ(h_, nullptr);
        sane_exit();
    }
}

// A "dll:" name is refused before anything is loaded, so the record file stays empty and the
// backend's init never runs.
TEST_F(Loader, RefusesTheDllBackend)
{
    install(SIM_LIB_PLAIN, kLibBackend);
    EXPECT_EQ(openDevice("dll:quildxr:libusb:001:002"), SANE_STATUS_INVAL);
    EXPECT_TRUE(record().empty());
}

// The second exit has nothing loaded, so only one exit reaches the backend; the next open loads
// again and runs a second init.
TEST_F(Loader, ExitUnloadsAndInitStartsAfresh)
{
    install(SIM_LIB_PLAIN, kLibBackend);
    ASSERT_EQ(openDevice(), SANE_STATUS_GOOD);
    sane_close(h_);
    h_ = nullptr;
    sane_exit();
    // Without a new open nothing is loaded, and exit does not reach the backend.
    sane_exit();
    EXPECT_EQ(recordedWith("exit").size(), 1u);
    ASSERT_EQ(openDevice(), SANE_STATUS_GOOD);
    EXPECT_EQ(recordedWith("init").size(), 2u);
}

// The device list comes from the backend: one entry with its full name, then the terminating null.
TEST_F(Loader, DeviceListCarriesTheBackendName)
{
    install(SIM_LIB_PLAIN, kLibBackend);
    ASSERT_EQ(openDevice(), SANE_STATUS_GOOD);
    const SANE_Device** list = nullptr;
    ASSERT_EQ(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    EXPECT_STREQ(list[0]->name, "quildxr:libusb:001:002");
    EXPECT_EQ(list[1], nullptr);
}

}  // namespace
