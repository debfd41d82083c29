// What a scan job needs: the scan application where the daemon looks for it,
// the scanner's SANE backend, the model file, the scan folder and the OCR
// program.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf.h"
#include "pushdlock.h"
#include "doctor_internal.h"
#include "saneload.h"
#include "settings.h"
#include "fd.h"

namespace doctor {

namespace {

// Cap on the probe report's length: a report longer than 512 bytes is cut to its first 512.
constexpr size_t kProbeReportMax = 512;

// Only the permission bits, including setuid, setgid and sticky, are printed as four octal digits.
// For example, st_mode 0100644 of a regular file gives "0644". The 8-byte buffer holds the four
// digits and the terminator.
std::string modeText(const struct stat& st)
{
    char m[8];
    snprintf(m, sizeof m, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return m;
}

// The probe child's report: "ok", the loader's error, or "" when it said
// nothing before the deadline.
std::string probeReport(const Context& c)
{
    // No probe was started because startBackendProbe returned -1. The empty result makes
    // checkBackend report that loading did not finish in time.
    if (c.backendProbeFd < 0)
        return "";
    std::string text;
    char buf[128];
    for (;;) {
        // Keeps 500 ms of the deadline in reserve and recomputes the wait on every pass, so
        // repeated reads never run past it. For example, 300 ms before the deadline left is -200,
        // so the loop stops and the child is killed.
        int64_t left = c.deadlineMs - nowMs() - 500;
        if (left <= 0)
            break;
        struct pollfd p = {c.backendProbeFd, POLLIN, 0};
        // A poll timeout returns 0 and ends the loop; an EINTR is retried with a freshly computed
        // wait.
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = read(c.backendProbeFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, meaning the child wrote its report and exited and so closed its end, or a
        // read error: whatever was gathered is the report.
        if (n <= 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
        // Over the cap, the first 512 bytes are returned and the rest of the pipe is left unread.
        if (text.size() > kProbeReportMax)
            return text.substr(0, kProbeReportMax);
    }
    // A library whose start-up code hangs: the child goes.
    kill(c.backendProbePid, SIGKILL);
    // After the kill, the empty result is what tells checkBackend that the probe timed out.
    return "";
}

// The entry point the scan application's loader looks for first, in its
// three spellings.
bool hasInitEntry(void* h)
{
    // Any one of the three symbols is enough. The handle comes from dlopen in the probe child, so
    // a lookup never runs in the doctor itself.
    return dlsym(h, "sane_quildxr_init") || dlsym(h, "_sane_quildxr_init") || dlsym(h, "sane_init");
}

// NAME=value entries of a process's environment (this user's process).
bool processEnv(pid_t pid, std::vector<std::string>& env)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    // Its size shows as 0: read to the end, at most 1 MiB.
    Fd f(open(path, O_RDONLY | O_CLOEXEC));
    // Opening fails when the process is gone or its environ may not be read. The caller then falls
    // back to the doctor's own PATH.
    if (!f.ok())
        return false;
    std::string all;
    char buf[4096];
    ssize_t n;
    // The 1 MiB limit is checked before each read, so up to 4095 more bytes can land past it.
    while (all.size() < (1u << 20) && (n = read(f.get(), buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // Splits on NUL bytes: "A=1\0B=2\0" gives "A=1" and "B=2". A last entry without a closing NUL
    // is still kept, and an empty file gives no entries but still returns true.
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        env.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// The first entry beginning with NAME= wins. The found flag tells an absent name from one set to
// empty, for example "PATH=" gives "" with found true.
std::string envValue(const std::vector<std::string>& env, const char* name, bool* found = nullptr)
{
    std::string prefix = std::string(name) + "=";
    for (const std::string& e : env)
        if (e.compare(0, prefix.size(), prefix) == 0) {
            if (found)
                *found = true;
            return e.substr(prefix.size());
        }
    if (found)
        *found = false;
    return "";
}

}  // namespace

// The backend is loaded in a forked child, so a crash or hang in the library's start-up code stays
// out of the doctor. The result is the pipe's read end with *child set, or -1 with *child
// untouched. makeContext calls this before any thread starts.
int startBackendProbe(const char* path, pid_t* child)
{
    int p[2];
    // O_CLOEXEC keeps both ends out of programs executed later, such as the tools runCommand
    // spawns.
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        // Whatever the library prints must not mix with the report.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::string report;
        // RTLD_NOW resolves every symbol at load time, so a missing dependent library or symbol
        // shows up here as a dlerror text.
        void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = dlerror();
            // dlerror can return null, hence the fallback text.
            report = e ? e : "unknown error";
        } else if (!hasInitEntry(h)) {
            report = "it has no sane_quildxr_init entry";
        } else {
            report = "ok";
        }
        (void)!write(p[1], report.data(), report.size());
        // _exit skips atexit handlers and the stdio buffers copied from the parent by fork, so
        // nothing is flushed twice.
        _exit(0);
    }
    // The parent closes the write end so that probeReport sees end of file once the child exits.
    close(p[1]);
    *child = pid;
    return p[0];
}

void checkBackend(const Context& c, std::vector<Line>& out)
{
    const char* path = quildxrBackendPath();
    std::string what = std::string("SANE backend ") + path;
    struct stat st;
    if (stat(path, &st) != 0) {
        out.push_back(failLine(what, std::string("missing (") + strerror(errno) + "), so no scan can be made",
                               "install the scanner's SANE backend package (libsane-quildxr.so)"));
        return;
    }
    // access tests the real uid, that is, the user the doctor runs as.
    if (access(path, R_OK) != 0) {
        out.push_back(failLine(what, "not readable by user " + c.user + " (mode " + modeText(st) + ")",
                               std::string("sudo chmod a+r ") + path));
        return;
    }
    // The probe is read only once stat and access have passed. Its three outcomes are "ok", "" (no
    // probe, or no answer in time) and otherwise the loader's error text.
    std::string report = probeReport(c);
    if (report == "ok")
        out.push_back(okLine(what + " loads"));
    else if (report.empty())
        out.push_back(failLine(what, "loading it did not finish in time", "reinstall the scanner's SANE backend package"));
    else
        out.push_back(failLine(what, "cannot be loaded: " + report,
                               "reinstall the scanner's SANE backend package with the libraries it needs"));
}

void checkModelFile(const Context& c, std::vector<Line>& out)
{
    // Candidate places in search order; the first readable one is used.
    std::vector<std::string> places = sanei_config_candidates("quildxr.conf");
    std::string found, unreadable;
    for (const std::string& p : places) {
        if (access(p.c_str(), R_OK) == 0) {
            found = p;
            break;
        }
        // Only the first candidate that exists but cannot be read is remembered. It is reported
        // only when no candidate at all is readable.
        if (unreadable.empty() && access(p.c_str(), F_OK) == 0)
            unreadable = p;
    }
    if (found.empty() && !unreadable.empty()) {
        out.push_back(failLine("model file " + unreadable, "not readable by user " + c.user,
                               "sudo chmod a+r " + unreadable));
        return;
    }
    if (found.empty()) {
        // With candidates a and b the message lists "a, b"; with no candidates it names
        // /etc/sane.d.
        std::string where = places.empty() ? std::string("/etc/sane.d") : places.front();
        for (size_t i = 1; i < places.size(); ++i)
            where += ", " + places[i];
        out.push_back(failLine("model file quildxr.conf", "not found (looked for " + where + ")",
                               "install the scanner's SANE backend package, which brings it"));
        return;
    }
    // Counts come from the table ReadConf loaded in makeContext. Type 1 counts as USB and any
    // other type as network, and entries netScannerAt rejects are skipped.
    int usb = 0, net = 0;
    for (int i = 0, n = netScannerCount(); i < n; ++i) {
        net_scanners_supported s;
        if (netScannerAt(i, &s))
            (s.type == 1 ? usb : net)++;
    }
    if (usb + net == 0)
        out.push_back(failLine("model file " + found, "lists no scanner model (no \"usb\" or \"network\" line)",
                               "reinstall the scanner's SANE backend package"));
    else
        out.push_back(okLine("model file " + found + " lists " + std::to_string(usb) + " USB and " +
                             std::to_string(net) + " network models"));
}

void checkScanFolder(const Context& c, std::vector<Line>& out)
{
    char folder[512] = "";
    // Only a return of 1 with a non-empty value counts as a set folder. A missing or empty value
    // takes the unset branch.
    bool set = c.haveSettings && ReadConfName(c.settingsText.c_str(), "scanpath", folder, sizeof folder) == 1 &&
               folder[0] != '\0';
    const std::string tool = "choose another folder in QuillmontDXRTools";
    if (!set) {
        // The scan application then saves into the home directory, or
        // makes its default folder there when there are no settings.
        std::string where = c.haveSettings ? c.home : c.home + "/Quillmont/DXR/Scan";
        // For the unset case, only the home directory is tested, for write and search permission.
        if (access(c.home.c_str(), W_OK | X_OK) != 0)
            out.push_back(failLine("scan folder " + where,
                                   "no folder is set, and the home directory " + c.home + " is not writable",
                                   tool));
        else
            out.push_back(okLine("scan folder " + where + " (none set: the scan application's default)"));
        return;
    }
    std::string what = std::string("scan folder ") + folder;
    // Appended to every failure below, since an unusable folder sends scans to the home directory.
    std::string instead = " (scans go to " + c.home + " instead)";
    struct stat st;
    // stat follows symbolic links, so a link to a writable folder passes.
    if (stat(folder, &st) != 0) {
        out.push_back(failLine(what, std::string("missing: ") + strerror(errno) + instead,
                               std::string("create it (mkdir -p ") + folder + ") or " + tool));
    } else if (!S_ISDIR(st.st_mode)) {
        out.push_back(failLine(what, "not a folder" + instead, tool));
    } else if (access(folder, W_OK | X_OK) != 0) {
        out.push_back(failLine(what,
                               "user " + c.user + " cannot write there (owner " + userName(st.st_uid) + ", mode " +
                                   modeText(st) + ")" + instead,
                               std::string("make it writable (chmod u+w ") + folder + ") or " + tool));
    } else {
        out.push_back(okLine(what + " is writable"));
    }
}

void checkOcr(const Context& c, std::vector<Line>& out)
{
    char ocr[512] = "";
    // No OCR program set is not a failure, because OCR is optional here.
    if (!c.haveSettings || ReadConfName(c.settingsText.c_str(), "ocrpath", ocr, sizeof ocr) != 1 || ocr[0] == '\0') {
        out.push_back(okLine("OCR program: none set"));
        return;
    }
    std::string what = std::string("OCR program ") + ocr;
    const std::string tool = "choose another program in QuillmontDXRTools";
    struct stat st;
    if (stat(ocr, &st) != 0)
        out.push_back(failLine(what, std::string("missing (") + strerror(errno) + ")", "install it or " + tool));
    else if (!S_ISREG(st.st_mode) || access(ocr, X_OK) != 0)
        out.push_back(failLine(what, "not executable by user " + c.user + " (mode " + modeText(st) + ")",
                               std::string("make it executable (chmod +x ") + ocr + ") or " + tool));
    else
        out.push_back(okLine(what + " is executable"));
}

void checkScanApp(const Context& c, std::vector<Line>& out)
{
    // The daemon starts the scan application along its own PATH, in its
    // own display: both are read from the running daemon when there is one.
    SharedFileInfo d = inspectSharedFile(PUSHD_LOCK_PATH);
    std::vector<std::string> env;
    // The daemon's environment is used only when the lock is held by a positive pid of this same
    // uid and that process's environ can be read. Otherwise the doctor's own PATH stands in.
    bool fromDaemon = d.held && d.holder > 0 && d.holderUid == c.uid && processEnv(d.holder, env);
    std::string whose = fromDaemon ? "the daemon's PATH" : "PATH";
    bool havePath = false;
    std::string path = fromDaemon ? envValue(env, "PATH", &havePath) : (getenv("PATH") ? getenv("PATH") : "");
    if (!fromDaemon)
        havePath = getenv("PATH") != nullptr;
    // When PATH is unset, not when it is empty, the search uses the default that execvp uses.
    if (!havePath)
        path = "/bin:/usr/bin";  // execvp's own default
    std::string found;
    size_t pos = 0;
    // The test pos <= size lets a trailing colon yield a last, empty entry, which means the
    // current directory. For example, "/usr/bin:" tries /usr/bin, then "./". The loop stops at the
    // first hit.
    while (found.empty() && pos <= path.size()) {
        size_t colon = path.find(':', pos);
        if (colon == std::string::npos)
            colon = path.size();
        std::string dir = path.substr(pos, colon - pos);
        pos = colon + 1;
        std::string file = (dir.empty() ? std::string(".") : dir) + "/QuillmontDXRscan";
        struct stat st;
        // A hit must be a regular file that this user may execute; a directory with that name is
        // passed over.
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            found = file;
    }
    if (found.empty())
        out.push_back(failLine("scan application QuillmontDXRscan", "not found on " + whose + " (" + path + ")",
                               "install the package again, or give the daemon a PATH with the scan application's "
                               "folder"));
    else
        out.push_back(okLine("scan application " + found + " found on " + whose));
    // The scan application is a GTK 2 program: it needs an X display, which
    // a Wayland desktop gives through XWayland in DISPLAY.
    if (fromDaemon && envValue(env, "DISPLAY").empty())
        out.push_back(failLine("push-scan daemon QuillmontDXRpushd (pid " + std::to_string(d.holder) + ")",
                               std::string("has no X display (DISPLAY") +
                                   (envValue(env, "WAYLAND_DISPLAY").empty() ? "" : "; WAYLAND_DISPLAY alone is not "
                                                                                    "enough") +
                                   "), so the scan application can show no message and open no viewer",
                               "systemctl --user import-environment DISPLAY XAUTHORITY && systemctl --user restart "
                               "quillmont-dxr-pushd.service, or log out and in again"));
}

}  // namespace doctor
