// A firewall on this PC that keeps the scanners' notices and data (port
// 3892, UDP and TCP) out; and the bounded running of its tools.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "doctor_internal.h"
#include "settings.h"

extern char** environ;

namespace doctor {

namespace {

// Per-tool limit, cut further by commandMs near the deadline.
constexpr int kCommandMs = 3000;
// Output past 64 KiB is still read, so the tool never blocks on a full pipe, but it is dropped.
constexpr size_t kOutputMax = 64 * 1024;

const char kUfw[] = "/usr/sbin/ufw";
const char kUfwConf[] = "/etc/ufw/ufw.conf";
const char kUfwRules[] = "/etc/ufw/user.rules";
const char kFirewallCmd[] = "/usr/bin/firewall-cmd";

// The package's opening when it is installed, else the port itself.
std::string ufwOpen()
{
    // The profile name is a string literal joined to the command at compile time.
    return access(QDXR_UFW_PROFILE_FILE, F_OK) == 0 ? "open it: sudo ufw allow " QDXR_UFW_PROFILE
                                                    : "open it: sudo ufw allow 3892";
}

std::string firewalldOpen()
{
    if (access(QDXR_FIREWALLD_SERVICE_FILE, F_OK) == 0)
        return "open it: sudo firewall-cmd --permanent --add-service=" QDXR_FIREWALLD_SERVICE
               " && sudo firewall-cmd --reload";
    return "open it: sudo firewall-cmd --permanent --add-port=3892/udp --add-port=3892/tcp && sudo firewall-cmd "
           "--reload";
}

// A tool's time: 3 s, and never past the doctor's deadline.
int commandMs(const Context& c)
{
    // The same 500 ms reserve as the probe. For example, 1200 ms to the deadline gives 700; a
    // reserve already used up gives 0, and runCommand then gives up at once and reports the tool
    // as not run.
    int64_t left = c.deadlineMs - nowMs() - 500;
    return static_cast<int>(left < kCommandMs ? (left > 0 ? left : 0) : kCommandMs);
}

// Any load result other than Ok counts as unreadable.
bool fileText(const char* path, std::string& text) { return LoadSettingsText(path, text) == LoadResult::Ok; }

// firewall-cmd --state ends with 252 when firewalld is not running.
constexpr int kFirewalldNotRunning = 252;

Line ufwLine(FirewallVerdict v, const char* how)
{
    if (v == FirewallVerdict::Open)
        return okLine(std::string("firewall ufw is active and allows port 3892 (") + how + ")");
    if (v == FirewallVerdict::Inactive)
        return okLine(std::string("firewall ufw is not active (") + how + ")");
    // Any verdict other than Open or Inactive falls through to a failure.
    return failLine("firewall ufw", "active, and it does not allow port 3892 (UDP and TCP) used by the scanners",
                    ufwOpen());
}

void checkUfw(const Context& c, std::vector<Line>& out)
{
    // r.ran is false when the spawn failed, the tool timed out, or it did not exit normally.
    CommandResult r = runCommand({kUfw, "status"}, commandMs(c));
    FirewallVerdict v = r.ran ? ufwStatusVerdict(r.out) : FirewallVerdict::Unknown;
    if (v != FirewallVerdict::Unknown) {
        out.push_back(ufwLine(v, "ufw status"));
        return;
    }
    // "ufw status" wants root; the saved state says what this user may read
    // of it.
    std::string conf;
    // An unreadable ufw.conf gives Unknown, which leads to an unchecked line rather than a
    // failure.
    Answer enabled = fileText(kUfwConf, conf) ? ufwConfEnabled(conf) : Answer::Unknown;
    if (enabled == Answer::No) {
        out.push_back(ufwLine(FirewallVerdict::Inactive, kUfwConf));
        return;
    }
    if (enabled == Answer::Unknown) {
        out.push_back(uncheckedLine("firewall ufw",
                                    std::string("installed, but user ") + c.user + " cannot tell from " + kUfwConf +
                                        " whether it is active, so port 3892 was not checked",
                                    "see it: sudo ufw status; if port 3892 is not allowed, " + ufwOpen()));
        return;
    }
    std::string rules;
    if (!fileText(kUfwRules, rules)) {
        out.push_back(uncheckedLine("firewall ufw",
                                    std::string("active; its rules (") + kUfwRules +
                                        ") can be read by root only, so port 3892 was not checked",
                                    "see them: sudo ufw status; if port 3892 is not allowed, " + ufwOpen()));
        return;
    }
    out.push_back(ufwLine(ufwRulesVerdict(rules), kUfwRules));
}

void checkFirewalld(const Context& c, std::vector<Line>& out)
{
    // On a tool that did not run, the status is -1 and the answer Unknown.
    auto ask = [&c](const std::string& arg, int* status = nullptr) {
        CommandResult r = runCommand({kFirewallCmd, arg}, commandMs(c));
        if (status)
            *status = r.ran ? r.status : -1;
        return r.ran ? firewallCmdAnswer(r.out) : Answer::Unknown;
    };
    int stateStatus = -1;
    Answer running = ask("--state", &stateStatus);
    // Exit status 252 counts as not running even when the output could not be read as an answer.
    if (running == Answer::Unknown && stateStatus == kFirewalldNotRunning)
        running = Answer::No;
    if (running == Answer::No) {
        out.push_back(okLine("firewall firewalld is not running"));
        return;
    }
    const std::string seeIt = "see it: sudo firewall-cmd --list-all; if port 3892 is not allowed, " + firewalldOpen();
    if (running == Answer::Unknown) {
        out.push_back(uncheckedLine("firewall firewalld", "installed, but firewall-cmd --state gave no answer",
                                    seeIt));
        return;
    }
    Answer service = ask("--query-service=" QDXR_FIREWALLD_SERVICE);
    if (service == Answer::Yes) {
        out.push_back(okLine("firewall firewalld allows port 3892 (service " QDXR_FIREWALLD_SERVICE ")"));
        return;
    }
    Answer udp = ask("--query-port=3892/udp");
    Answer tcp = ask("--query-port=3892/tcp");
    // Allowed only when both ports say Yes. It is a failure only when the service is a definite No
    // and at least one port is a definite No; every other mix is unchecked.
    if (udp == Answer::Yes && tcp == Answer::Yes)
        out.push_back(okLine("firewall firewalld allows port 3892"));
    else if (service == Answer::No && (udp == Answer::No || tcp == Answer::No))
        out.push_back(failLine("firewall firewalld",
                               "running, and its zone does not allow port 3892 (UDP and TCP) used by the scanners",
                               firewalldOpen()));
    else
        out.push_back(uncheckedLine("firewall firewalld",
                                    "running, but firewall-cmd did not say whether its zone allows port 3892 to "
                                    "user " + c.user,
                                    seeIt));
}

}  // namespace

// argv[0] is run by its absolute path, since posix_spawn does no PATH search. stdout goes into the
// pipe, and stdin and stderr to /dev/null. ran is set only if the tool closed stdout within the
// time and exited normally.
CommandResult runCommand(const std::vector<std::string>& argv, int timeoutMs)
{
    CommandResult res;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return res;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The dup2 copy has no close-on-exec flag, so the child keeps stdout while both original pipe
    // ends close at exec.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int err = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must close, or the read end would never see end of file.
    close(p[1]);
    if (err != 0) {
        close(p[0]);
        return res;
    }
    int64_t end = nowMs() + timeoutMs;
    bool eof = false;
    char buf[4096];
    while (!eof) {
        int64_t left = end - nowMs();
        if (left <= 0)
            break;
        struct pollfd pf = {p[0], POLLIN, 0};
        // A timeout of 0 makes poll return 0 at once, which ends the loop as a timeout.
        int r = poll(&pf, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Read errors other than EINTR are taken as end of file.
        if (n <= 0)
            eof = true;
        else if (res.out.size() < kOutputMax)
            res.out.append(buf, static_cast<size_t>(n) < kOutputMax - res.out.size() ? static_cast<size_t>(n)
                                                                                     : kOutputMax - res.out.size());
    }
    close(p[0]);
    // Without end of file, the time ran out or poll failed; the kill lets waitpid return.
    if (!eof)
        kill(pid, SIGKILL);
    int st;
    // The child is always reaped, with the wait retried on EINTR.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (eof && WIFEXITED(st)) {
        res.ran = true;
        res.status = WEXITSTATUS(st);
    }
    return res;
}

void checkFirewall(const Context& c, std::vector<Line>& out)
{
    // Both firewalls are checked on their own when both are installed, and each adds its own line.
    bool ufw = access(kUfw, X_OK) == 0;
    bool firewalld = access(kFirewallCmd, X_OK) == 0;
    if (!ufw && !firewalld) {
        out.push_back(okLine("firewall: neither ufw nor firewalld is installed"));
        return;
    }
    if (ufw)
        checkUfw(c, out);
    if (firewalld)
        checkFirewalld(c, out);
}

}  // namespace doctor
