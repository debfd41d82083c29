// The local doors of the daemons, tried by another local user ("mallory")
// against a victim that runs the suite as root or as a plain user
// ("alice"): links planted at every lock, port, socket and log path, a
// stop request from a stranger, a message queue made beforehand.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon_fixture.h"
#include "exitcodes.h"
#include "readable.h"
#include "run.h"
#include "states.h"
#include "stopreq.h"

namespace {

const std::string kMarkers = "/usr/local/share/quillmont/scanner/bin/";
const std::string kPushdLock = "/var/tmp/com.quillmont.dxr.pushserver.lock";
const std::string kLpdPort = "/var/tmp/com.quillmont.dxr.lpd.lock";
const std::string kLpdPlugPort = "/var/tmp/com.quillmont.dxr.lpdusbhotplug.lock";
const std::string kPushdLog = "/tmp/QuillmontDXRpushd.log";
const std::string kLpdLog = "/tmp/QuillmontDXRlpd.log";

std::string lpdPath() { return buildDir() + "/lpd/QuillmontDXRlpd"; }

uid_t uidOf(const std::string& user)
{
    struct passwd* pw = getpwnam(user.c_str());
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// The command line that runs argv as `user` ("root": as it is). The user
// runs a copy of the program that the user can read: the build tree may lie
// where only root may enter.
std::vector<std::string> as(const std::string& user, std::vector<std::string> argv)
{
    if (user == "root")
        return argv;
    std::string copy = readableCopy(argv[0]);
    if (copy.empty())
        ADD_FAILURE() << "no copy of " << argv[0] << " for " << user;
    argv[0] = copy;
    useReadableSanitizerOptions();
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The file a link points at, owned by the victim.
struct Target {
    std::string path;
    bool dangling;
    std::string before;
    mode_t mode = 0;

    void make(const std::string& victim)
    {
        path = dangling ? "/tmp/qdxr-victim/not-there" : "/tmp/qdxr-victim/precious";
        sh("rm -rf /tmp/qdxr-victim && mkdir -p /tmp/qdxr-victim && chown " + victim + " /tmp/qdxr-victim");
        if (!dangling) {
            sh("printf 'keep me\\n' >" + path + " && chmod 600 " + path + " && chown " + victim + " " + path);
            before = readFile(path);
            struct stat st;
            stat(path.c_str(), &st);
            mode = st.st_mode;
        }
    }
    void expectUnchanged() const
    {
        if (dangling) {
            EXPECT_FALSE(exists(path)) << "the link's target was created";
            return;
        }
        EXPECT_EQ(before, readFile(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(mode, st.st_mode);
    }
};

class Doors : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* u : {"qdxralice", "qdxrmallory"})
            sh(std::string("id ") + u + " >/dev/null 2>&1 || useradd -M -d /tmp/" + u + " " + u);
    }
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    static void clean()
    {
        sh("rm -rf /var/tmp/com.quillmont.dxr.* /tmp/QuillmontDXR*.log /tmp/qdxr-victim " + kMarkers + "*");
    }
    static void mallory(const std::string& cmd) { ASSERT_EQ(0, sh("setpriv --reuid=qdxrmallory --regid=qdxrmallory --init-groups sh -c '" + cmd + "'")); }
};

// What a program does with a link at one of its paths. Root may remove
// another user's name in the sticky /var/tmp; a plain user may not.
enum class Outcome { RefusesToStart, RunsWithoutIt, RefusesUnlessRoot };

TEST_F(Doors, LinksPlantedAtEveryPathAreNotFollowed)
{
    struct Case {
        const char* what;
        std::string link;
        std::string program;   // "pushd" or "lpd"
        std::string marker;    // diagnostic-log marker ending: ".err" or ".log"
        Outcome outcome;
        std::string message;   // on standard error
    } cases[] = {
        {"daemon's lock file", kPushdLock, "pushd", ".err", Outcome::RefusesToStart,
         "lock file " + kPushdLock + " not used: it is a symbolic link"},
        {"daemon's log file", kPushdLog, "pushd", ".log", Outcome::RunsWithoutIt,
         "log file " + kPushdLog + " not used: it is a symbolic link"},
        {"daemon's stop socket", KILL_SOCKET_PATH, "pushd", ".err", Outcome::RefusesUnlessRoot,
         std::string("stop socket ") + KILL_SOCKET_PATH + " not used: it is a symbolic link"},
        {"listener's port file", kLpdPort, "lpd", ".err", Outcome::RefusesToStart,
         "port file " + kLpdPort + " not used: it is a symbolic link"},
        {"listener's hot-plug port file", kLpdPlugPort, "lpd", ".err", Outcome::RefusesToStart,
         "port file " + kLpdPlugPort + " not used: it is a symbolic link"},
        {"listener's log file", kLpdLog, "lpd", ".log", Outcome::RunsWithoutIt,
         "log file " + kLpdLog + " not used: it is a symbolic link"},
    };
    for (const Case& c : cases) {
        for (const char* victim : {"root", "qdxralice"}) {
            for (bool dangling : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + ", victim " + victim + (dangling ? ", dangling link" : ""));
                clean();
                Target t{"", dangling, "", 0};
                t.make(victim);
                mallory("ln -s " + t.path + " " + c.link);
                std::string prog = c.program == "pushd" ? pushdPath() : lpdPath();
                std::string base = c.program == "pushd" ? "QuillmontDXRpushd" : "QuillmontDXRlpd";
                writeFile(kMarkers + base + c.marker, "", 0644);

                DaemonProcess d;
                ASSERT_TRUE(d.start(as(victim, {prog})));
                Outcome outcome = c.outcome;
                if (outcome == Outcome::RefusesUnlessRoot)
                    outcome = std::string(victim) == "root" ? Outcome::RunsWithoutIt : Outcome::RefusesToStart;
                if (outcome == Outcome::RefusesToStart) {
                    EXPECT_EQ(QDXR_EXIT_BLOCKED, d.waitExit(10000)) << d.log();
                    // A refused start leaves none of its own files behind.
                    for (const std::string& f : {kPushdLock, kLpdPort, kLpdPlugPort}) {
                        if (f != c.link) {
                            EXPECT_FALSE(exists(f)) << f;
                        }
                    }
                } else if (c.program == "pushd") {
                    // Up: its stop socket listens.
                    EXPECT_TRUE(waitUntil([&] { return unixListener(KILL_SOCKET_PATH, d.pid()) != 0; })) << d.log();
                    EXPECT_TRUE(d.running()) << d.log();
                } else {
                    // Up: both its ports published.
                    EXPECT_TRUE(waitUntil([&] { return lockedBy(kLpdPort, d.pid()) && lockedBy(kLpdPlugPort, d.pid()); }))
                        << d.log();
                    EXPECT_TRUE(d.running()) << d.log();
                }
                if (!c.message.empty() && outcome == Outcome::RefusesToStart) {
                    EXPECT_NE(std::string::npos, d.log().find(c.message)) << d.log();
                }
                if (d.running()) {
                    kill(d.pid(), SIGKILL);
                    d.waitExit(10000);
                }
                t.expectUnchanged();
            }
        }
    }
}

TEST_F(Doors, AnotherUsersFilesAreNotUsed)
{
    // Mallory's own lock file, made beforehand and left open to all.
    mallory("printf 4711 >" + kPushdLock + " && chmod 666 " + kPushdLock);
    RunResult r = runProgram(as("qdxralice", {pushdPath()}));
    EXPECT_EQ(QDXR_EXIT_BLOCKED, r.status);
    EXPECT_NE(std::string::npos, r.err.find("not used: it belongs to another user")) << r.err;
    EXPECT_EQ("4711", readFile(kPushdLock));

    // Mallory's own listener: alice's daemon does not attach to it.
    clean();
    writeFile(kMarkers + "QuillmontDXRpushd.err", "", 0644);
    DaemonProcess lpd;
    ASSERT_TRUE(lpd.start(as("qdxrmallory", {lpdPath()})));
    ASSERT_TRUE(waitUntil([&] { return lockedBy(kLpdPort, lpd.pid()) && lockedBy(kLpdPlugPort, lpd.pid()); }))
        << lpd.log();
    std::vector<int> ports = {std::stoi(readFile(kLpdPort)), std::stoi(readFile(kLpdPlugPort))};
    // From here on, every open of the port file is alice's daemon looking.
    OpenWatch looks(kLpdPort);
    ASSERT_TRUE(looks.ok());
    DaemonProcess d;
    ASSERT_TRUE(d.start(as("qdxralice", {pushdPath()}), {"QDXR_PUSHD_TIME_SCALE=50"}));
    // It looks for the listener again and again, and never attaches.
    EXPECT_TRUE(waitUntil([&] { return looks.opens() >= 3; })) << d.log();
    for (int port : ports) {
        EXPECT_FALSE(connectedTo(static_cast<uint16_t>(port), d.pid())) << port << "\n" << d.log();
    }
    EXPECT_TRUE(d.running()) << d.log();
    EXPECT_EQ(0, runProgram(as("qdxralice", {killPath()})).status);
    EXPECT_EQ(0, d.waitExit(10000));
}

TEST_F(Doors, StopRequestsFromAnotherUserAreRefused)
{
    writeFile(kMarkers + "QuillmontDXRpushd.err", "", 0644);
    DaemonProcess d;
    ASSERT_TRUE(d.start(as("qdxralice", {pushdPath()})));
    unsigned long listener = 0;
    ASSERT_TRUE(waitUntil([&] { return (listener = unixListener(KILL_SOCKET_PATH, d.pid())) != 0; })) << d.log();

    // The stop tool tells the stranger so.
    RunResult r = runProgram(as("qdxrmallory", {killPath()}));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("stop request refused: the daemon runs as another user\n", r.err);
    EXPECT_TRUE(exists(KILL_SOCKET_PATH));

    // The request itself, sent without the tool: refused by the daemon,
    // which keeps listening without a pause.
    std::string req(KILL_MESSAGE, KILL_MESSAGE_LEN);
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        uid_t m = uidOf("qdxrmallory");
        if (setresgid(m, m, m) != 0 || setresuid(m, m, m) != 0)
            _exit(10);
        _exit(sendToStopSocket(req) == 0 ? 0 : 11);
    }
    int st = 0;
    ASSERT_EQ(p, waitpid(p, &st, 0));
    EXPECT_EQ(0, WEXITSTATUS(st));
    // Served (its connection closed by the daemon) and refused: the same
    // socket still listens.
    EXPECT_TRUE(waitUntil([&] { return unixSocketsAt(KILL_SOCKET_PATH, d.pid()) == 1; })) << d.log();
    EXPECT_EQ(listener, unixListener(KILL_SOCKET_PATH, d.pid()));
    EXPECT_TRUE(d.running());

    // Root may stop anyone's daemon, at once.
    EXPECT_EQ(0, runProgram({killPath()}).status);
    EXPECT_EQ(0, d.waitExit(10000)) << d.log();
}

struct Queue {
    int id;
    key_t key;
    uid_t uid;
    unsigned long qnum;
};

std::vector<Queue> queues()
{
    std::vector<Queue> out;
    std::string text = readFile("/proc/sysvipc/msg");
    size_t pos = text.find('\n');
    while (pos != std::string::npos && pos + 1 < text.size()) {
        size_t end = text.find('\n', pos + 1);
        std::string line = text.substr(pos + 1, end - pos - 1);
        Queue q{};
        long key = 0;
        unsigned perms = 0, cbytes = 0, lspid = 0, lrpid = 0;
        if (sscanf(line.c_str(), "%ld %d %o %u %lu %u %u %u", &key, &q.id, &perms, &cbytes, &q.qnum, &lspid, &lrpid,
                   &q.uid) == 8) {
            q.key = static_cast<key_t>(key);
            out.push_back(q);
        }
        pos = end;
    }
    return out;
}

TEST_F(Doors, PreMadeMessageQueueIsNotAdoptedAndNoneIsLeft)
{
    // Daemons killed by earlier tests could not remove theirs.
    for (const Queue& q : queues())
        msgctl(q.id, IPC_RMID, nullptr);
    // Mallory's queue under the key the daemon once derived from its
    // working directory, open to all.
    uid_t m = uidOf("qdxrmallory");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        if (setresgid(m, m, m) != 0 || setresuid(m, m, m) != 0)
            _exit(10);
        int q = msgget(ftok(".", 'm'), IPC_CREAT | 0666);
        (void)!write(fds[1], &q, sizeof q);
        _exit(q >= 0 ? 0 : 11);
    }
    close(fds[1]);
    int mq = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof mq), read(fds[0], &mq, sizeof mq));
    close(fds[0]);
    waitpid(p, nullptr, 0);
    ASSERT_GE(mq, 0);

    writeFile(kMarkers + "QuillmontDXRpushd.err", "", 0644);
    DaemonProcess d;
    ASSERT_TRUE(d.start(as("qdxralice", {pushdPath()})));
    ASSERT_TRUE(waitUntil([&] { return unixListener(KILL_SOCKET_PATH, d.pid()) != 0; })) << d.log();
    uid_t alice = uidOf("qdxralice");
    auto daemonsQueue = [&] {
        for (const Queue& q : queues())
            if (q.uid == alice && q.key == IPC_PRIVATE)
                return true;
        return false;
    };
    for (int i = 0; i < 250 && !daemonsQueue(); ++i)
        usleep(20000);
    EXPECT_TRUE(daemonsQueue());

    // What would make the daemon start threads, were it reading this queue.
    struct {
        long mtype;
        int num, idn;
    } msg = {1, 20, 0};
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(0, msgsnd(mq, &msg, 8, IPC_NOWAIT));

    EXPECT_EQ(0, runProgram(as("qdxralice", {killPath()})).status);
    EXPECT_EQ(0, d.waitExit(10000)) << d.log();
    std::vector<Queue> left = queues();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(mq, left[0].id);
    EXPECT_EQ(100u, left[0].qnum) << "the daemon read the other user's queue";
    msgctl(mq, IPC_RMID, nullptr);
}

}  // namespace
