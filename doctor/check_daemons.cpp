// The two daemons: running for this user, attached to each other, and the
// files in /var/tmp that could keep them from starting.
#include <cstdio>
#include <string>

#include "doctor_internal.h"
#include "portfile.h"
#include "pushdlock.h"
#include "stopreq.h"

namespace doctor {

namespace {

const char kListener[] = "listener QuillmontDXRlpd";
const char kDaemon[] = "push-scan daemon QuillmontDXRpushd";
const char kStartListener[] =
    "start it: systemctl --user start quillmont-dxr-lpd.service, or log out and in again";
const char kStartDaemon[] =
    "start it: systemctl --user start quillmont-dxr-pushd.service, or log out and in again";

std::string pidText(pid_t pid) { return std::to_string(static_cast<int>(pid)); }

// Held by one of this user's processes: its pid, else 0.
pid_t mine(const Context& c, const SharedFileInfo& f)
{
    return f.held && f.holder > 0 && f.holderUid == c.uid ? f.holder : 0;
}

// Whose program holds it: the holder's user, else (a holder this doctor
// cannot see) the file's owner, who made it.
std::string holderText(const SharedFileInfo& f)
{
    return "user " + (f.holderUser.empty() ? f.user : f.holderUser) + "'s ";
}

std::string pidNote(const SharedFileInfo& f) { return f.holder > 0 ? " (pid " + pidText(f.holder) + ")" : ""; }

// Another user's file that nobody holds (or that cannot be asked); told
// with the same fix as the programs' own start-up line.
bool leftBehind(const Context& c, const SharedFileInfo& f)
{
    return f.exists && f.uid != c.uid && !f.held;
}

Line leftLine(const char* what, const char* path, const SharedFileInfo& f, const char* blocks)
{
    const char* nobody = f.known ? "nobody holds it" : "it cannot be opened to see whether anyone holds it";
    return failLine(what, std::string(path) + " was left by user " + f.user + " and " + nobody + ", which blocks " +
                              blocks,
                    leftoverFix(path));
}

// A file of another user that nobody holds: it keeps `what` from starting.
void blockingFile(const Context& c, const char* what, const char* path, std::vector<Line>& out)
{
    SharedFileInfo f = inspectSharedFile(path);
    if (leftBehind(c, f))
        out.push_back(leftLine(what, path, f, "its start"));
}

}  // namespace

void checkListener(const Context& c, std::vector<Line>& out)
{
    SharedFileInfo f = inspectSharedFile(LPD_PORT_FILE);
    if (pid_t pid = mine(c, f)) {
        uint16_t port = readPortFile(LPD_PORT_FILE);
        out.push_back(okLine(std::string(kListener) + " running (pid " + pidText(pid) + ", loopback port " +
                             std::to_string(port) + ")"));
    } else if (f.held) {
        out.push_back(failLine(kListener,
                               holderText(f) + "listener" + pidNote(f) +
                                   " holds " LPD_PORT_FILE "; one listener serves the whole computer",
                               "that user must log out or stop it (systemctl --user stop quillmont-dxr-lpd.service)"));
    } else if (leftBehind(c, f)) {
        out.push_back(leftLine(kListener, LPD_PORT_FILE, f, "its start"));
    } else {
        out.push_back(failLine(kListener, "not running", kStartListener));
    }
    blockingFile(c, kListener, LPD_HOTPLUG_PORT_FILE, out);
}

void checkDaemon(const Context& c, std::vector<Line>& out)
{
    SharedFileInfo f = inspectSharedFile(PUSHD_LOCK_PATH);
    if (pid_t pid = mine(c, f)) {
        std::string what = std::string(kDaemon) + " (pid " + pidText(pid) + ")";
        uint16_t port = mine(c, inspectSharedFile(LPD_PORT_FILE)) ? readPortFile(LPD_PORT_FILE) : 0;
        if (port == 0)
            out.push_back(failLine(what, "runs, but cannot attach to the listener, which is not running",
                                   "start the listener (line above)"));
        else if (connectedToLoopbackPort(pid, port))
            out.push_back(okLine(what + " running, attached to the listener"));
        else
            out.push_back(failLine(what, "runs, but is not attached to the listener's port " + std::to_string(port),
                                   "it tries again twice a second; if this stays, restart it: systemctl --user restart "
                                   "quillmont-dxr-pushd.service"));
    } else if (f.held) {
        out.push_back(failLine(kDaemon,
                               holderText(f) + "daemon" + pidNote(f) +
                                   " holds " PUSHD_LOCK_PATH "; one daemon serves the whole computer",
                               "that user must log out or stop it (QuillmontDXRkill)"));
    } else if (leftBehind(c, f)) {
        out.push_back(leftLine(kDaemon, PUSHD_LOCK_PATH, f, "its start"));
    } else {
        out.push_back(failLine(kDaemon, "not running", kStartDaemon));
    }
    // The stop socket: another user's socket file that nobody listens on
    // cannot be replaced by this user's daemon.
    SharedFileInfo s = inspectSharedFile(KILL_SOCKET_PATH);
    if (leftBehind(c, s))
        out.push_back(leftLine(kDaemon, KILL_SOCKET_PATH, s, "its stop socket"));
}

}  // namespace doctor
