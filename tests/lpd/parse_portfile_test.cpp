// The delivery parsers and the port-file rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "lpd.h"
#include "run.h"

namespace {

// Each input starts with one command byte that is not part of the count, and the digits after it
// are read. For example, "\x02" "12ab cf" gives 12. A field of 23 characters is still read, but
// one of 24 gives -1. 2147483647 passes, while 2147483648 gives -1.
TEST(GetDataLength, ReadsTheCountUpToTheFirstBlank)
{
    struct Case {
        std::string sub;
        int want;
    } cases[] = {
        {"\x02" "20000 dfA001host\n", 20000},
        {"\x03" "1 x", 1},
        {"\x02" "20000\n", 20000},               // no blank: the digits stop it
        {"\x02" "12ab cf", 12},                  // reading stops at a non-digit
        {"\x02" "abc cf", 0},                    // no digit: 0, refused by the caller
        {"\x02" " cf", -1},                      // nothing before the blank
        {"\x02", -1},                            // nothing at all
        {"\x02" "12345678901234567890123 cf", -1},  // 23 characters, too big for an int
        {"\x02" "000000000000000000000042 cf", -1},  // a 24th character
        {"\x02" "00000000000000000000042 cf", 42},   // 23 characters
        {"\x02" "2147483647 cf", 2147483647},
        {"\x02" "2147483648 cf", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetDataLength(c.sub.data(), int(c.sub.size())), c.want) << c.sub;
    // The size given bounds the reading, not a terminating zero.
    const char unterminated[4] = {'\x02', '7', '7', '7'};
    // With a size of 2, only '\x02' and the first '7' are in bounds, so the result is 7, not 777.
    // The array has no terminating zero, so a reader that went past the size would also see the
    // other sevens.
    EXPECT_EQ(GetDataLength(unterminated, 2), 7);
}

// This is the twelve-character header plus eight more bytes, a 20-byte packet. The case that holds
// only the 12-byte header gives -1.
std::string packet() { return std::string("MFPP0200ML01") + std::string("\x01\x02\x32\x10\x00\x00\x00\x00", 8); }

// Offsets traced: "Hhost\n" and "Puser\n" take 6 bytes each and the "\x80M\x00" record head takes
// 3, giving 15. The 29 three-byte letter lines give 87 + 3 = 90. After "\x80X\x02", two data bytes
// are skipped, so the packet starts at 3 + 2 + 3 = 8.
TEST(SearchMfpPacket, FindsThePacketAfterControlLinesAndOtherRecords)
{
    struct Case {
        const char* what;
        std::string ctrl;
        int want;  // offset, or -1
    } cases[] = {
        {"packet first", std::string("\x80M\x00", 3) + packet(), 3},
        {"after control lines", "Hhost\nPuser\n" + std::string("\x80M\x00", 3) + packet(), 15},
        {"after another binary record", std::string("\x80X\x02zz\x80M\x00", 8) + packet(), 8},
        {"every control letter", "Ca\nHa\nIa\nJa\nLa\nMa\nNa\nPa\nSa\nTa\nUa\nWa\n1a\n2a\n3a\n4a\nca\nda\nfa\nga\nka\nla\n"
                                  "na\noa\npa\nra\nta\nva\nza\n" + std::string("\x80M\x00", 3) + packet(), 90},
        {"line without newline skips two bytes", std::string("H\x80M\x00", 4) + packet(), -1},
        {"line without newline then packet", std::string("Hx\x80M\x00", 5) + packet(), 5},
        {"first byte no control letter", "Ahost\n" + std::string("\x80M\x00", 3) + packet(), -1},
        {"zero byte", std::string("\0", 1) + packet(), -1},
        {"no packet record", "Hhost\nPuser\n", -1},
        {"packet shorter than a header", std::string("\x80M\x00MFPP0200ML01", 15), -1},
        {"0x80 at the end", std::string("Hh\n\x80", 4), -1},
        {"record length past the end", std::string("\x80X\xff", 3), -1},
        {"record header cut short", std::string("\x80X", 2), -1},
        {"empty", "", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SearchMfpPacketFromCtrlFile(reinterpret_cast<const uint8_t*>(c.ctrl.data()), int(c.ctrl.size())),
                  c.want)
            << c.what;
}

// Port files: valid only while their writer holds the lock.
class PortFile : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own fresh directory from mkdtemp, so no test sees a port file left by
        // another. TearDown removes the directory again.
        char tmpl[] = "/tmp/qdxr-portfile.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/com.quillmont.dxr.test.lock";
    }
    void TearDown() override
    {
        // A child still holding the lock is killed and reaped before the directory is removed, so
        // no holder outlives its test.
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
        sh("rm -rf " + dir_);
    }
    // A child publishes `port` and keeps the lock until killed.
    void publishInChild(uint16_t port)
    {
        // The registration runs in a child so the lock is held by another process. The pipe
        // carries back one byte, 'y' or 'n', so the parent does not probe before the file is
        // published.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        holder_ = fork();
        if (holder_ == 0) {
            // The port is passed in network byte order, as bonjour_resolve later returns it; the
            // tests convert with ntohs.
            char ok = bonjour_register(nullptr, path_.c_str(), LPD_SERVICE_TYPE, htons(port)) == 0 ? 'y' : 'n';
            ssize_t ignored = write(p[1], &ok, 1);
            (void)ignored;
            // pause keeps the child, and with it the lock, alive until TearDown or the test sends
            // SIGKILL.
            pause();
            _exit(0);
        }
        close(p[1]);
        char ok = 0;
        ASSERT_EQ(read(p[0], &ok, 1), 1);
        close(p[0]);
        ASSERT_EQ(ok, 'y');
    }
    std::string dir_, path_;
    pid_t holder_ = -1;
};

TEST_F(PortFile, HeldFileGivesItsPortAndAFreeOneGivesNothing)
{
    uint16_t port = 0;
    // Before any publisher exists there is no file, and resolving gives -1.
    EXPECT_EQ(bonjour_resolve(path_.c_str(), LPD_SERVICE_TYPE, &port), -1) << "missing file";
    publishInChild(40123);
    // The file holds the decimal port followed by a newline.
    EXPECT_EQ(readFile(path_), "40123\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // Readers test the lock without writing; nobody else can take it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The probe succeeds only while the child lives, and the port comes back in network order.
    ASSERT_EQ(bonjour_resolve(path_.c_str(), LPD_SERVICE_TYPE, &port), 0);
    EXPECT_EQ(ntohs(port), 40123);
    // The same file again: the probe must not have taken the lock away.
    ASSERT_EQ(bonjour_resolve(path_.c_str(), LPD_SERVICE_TYPE, &port), 0);

    // Killing and reaping the holder releases its lock, while the file and its text stay. holder_
    // is reset so TearDown does not kill it a second time.
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
    holder_ = -1;
    EXPECT_EQ(bonjour_resolve(path_.c_str(), LPD_SERVICE_TYPE, &port), -1) << "file left by a dead writer";
}

TEST_F(PortFile, ShorterPortIsWrittenOverALongerOne)
{
    // Never truncated, never made writable for others: the reader stops
    // at the newline.
    writeFile(path_, "65000\n123456789\n", 0600);
    publishInChild(80);
    // Worked example: "80\n" overwrites only the first three bytes of "65000\n123456789\n",
    // leaving "00\n123456789\n" behind it. Resolve stops at the first newline and gets 80.
    EXPECT_EQ(readFile(path_), "80\n00\n123456789\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The existing 0600 mode is kept; registering does not change the file's permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    uint16_t port = 0;
    ASSERT_EQ(bonjour_resolve(path_.c_str(), LPD_SERVICE_TYPE, &port), 0);
    EXPECT_EQ(ntohs(port), 80);
}

TEST_F(PortFile, HeldFileWithoutAUsablePortGivesNothing)
{
    // Held, but nothing (or nonsense) written yet.
    for (const char* text : {"", "x\n", "0\n", "70000\n"}) {
        writeFile(path_, text, 0666);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        holder_ = fork();
        if (holder_ == 0) {
            // The child takes the lock with lockf itself, so the file counts as held although no
            // port was ever published into it.
            int fd = open(path_.c_str(), O_RDWR);
            char ok = lockf(fd, F_TLOCK, 0) == 0 ? 'y' : 'n';
            ssize_t ignored = write(p[1], &ok, 1);
            (void)ignored;
            pause();
            _exit(0);
        }
        close(p[1]);
        char ok = 0;
        ASSERT_EQ(read(p[0], &ok, 1), 1);
        close(p[0]);
        uint16_t port = 1;
        // Each text gives -1 despite the held lock: empty, non-numeric, zero, and 70000, which is
        // above 65535.
        EXPECT_EQ(bonjour_resolve(path_.c_str(), LPD_SERVICE_TYPE, &port), -1) << '"' << text << '"';
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
        holder_ = -1;
    }
}

TEST_F(PortFile, SecondPublisherIsRefusedWhileTheFirstHoldsTheFile)
{
    publishInChild(5000);
    EXPECT_EQ(bonjour_register(nullptr, path_.c_str(), LPD_SERVICE_TYPE, htons(6000)), -1);
    EXPECT_EQ(readFile(path_), "5000\n");
}

}  // namespace
