// The two daemons: running for this user, attached to each other, and the
// files in /var/tmp that could keep them from starting.
#include <cstdio>
#include <string>

#include "doctor_internal.h"
#include "portfile.h"
#include "pushd.h"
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

std::string leftBy(const char* path, const SharedFile& f)
{
    return std::string(path) + " was left by user " + userName(f.owner) + " and nobody holds it";
}

std::string clearIt(const char* path)
{
    return std::string("only the administrator can remove it: sudo rm ") + path +
           " (a restart of the computer clears it too)";
}

// A file of another user that nobody holds: it keeps `what` from starting.
void blockingFile(const Context& c, const char* what, const char* path, std::vector<Line>& out)
{
    SharedFile f = sharedFileState(path);
    if (f.exists && f.owner != c.uid && f.holder == 0)
        out.push_back(failLine(what, leftBy(path, f) + ", which blocks its start", clearIt(path)));
}

}  // namespace

void checkListener(const Context& c, std::vector<Line>& out)
{
    SharedFile f = sharedFileState(LPD_PORT_FILE);
    if (f.holder != 0 && f.holderUid == c.uid) {
        uint16_t port = readPortFile(LPD_PORT_FILE);
        out.push_back(okLine(std::string(kListener) + " running (pid " + pidText(f.holder) + ", loopback port " +
                             std::to_string(port) + ")"));
    } else if (f.holder != 0) {
        out.push_back(failLine(kListener,
                               "user " + userName(f.holderUid) + "'s listener (pid " + pidText(f.holder) +
                                   ") holds " LPD_PORT_FILE "; one listener serves the whole computer",
                               "user " + userName(f.holderUid) +
                                   " must log out or stop it (systemctl --user stop quillmont-dxr-lpd.service)"));
    } else if (f.exists && f.owner != c.uid) {
        out.push_back(failLine(kListener, leftBy(LPD_PORT_FILE, f) + ", which blocks its start", clearIt(LPD_PORT_FILE)));
    } else {
        out.push_back(failLine(kListener, "not running", kStartListener));
    }
    blockingFile(c, kListener, LPD_HOTPLUG_PORT_FILE, out);
}

void checkDaemon(const Context& c, std::vector<Line>& out)
{
    SharedFile f = sharedFileState(PUSHD_LOCK_PATH);
    if (f.holder != 0 && f.holderUid == c.uid) {
        std::string what = std::string(kDaemon) + " (pid " + pidText(f.holder) + ")";
        SharedFile l = sharedFileState(LPD_PORT_FILE);
        uint16_t port = l.holder != 0 && l.holderUid == c.uid ? readPortFile(LPD_PORT_FILE) : 0;
        if (port == 0)
            out.push_back(failLine(what, "runs, but cannot attach to the listener, which is not running",
                                   "start the listener (line above)"));
        else if (connectedToLoopbackPort(f.holder, port))
            out.push_back(okLine(what + " running, attached to the listener"));
        else
            out.push_back(failLine(what, "runs, but is not attached to the listener's port " + std::to_string(port),
                                   "it tries again twice a second; if this stays, restart it: systemctl --user restart "
                                   "quillmont-dxr-pushd.service"));
    } else if (f.holder != 0) {
        out.push_back(failLine(kDaemon,
                               "user " + userName(f.holderUid) + "'s daemon (pid " + pidText(f.holder) +
                                   ") holds " PUSHD_LOCK_PATH "; one daemon serves the whole computer",
                               "user " + userName(f.holderUid) + " must log out or stop it (QuillmontDXRkill)"));
    } else if (f.exists && f.owner != c.uid) {
        out.push_back(failLine(kDaemon, leftBy(PUSHD_LOCK_PATH, f) + ", which blocks its start", clearIt(PUSHD_LOCK_PATH)));
    } else {
        out.push_back(failLine(kDaemon, "not running", kStartDaemon));
    }
    // The stop socket: another user's socket file that nobody listens on
    // cannot be replaced by this user's daemon.
    SharedFile s = sharedFileState(KILL_SOCKET_PATH);
    if (s.exists && s.owner != c.uid && !unixSocketListening(KILL_SOCKET_PATH))
        out.push_back(failLine(kDaemon, leftBy(KILL_SOCKET_PATH, s) + ", which blocks its stop socket",
                               clearIt(KILL_SOCKET_PATH)));
}

}  // namespace doctor
