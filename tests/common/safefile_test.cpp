// Opening lock, port and log files in a directory other users can write
// to: every kind of planted name is refused and left as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "safefile.h"

namespace {

// A uid that only has to differ from the test's own. The chown calls to it need the test to run as
// root.
constexpr uid_t kOtherUid = 4242;

// Returns "<missing>" when the file cannot be opened, so a comparison also notices a target that
// appeared or vanished.
std::string readAll(const std::string& path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// The chmod after writing is needed because open's mode is reduced by the umask. An ASSERT here
// ends only this helper, not the calling test.
void put(const std::string& path, const std::string& text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

class SafeFileTest : public testing::Test {
protected:
    // Sticky and world-writable, like /tmp. name_ is the path every safeOpen call uses, and
    // target_ is what planted links point at.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qdxr-safefile.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // A shared directory, like /tmp and /var/tmp.
        ASSERT_EQ(0, chmod(dir_.c_str(), 01777));
        name_ = dir_ + "/com.quillmont.dxr.test.lock";
        target_ = dir_ + "/victim";
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string dir_, name_, target_;
};

// Every case plants something at name_, then tries safeOpen with three access modes, each allowed
// to create. Each attempt must fail with the case's errno, and safeOpenForeign must classify that
// errno. Afterwards the name's mode and size and the target's text must be unchanged.
TEST_F(SafeFileTest, PlantedNamesAreRefusedAndLeftAlone)
{
    struct Case {
        const char* what;
        void (*plant)(const std::string& name, const std::string& target);
        int expect;  // errno of the refusal
    } cases[] = {
        {"link to a file", [](const std::string& n, const std::string& t) {
             put(t, "keep me\n", 0600);
             ASSERT_EQ(0, symlink(t.c_str(), n.c_str()));
         }, ELOOP},
        {"dangling link", [](const std::string& n, const std::string& t) {
             ASSERT_EQ(0, symlink(t.c_str(), n.c_str()));
         }, ELOOP},
        {"another user's file", [](const std::string& n, const std::string& t) {
             put(n, "keep me\n", 0666);
             ASSERT_EQ(0, chown(n.c_str(), kOtherUid, kOtherUid));
             (void)t;
         }, EPERM},
        {"second name of a file", [](const std::string& n, const std::string& t) {
             put(t, "keep me\n", 0600);
             ASSERT_EQ(0, link(t.c_str(), n.c_str()));
         }, EPERM},
        {"FIFO", [](const std::string& n, const std::string& t) {
             ASSERT_EQ(0, mkfifo(n.c_str(), 0666));
             (void)t;
         }, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leftovers of the previous case are removed; errors are ignored because either name may
        // be absent.
        unlink(name_.c_str());
        unlink(target_.c_str());
        c.plant(name_, target_);
        struct stat before = {};
        lstat(name_.c_str(), &before);
        std::string targetText = readAll(target_);
        for (int flags : {O_RDWR, O_WRONLY | O_APPEND, O_RDONLY}) {
            Fd f = safeOpen(name_.c_str(), flags, SafeCreate::Yes, 0644);
            // errno is saved at once, before the checks make other calls.
            const int err = errno;
            EXPECT_FALSE(f.ok());
            EXPECT_EQ(c.expect, err) << safeOpenWhy(err);
            EXPECT_TRUE(safeOpenForeign(err));
        }
        struct stat after = {};
        lstat(name_.c_str(), &after);
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_size, after.st_size);
        EXPECT_EQ(targetText, readAll(target_));
    }
}

// Three stages. A missing file with SafeCreate::No gives ENOENT and nothing is created. Created
// under umask 077, the file still gets exactly 0644 and reports created, with FD_CLOEXEC set and
// O_NONBLOCK clear. An existing 0600 file opened with 0666 keeps 0600 and its bytes, and created
// is false.
TEST_F(SafeFileTest, OwnFilesAreOpenedAsTheyAre)
{
    // Missing, not to be created.
    bool created = true;
    Fd f = safeOpen(name_.c_str(), O_RDWR, SafeCreate::No, 0644, &created);
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(ENOENT, errno);
    EXPECT_NE(0, access(name_.c_str(), F_OK));

    // Created with exactly the mode asked for, whatever the umask.
    mode_t old = umask(077);
    f = safeOpen(name_.c_str(), O_RDWR, SafeCreate::Yes, 0644, &created);
    umask(old);
    ASSERT_TRUE(f.ok()) << safeOpenWhy(errno);
    EXPECT_TRUE(created);
    int flags = fcntl(f.get(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_EQ(0, fcntl(f.get(), F_GETFL) & O_NONBLOCK);
    f.reset();
    struct stat st;
    ASSERT_EQ(0, stat(name_.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);

    // An existing file keeps its mode and its bytes.
    put(name_, "123456789\n", 0600);
    f = safeOpen(name_.c_str(), O_RDWR, SafeCreate::Yes, 0666, &created);
    ASSERT_TRUE(f.ok()) << safeOpenWhy(errno);
    EXPECT_FALSE(created);
    f.reset();
    ASSERT_EQ(0, stat(name_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("123456789\n", readAll(name_));
}

// The child drops to kOtherUid, setting the group ids first, since after giving up a root uid it
// could no longer change them. Exit codes 10, 11 and 12 tell which step failed. 0 means the
// root-owned file opened, and a file owned by a third uid was refused with EPERM.
TEST_F(SafeFileTest, RootsFilesServeOtherUsers)
{
    // Made by root (the test's own user here), opened by a plain user.
    put(name_, "4711\n", 0644);
    std::string other = dir_ + "/others";
    put(other, "1\n", 0644);
    ASSERT_EQ(0, chown(other.c_str(), kOtherUid + 1, kOtherUid + 1));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            _exit(10);
        Fd f = safeOpen(name_.c_str(), O_RDONLY, SafeCreate::No, 0644);
        if (!f.ok())
            _exit(11);
        Fd g = safeOpen(other.c_str(), O_RDONLY, SafeCreate::No, 0644);
        _exit(!g.ok() && errno == EPERM ? 0 : 12);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
}

}  // namespace
