// Inside the doctor: the checks, the process and socket tables they read,
// and the bounded external commands. Shared by the doctor's files and its
// tests only.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "hostname.h"
#include "leftover.h"

class CancelToken;

namespace doctor {

// One printed line: "ok", "FAIL", or "?" for what this user cannot see.
enum class LineKind { Ok, Fail, Unchecked };
struct Line {
    LineKind kind;
    std::string text;
};

Line okLine(const std::string& what);
// "FAIL <what>: <why>; <todo>"
Line failLine(const std::string& what, const std::string& why, const std::string& todo);
// "? <what>: <why>; <todo>": not checked, with the command that shows it.
Line uncheckedLine(const std::string& what, const std::string& why, const std::string& todo);

// What every check may read; filled before the checks start.
struct Context {
    uid_t uid = 0;
    std::string user;  // name in the password database, or "uid N"
    std::string home;  // from the password database
    bool haveSettings = false;
    std::string settingsPath;
    std::string settingsText;
    // Read as the daemon reads them.
    int listUp = 1;
    char pcName[QDXR_HOSTNAME_SIZE] = {};
    // Descriptor on which the backend probe child reports, or -1.
    int backendProbeFd = -1;
    pid_t backendProbePid = -1;
    // Monotonic milliseconds by which every check must have reported.
    int64_t deadlineMs = 0;
    // Raised at the deadline: every wait of a check watches it.
    const CancelToken* stop = nullptr;
};

int64_t nowMs();

// ---------------------------------------------------------------- checks

void checkListener(const Context& c, std::vector<Line>& out);
void checkDaemon(const Context& c, std::vector<Line>& out);
void checkBackend(const Context& c, std::vector<Line>& out);
void checkModelFile(const Context& c, std::vector<Line>& out);
void checkScanFolder(const Context& c, std::vector<Line>& out);
void checkOcr(const Context& c, std::vector<Line>& out);
void checkScanApp(const Context& c, std::vector<Line>& out);
void checkUsb(const Context& c, std::vector<Line>& out);
void checkNetwork(const Context& c, std::vector<Line>& out);
void checkFirewall(const Context& c, std::vector<Line>& out);

// Starts the backend probe: a child that loads `path` and writes "ok" or
// the loader's error to the returned descriptor. Called before any thread
// exists, so that the child may use the dynamic loader. -1 on failure.
int startBackendProbe(const char* path, pid_t* child);

// ---------------------------------------------------- process and TCP tables

// One line of /proc/net/tcp.
struct TcpEntry {
    uint32_t localAddr = 0, remoteAddr = 0;  // network order, as the kernel prints them
    uint16_t localPort = 0, remotePort = 0;  // host order
    int state = 0;                           // 1 established, 10 listening
    unsigned long inode = 0;
};
bool parseTcpLine(const char* line, TcpEntry* out);

// True when process `pid` has an established TCP connection to
// 127.0.0.1:port.
bool connectedToLoopbackPort(pid_t pid, uint16_t port);
// The port in a port file ("%d\n"), 0 when there is none.
uint16_t readPortFile(const char* path);

// ---------------------------------------------------------------- firewall

struct CommandResult {
    bool ran = false;  // started and ended within the time
    int status = -1;   // exit status when it ran
    std::string out;   // standard output (at most 64 KiB)
};
// Runs argv[0] (an absolute path) with standard error discarded; killed
// when it has not ended after `timeoutMs`.
CommandResult runCommand(const std::vector<std::string>& argv, int timeoutMs);

// The package's openings: a ufw application profile and a firewalld service.
#define QDXR_UFW_PROFILE "QuillmontDXR"
#define QDXR_UFW_PROFILE_FILE "/etc/ufw/applications.d/quillmont-dxr"
#define QDXR_FIREWALLD_SERVICE "quillmont-dxr"
#define QDXR_FIREWALLD_SERVICE_FILE "/usr/lib/firewalld/services/quillmont-dxr.xml"

enum class FirewallVerdict { Inactive, Open, Closed, Unknown };
// Reads "ufw status" output: Inactive, Open (3892 allowed for both
// protocols, or the package's profile allowed), Closed, or Unknown when it
// is no status at all.
FirewallVerdict ufwStatusVerdict(const std::string& out);
// The same from the saved rules in /etc/ufw/user.rules (ufw enabled).
FirewallVerdict ufwRulesVerdict(const std::string& rules);

enum class Answer { Yes, No, Unknown };
// ENABLED in ufw.conf (KEY=value, the value bare or quoted, the last one
// counts): Yes, No, or Unknown when there is none or it is neither.
Answer ufwConfEnabled(const std::string& text);
// What firewall-cmd prints on standard output for --state ("running", "not
// running") and a --query-... ("yes", "no"); Unknown for anything else,
// such as nothing when it was refused.
Answer firewallCmdAnswer(const std::string& out);

// Test-only: the directory standing in for /sys (the tests have no USB
// bus); unset in real use.
#define QDXR_DOCTOR_SYSFS_ENV "QDXR_TEST_SYSFS_ROOT"

}  // namespace doctor
