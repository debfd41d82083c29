// The scan-job launcher, with a stand-in QuillmontDXRscan on PATH that writes
// its argument vector to a file. This process plays the daemon.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "joblaunch.h"
#include "pushd.h"
#include "run.h"

namespace {

using Record = std::vector<uint8_t>;

// ScanType, Brightness, Contrast, PaperSize, X (LE), Y (LE), AppCode,
// FileType, adf, pswd[8], MixSizeMode, Reserved[4].
Record record(uint8_t scanType, uint8_t bright, uint8_t contrast, uint8_t paper, uint8_t x0, uint8_t x1, uint8_t y0,
              uint8_t y1, uint8_t app, uint8_t fileType, uint8_t adf, uint8_t mix)
{
    // Zero-filled to PUSHSCAN_RECORD_SIZE bytes; the writes below fill the fields up to index 23.
    Record r(PUSHSCAN_RECORD_SIZE, 0);
    r[0] = scanType;
    r[1] = bright;
    r[2] = contrast;
    r[3] = paper;
    // X and Y are little-endian 16-bit values, e.g. 0x2c, 0x01 gives 0x012c = 300 and 0x58, 0x02
    // gives 0x0258 = 600, as the cases expect.
    r[4] = x0;
    r[5] = x1;
    r[6] = y0;
    r[7] = y1;
    r[8] = app;
    r[9] = fileType;
    r[10] = adf;
    for (int i = 11; i < 19; ++i)
        r[i] = 0xee;  // password bytes are not used
    r[19] = mix;
    // The four reserved bytes are set to 0xff so a launcher that read them would show it in the
    // arguments.
    r[20] = r[21] = r[22] = r[23] = 0xff;
    return r;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    // Splits on '\n' without a trailing empty element: "a\nb\n" gives {"a","b"}, while "a\n\nb"
    // keeps its empty middle line as {"a","","b"}.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Process ids of this process's children that are zombies.
std::vector<int> zombieChildren()
{
    std::vector<int> z;
    DIR* d = opendir("/proc");
    if (!d)
        return z;
    while (struct dirent* e = readdir(d)) {
        // Non-numeric entries of /proc such as "self" parse to 0 and are skipped.
        int pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
        // The command name sits in parentheses and may itself contain spaces or ')', so the last
        // ')' is searched; the state follows at close+2 and the parent pid at close+4.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size())
            continue;
        char state = stat[close + 2];
        int ppid = atoi(stat.c_str() + close + 4);
        if (ppid == getpid() && state == 'Z')
            z.push_back(pid);
    }
    closedir(d);
    return z;
}

bool processGone(int pid, int timeoutMs)
{
    // Polls every 20 ms; kill(pid, 0) still succeeds on a zombie, so true means the process was
    // also reaped.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Launcher : public ::testing::Test {
protected:
    std::string bin, out, oldPath;
    void SetUp() override
    {
        // Each test gets a fresh directory holding bin (the stub program) and out (one file per
        // job).
        char tmpl[] = "/tmp/qdxr-launch.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        bin = std::string(tmpl) + "/bin";
        out = std::string(tmpl) + "/out";
        ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
        ASSERT_EQ(0, mkdir(out.c_str(), 0755));
        // Each job writes its own file, named by its process id.
        writeFile(bin + "/QuillmontDXRscan",
                  "#!/bin/sh\n"
                  "f=" + out + "/$$\n"
                  "printf '%s\\n' \"$0\" \"$@\" > $f.tmp\n"
                  "echo \"env=$QDXR_LAUNCH_MARK\" >> $f.tmp\n"
                  "mv $f.tmp $f.args\n",
                  0755);
        // PATH is saved for TearDown and bin is prepended, so the launcher finds the stub before
        // any installed QuillmontDXRscan.
        oldPath = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
        // The stub echoes this variable as its last line, showing that the job inherits the
        // daemon's environment.
        setenv("QDXR_LAUNCH_MARK", "passed-on", 1);
    }
    void TearDown() override
    {
        setenv("PATH", oldPath.c_str(), 1);
        // Removes the whole mkdtemp directory, the parent of bin.
        sh("rm -rf " + bin.substr(0, bin.rfind('/')));
    }
    // Arguments recorded by job `pid` (without the program path).
    std::vector<std::string> argsOf(int pid)
    {
        std::string f = out + "/" + std::to_string(pid) + ".args";
        // Waits up to 250 × 20 ms = 5 s for the .args file; the stub writes to .tmp and renames
        // it, so a file seen here is complete.
        for (int i = 0; i < 250 && access(f.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return lines(readFile(f));
    }
    // Counts every file in out: one per started job, or more while a job is between writing and
    // renaming.
    size_t jobCount() { return listFiles(out).size(); }
};

std::vector<std::string> expectedArgs(const char* type, const char* dev, const char* b, const char* c,
                                      const char* x, const char* y, const char* mode, const char* paper,
                                      const char* app, const char* fmt, const char* duplex, const char* mix)
{
    // The order is the one the launcher must produce; the trailing "env=passed-on" is the stub's
    // own line, not an argument.
    return {"-u", type, dev, "-pushscan", "yes", "-brightness", b, "-contrast", c, "-xdpi", x, "-ydpi", y,
            "-scanMode", mode, "-paperId", paper, "-app", app, "-fileFormat", fmt, "-duplex", duplex,
            "-mixSizeMode", mix, "env=passed-on"};
}

TEST_F(Launcher, RecordToArguments)
{
    struct Case {
        const char* what;
        Record rec;
        std::vector<std::string> args;
    } cases[] = {
        {"usb example", record(2, 3, 3, 0, 0x2c, 0x01, 0x2c, 0x01, 2, 1, 0, 0),
         expectedArgs("usb", "libusb:001:004", "3", "3", "300", "300", "2", "0", "viewer", "pdf", "0", "0")},
        {"600 from 0x58 0x02", record(1, 50, 60, 4, 0x58, 0x02, 0x2c, 0x01, 1, 0, 1, 0),
         expectedArgs("network", "192.0.2.20", "50", "60", "600", "300", "1", "4", "file", "tiff", "1", "0")},
        {"mixed size 0x21, FileType 0x12", record(0, 0, 0, 1, 0xc8, 0x00, 0xc8, 0x00, 3, 0x12, 2, 0x21),
         expectedArgs("network", "192.0.2.20", "0", "0", "200", "200", "0", "1", "ocr", "jpeg", "2", "1")},
        {"AppCode 5 is cloud", record(2, 255, 128, 9, 0xff, 0xff, 0x00, 0x00, 5, 3, 0, 0),
         expectedArgs("network", "192.0.2.20", "255", "128", "65535", "0", "2", "9", "cloud", "bmp", "0", "0")},
        {"AppCode 4 email, FileType 4 raw", record(2, 1, 1, 1, 0x64, 0, 0x64, 0, 4, 4, 0, 0x0f),
         expectedArgs("network", "192.0.2.20", "1", "1", "100", "100", "2", "1", "email", "raw", "0", "15")},
        {"AppCode 22 wraps to index 5, FileType 0x20 to tiff", record(2, 1, 1, 1, 0x64, 0, 0x64, 0, 22, 0x20, 0, 0),
         expectedArgs("network", "192.0.2.20", "1", "1", "100", "100", "2", "1", "tiff", "tiff", "0", "0")},
        {"AppCode 10 falls on a format word", record(2, 1, 1, 1, 0x64, 0, 0x64, 0, 10, 0, 0, 0),
         expectedArgs("network", "192.0.2.20", "1", "1", "100", "100", "2", "1", "raw", "tiff", "0", "0")},
    };
    for (const Case& c : cases) {
        // The expected vector carries the connection type at index 1 and the device at index 2, so
        // these double as launch inputs.
        bool usb = c.args[1] == "usb";
        int pid = launchPushscan(c.rec.data(), usb ? "usb" : "network", c.args[2].c_str());
        ASSERT_GT(pid, 0) << c.what;
        std::vector<std::string> got = argsOf(pid);
        ASSERT_FALSE(got.empty()) << c.what;
        // Only the basename of $0 is compared, since the path depends on PATH.
        EXPECT_EQ("QuillmontDXRscan", got[0].substr(got[0].rfind('/') + 1)) << c.what;
        got.erase(got.begin());
        EXPECT_EQ(c.args, got) << c.what;
        // Unclaimed jobs are the caller's to reap.
        EXPECT_EQ(pid, waitpid(pid, nullptr, 0)) << c.what;
    }
}

TEST_F(Launcher, RecordOutsideTheWordTableStartsNothing)
{
    struct Case {
        uint8_t app, fileType;
    } cases[] = {{0, 0}, {11, 0}, {16, 1}, {27, 1}, {1, 5}, {2, 0x0f}, {2, 0x1a}};
    for (const Case& c : cases) {
        Record r = record(2, 3, 3, 0, 0x2c, 0x01, 0x2c, 0x01, c.app, c.fileType, 0, 0);
        // AppCode or FileType values outside the word table must return -1 without starting a
        // process.
        EXPECT_EQ(-1, launchPushscan(r.data(), "network", "192.0.2.20"))
            << "AppCode " << int(c.app) << " FileType " << int(c.fileType);
    }
    // Gives any wrongly started job time to write its file before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, jobCount());
}

TEST_F(Launcher, QuickSuccessionStartsTwoJobsAndLeavesNoZombie)
{
    Record a = record(2, 3, 3, 0, 0x2c, 0x01, 0x2c, 0x01, 2, 1, 0, 0);
    Record b = record(1, 3, 3, 0, 0x58, 0x02, 0x58, 0x02, 1, 2, 0, 0);
    // launchPushscanClaimed is preceded in every test by a successful deviceJobClaim for the same
    // device.
    ASSERT_TRUE(deviceJobClaim("network", "192.0.2.21"));
    ASSERT_TRUE(deviceJobClaim("network", "192.0.2.22"));
    int p1 = launchPushscanClaimed(a.data(), "network", "192.0.2.21");
    int p2 = launchPushscanClaimed(b.data(), "network", "192.0.2.22");
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    EXPECT_NE(p1, p2);
    // Index 3 is the device: program path, -u and the type come before it.
    EXPECT_EQ("192.0.2.21", argsOf(p1).at(3));
    EXPECT_EQ("192.0.2.22", argsOf(p2).at(3));
    EXPECT_EQ(2u, jobCount());
    // The job watch reaps finished jobs.
    EXPECT_TRUE(processGone(p1, 5000));
    EXPECT_TRUE(processGone(p2, 5000));
    EXPECT_TRUE(zombieChildren().empty());
}

TEST_F(Launcher, MissingScanApplicationIsToldAndLeavesNoJob)
{
    // With no QuillmontDXRscan on PATH, the fork still yields a pid, but the exec fails and the
    // child reports it on stderr, which is captured here.
    setenv("PATH", "/nonexistent", 1);
    Record r = record(2, 3, 3, 0, 0x2c, 0x01, 0x2c, 0x01, 2, 1, 0, 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(deviceJobClaim("network", "192.0.2.20"));
    int pid = launchPushscanClaimed(r.data(), "network", "192.0.2.20");
    std::string told = testing::internal::GetCapturedStderr();
    ASSERT_GT(pid, 0);
    EXPECT_NE(told.find("could not start the scan application QuillmontDXRscan: No such file or directory\n"),
              std::string::npos)
        << told;
    EXPECT_TRUE(processGone(pid, 5000));
    EXPECT_TRUE(zombieChildren().empty());
    // The stub never ran, so out stays empty.
    EXPECT_EQ(0u, jobCount());
}

// The device stays claimed while its job runs and is free once the job
// ends. At the daemon's end the watch stops while a job still runs (the job
// goes on), and a job launched afterwards gives its device back at once.
// The watch ends for good: this test comes last.
TEST_F(Launcher, TheDeviceIsFreeOnceItsJobEndsAndTheWatchEndsWithTheDaemon)
{
    // The jobs run until this file is there.
    const std::string finish = out + "/finish";
    // The replacement stub writes nothing and runs until the finish file appears, keeping the
    // device claimed for as long as the test needs.
    writeFile(bin + "/QuillmontDXRscan", "#!/bin/sh\nwhile [ ! -e " + finish + " ]; do sleep 0.05; done\n", 0755);
    // Retries the claim every 20 ms for up to ms, since the device is freed only after the watch
    // has reaped the job.
    auto claimWithin = [](const char* dev, int ms) {
        for (int waited = 0; waited <= ms; waited += 20) {
            if (deviceJobClaim("network", dev))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    Record r = record(2, 3, 3, 0, 0x2c, 0x01, 0x2c, 0x01, 2, 1, 0, 0);

    ASSERT_TRUE(deviceJobClaim("network", "192.0.2.30"));
    int pid = launchPushscanClaimed(r.data(), "network", "192.0.2.30");
    ASSERT_GT(pid, 0);
    // A second claim fails while the job runs.
    EXPECT_FALSE(deviceJobClaim("network", "192.0.2.30"));
    writeFile(finish, "");
    EXPECT_TRUE(processGone(pid, 5000));
    // The successful claim here leaves the device claimed again for the launch below.
    EXPECT_TRUE(claimWithin("192.0.2.30", 5000));
    // The finish file is removed so the next job blocks again.
    ASSERT_EQ(0, unlink(finish.c_str()));
    // Claimed again: the next job runs while the watch ends.
    pid = launchPushscanClaimed(r.data(), "network", "192.0.2.30");
    ASSERT_GT(pid, 0);
    // Once the watch has ended, the running job goes on and its device stays claimed.
    jobWatchEnd();
    EXPECT_EQ(0, kill(pid, 0));
    EXPECT_FALSE(deviceJobClaim("network", "192.0.2.30"));

    ASSERT_TRUE(deviceJobClaim("network", "192.0.2.31"));
    int late = launchPushscanClaimed(r.data(), "network", "192.0.2.31");
    ASSERT_GT(late, 0);
    // A job launched after the watch has ended gives its device back at once, so this claim
    // succeeds; it is released again right after.
    EXPECT_TRUE(deviceJobClaim("network", "192.0.2.31"));
    deviceJobRelease("network", "192.0.2.31");

    // Both outlived the watch: reaped by whoever outlives the daemon, here
    // the test.
    writeFile(finish, "");
    // With the watch gone, the test reaps both jobs itself; zombieChildren then confirms that none
    // is left.
    EXPECT_EQ(pid, waitpid(pid, nullptr, 0));
    EXPECT_EQ(late, waitpid(late, nullptr, 0));
    EXPECT_TRUE(zombieChildren().empty());
}

}  // namespace
