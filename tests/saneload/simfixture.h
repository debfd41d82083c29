// Shared fixture: installs a simulated backend at the loader's fixed path
// inside the sandbox, points its configuration and record at a private
// directory, and removes everything afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "saneload.h"

namespace fs = std::filesystem;

inline constexpr const char* kLib64Backend = "/usr/lib64/sane/libsane-quildxr.so";
inline constexpr const char* kLibBackend = "/usr/lib/sane/libsane-quildxr.so";

class SimFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixed paths are the machine's own outside the sandbox.
        if (!getenv("QDXR_SANDBOX"))
            GTEST_SKIP() << "needs the test sandbox";
        char tmpl[] = "/tmp/saneload.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("QDXR_SIM_RECORD", (dir_ / "record").c_str(), 1);
        setenv("QDXR_SIM_CONF", (dir_ / "sim.conf").c_str(), 1);
    }

    void TearDown() override
    {
        if (dir_.empty())
            return;
        if (h_)
            sane_close(h_);
        sane_exit();
        unsetenv("QDXR_SIM_RECORD");
        unsetenv("QDXR_SIM_CONF");
        unsetenv("LD_LIBRARY_PATH");
        std::error_code ec;
        fs::remove(kLib64Backend, ec);
        fs::remove("/usr/lib64/sane", ec);
        fs::remove(kLibBackend, ec);
        fs::remove_all(dir_, ec);
    }

    // A fresh file each time, so the loader never sees a stale mapping.
    static void install(const char* lib, const char* dest)
    {
        fs::create_directories(fs::path(dest).parent_path());
        fs::remove(dest);
        fs::copy_file(lib, dest);
    }

    void writeConf(const std::string& text) { writeFile(dir_ / "sim.conf", text); }

    static void writeFile(const fs::path& p, const std::string& text)
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << text;
    }

    std::vector<std::string> record() const
    {
        std::vector<std::string> lines;
        std::ifstream f(dir_ / "record");
        for (std::string l; std::getline(f, l);)
            lines.push_back(l);
        return lines;
    }

    bool recorded(const std::string& line) const
    {
        for (const auto& l : record())
            if (l == line)
                return true;
        return false;
    }

    // Lines of the record starting with `prefix`.
    std::vector<std::string> recordedWith(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& l : record())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }

    // sane_init and sane_open the way the scan session does; the handle is
    // kept in h_ and closed by TearDown.
    SANE_Status openDevice(const char* name = "quildxr:libusb:001:002")
    {
        SANE_Int version = 0;
        EXPECT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(version, 0x01000013);
        return sane_open(name, &h_);
    }

    fs::path dir_;
    SANE_Handle h_ = nullptr;
};
