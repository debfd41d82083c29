// The machine changes hands: user A's listener and daemon end (stop tool,
// logout signals, a crash), then user B starts both. B must be served, or,
// where A's leftovers cannot be taken over, told which file blocks it; a
// boot's tmpfiles pass clears what a crash left.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon_fixture.h"
#include "exitcodes.h"
#include "readable.h"
#include "run.h"
#include "states.h"

namespace {

const std::string kPushdLock = "/var/tmp/com.quillmont.dxr.pushserver.lock";
const std::string kStopSocket = "/var/tmp/com.quillmont.dxr.killserver.lock";
const std::string kLpdPort = "/var/tmp/com.quillmont.dxr.lpd.lock";
const std::string kLpdPlugPort = "/var/tmp/com.quillmont.dxr.lpdusbhotplug.lock";
// What the users run: a copy they can read wherever the build tree lies.
std::string prog(const std::string& name)
{
    // Picks the build subdirectory by program name: the listener and the stop tool each have their
    // own, and any other name falls back to the daemon's directory; readableCopy then gives the
    // test users a copy they can execute.
    const char* dir = name == "QuillmontDXRlpd" ? "/lpd/" : name == "QuillmontDXRkill" ? "/kill/" : "/pushd/";
    return readableCopy(buildDir() + dir + name);
}

std::vector<std::string> as(const std::string& user, std::vector<std::string> argv)
{
    // Prefixes argv with setpriv so the program runs with the named user's real and effective uid
    // and gid and that user's supplementary groups; the given argv follows unchanged.
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

uid_t ownerOf(const std::string& path)
{
    struct stat st;
    // lstat reads the owner of the path itself, not of a symlink's target; a missing path yields
    // (uid_t)-1, which the waits in expectServing treat as not yet owned.
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

uid_t uidOf(const std::string& user)
{
    struct passwd* pw = getpwnam(user.c_str());
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// Because lstat does not follow links, a dangling symlink still counts as present.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One user's listener and daemon.
struct Pair {
    std::string user;
    DaemonProcess lpd, pushd;

    // The listener starts first; the daemon gets QDXR_PUSHD_TIME_SCALE=50 in its environment, so
    // its clock runs sped up.
    void start()
    {
        ASSERT_TRUE(lpd.start(as(user, {prog("QuillmontDXRlpd")})));
        ASSERT_TRUE(pushd.start(as(user, {prog("QuillmontDXRpushd")}), {"QDXR_PUSHD_TIME_SCALE=50"}));
    }
    // The listener publishes its port, the daemon holds its lock and its
    // stop socket, both as this user, and the daemon is attached.
    void expectServing()
    {
        // The uid is looked up once; each waitUntil then polls until both files of a program are
        // owned by it, the listener's pair before the daemon's pair.
        uid_t uid = uidOf(user);
        ASSERT_TRUE(waitUntil([&] { return ownerOf(kLpdPort) == uid && ownerOf(kLpdPlugPort) == uid; }))
            << lpd.log();
        ASSERT_TRUE(waitUntil([&] { return ownerOf(kPushdLock) == uid && ownerOf(kStopSocket) == uid; }))
            << pushd.log();
        // The listener's port file holds the port as decimal text, which is what the daemon's
        // connection is checked against.
        int port = std::stoi(readFile(kLpdPort));
        EXPECT_TRUE(waitUntil([&] { return connectedTo(static_cast<uint16_t>(port)); })) << pushd.log();
        EXPECT_TRUE(lpd.running()) << lpd.log();
        EXPECT_TRUE(pushd.running()) << pushd.log();
    }
    // SIGKILL gives neither program a chance to remove its files, which is how the crash case
    // leaves all four behind.
    void kill9()
    {
        kill(pushd.pid(), SIGKILL);
        kill(lpd.pid(), SIGKILL);
        pushd.waitExit(10000);
        lpd.waitExit(10000);
    }
};

class Handover : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Each test user is created only when id does not know it; useradd -M makes no home
        // directory.
        for (const char* u : {"qdxralice", "qdxrbob"})
            sh(std::string("id ") + u + " >/dev/null 2>&1 || useradd -M -d /tmp/" + u + " " + u);
        useReadableSanitizerOptions();
        // The daemons' lines on standard error; logging stays off.
        sh("mkdir -p /usr/local/share/quillmont/scanner/bin");
    }
    // Every test and every case starts with none of the state files, so ownership checks see only
    // what the current pair made.
    void SetUp() override { sh("rm -rf /var/tmp/com.quillmont.dxr.*"); }
    void TearDown() override { sh("rm -rf /var/tmp/com.quillmont.dxr.*"); }

    // Runs the packaged tmpfiles rule with --boot --remove, as a boot would, and fails the test on
    // a nonzero exit.
    static void bootCleanup()
    {
        std::string rule = sourceDir() + "/packaging/quillmont-dxr.tmpfiles";
        ASSERT_EQ(0, sh("systemd-tmpfiles --boot --remove " + rule));
    }
};

enum class End { StopTool, Term, Hup, Kill9 };

TEST_F(Handover, TheNextUserOfTheMachineIsServedOrToldWhatBlocks)
{
    struct Case {
        const char* what;
        End end;
        // Only the kill -9 case leaves files, so only it goes on to the blocked path and the boot
        // cleanup.
        bool leftovers;  // A's files stay behind and block B
    } cases[] = {
        {"stop tool (listener: SIGTERM)", End::StopTool, false},
        {"SIGTERM, as at the end of a session", End::Term, false},
        {"SIGHUP, as at logout", End::Hup, false},
        {"kill -9, as in a crash", End::Kill9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears files from the previous case, including the ones the kill -9 case leaves for
        // bootCleanup to check.
        sh("rm -rf /var/tmp/com.quillmont.dxr.*");
        {
            // A lives only in this block, so its process handles are gone before B starts.
            Pair a{"qdxralice", {}, {}};
            a.start();
            a.expectServing();
            switch (c.end) {
            case End::StopTool:
                // The stop tool, run as A, ends only the daemon (exit 0); the listener is then
                // stopped by SIGTERM, and its waitExit result is that signal's number.
                EXPECT_EQ(0, runProgram(as("qdxralice", {prog("QuillmontDXRkill")})).status);
                EXPECT_EQ(0, a.pushd.waitExit(10000)) << a.pushd.log();
                kill(a.lpd.pid(), SIGTERM);
                EXPECT_EQ(SIGTERM, a.lpd.waitExit(10000)) << a.lpd.log();
                break;
            case End::Term:
            case End::Hup: {
                // Both get the same signal: the daemon ends with status 0, while the listener's
                // result is the signal number.
                int sig = c.end == End::Term ? SIGTERM : SIGHUP;
                kill(a.pushd.pid(), sig);
                kill(a.lpd.pid(), sig);
                EXPECT_EQ(0, a.pushd.waitExit(10000)) << a.pushd.log();
                EXPECT_EQ(sig, a.lpd.waitExit(10000)) << a.lpd.log();
                break;
            }
            case End::Kill9:
                a.kill9();
                break;
            }
            // After a clean end all four files must be gone; after kill -9 all four must remain.
            for (const std::string& f : {kPushdLock, kStopSocket, kLpdPort, kLpdPlugPort})
                EXPECT_EQ(c.leftovers, exists(f)) << f;
        }
        // With nothing left behind, B's start alone must succeed; B is then killed and its files
        // are removed before the next case.
        if (!c.leftovers) {
            Pair b{"qdxrbob", {}, {}};
            b.start();
            b.expectServing();
            b.kill9();
            sh("rm -rf /var/tmp/com.quillmont.dxr.*");
            continue;
        }
        // Each program says which file blocks it, whose it is and what
        // clears it, and ends with a status a restart cannot mend.
        {
            // B's listener finds A's unheld port file, so it ends with QDXR_EXIT_BLOCKED and names
            // the file, its owner and the boot as the remedy.
            RunResult lpd = runProgram(as("qdxrbob", {prog("QuillmontDXRlpd")}), {}, 20);
            EXPECT_EQ(QDXR_EXIT_BLOCKED, lpd.status) << lpd.err;
            EXPECT_NE(std::string::npos, lpd.err.find("port file " + kLpdPort + " not used: it belongs to another "
                                                      "user (qdxralice) and nobody holds it; the next boot removes it"))
                << lpd.err;
            RunResult pushd = runProgram(as("qdxrbob", {prog("QuillmontDXRpushd")}), {}, 20);
            EXPECT_EQ(QDXR_EXIT_BLOCKED, pushd.status) << pushd.err;
            EXPECT_NE(std::string::npos, pushd.err.find("lock file " + kPushdLock + " not used: it belongs to "
                                                        "another user (qdxralice)"))
                << pushd.err;
        }
        // After the boot pass has removed all four files, B's pair must take over exactly as in
        // the clean cases.
        bootCleanup();
        for (const std::string& f : {kPushdLock, kStopSocket, kLpdPort, kLpdPlugPort})
            EXPECT_FALSE(exists(f)) << f;
        Pair b{"qdxrbob", {}, {}};
        b.start();
        b.expectServing();
        b.kill9();
    }
}

TEST_F(Handover, AnotherUsersRunningProgramsAreNamed)
{
    Pair a{"qdxralice", {}, {}};
    a.start();
    a.expectServing();
    // A's programs still hold their files here, so B gets QDXR_EXIT_ALREADY_RUNNING rather than
    // the blocked status of the crash case.
    RunResult lpd = runProgram(as("qdxrbob", {prog("QuillmontDXRlpd")}), {}, 20);
    EXPECT_EQ(QDXR_EXIT_ALREADY_RUNNING, lpd.status);
    EXPECT_NE(std::string::npos,
              lpd.err.find("another user's program is running: user qdxralice holds port file " + kLpdPort))
        << lpd.err;
    RunResult pushd = runProgram(as("qdxrbob", {prog("QuillmontDXRpushd")}), {}, 20);
    EXPECT_EQ(QDXR_EXIT_ALREADY_RUNNING, pushd.status);
    EXPECT_NE(std::string::npos,
              pushd.err.find("another user's program is running: user qdxralice holds lock file " + kPushdLock))
        << pushd.err;
    // A's pair is untouched.
    a.expectServing();
    // A is killed with SIGKILL, and TearDown removes the files it leaves behind.
    a.kill9();
}

}  // namespace
