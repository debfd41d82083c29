/*
 * Hands a finished scan job to the destination application. invokeApp picks xdg-open if it is
 * executable, otherwise gnome-open, and dispatches on the job's appCode. Email goes to xdg-email
 * with one attachment per file, or to a mailto URL for gnome-open. Other destinations open the
 * folder, open each file, or run the OCR program on each file. Every launch goes through
 * spawnDetached, which double-forks so the scan process never waits for the application.
 */
#include "launch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbglog.h"

namespace {

const char kXdgOpen[] = "/usr/bin/xdg-open";
const char kGnomeOpen[] = "/usr/bin/gnome-open";
const char kXdgEmail[] = "/usr/bin/xdg-email";

// Starts `path` with `argv` as a grandchild: the intermediate child exits
// right after forking it and is reaped at once, so the application belongs
// to init, is never waited for and leaves no zombie behind while the scan
// application runs on. Independent of how SIGCHLD is handled.
// 0 when the application process was created, -1 when a fork failed.
int spawnDetached(const char* path, char* const argv[])
{
    // In the child, the first fork makes the intermediate process and the second makes the
    // application.
    pid_t child = fork();
    if (child < 0) {
        DBG("Error: fork errno:%d\n", errno);
        return -1;
    }
    if (child == 0) {
        pid_t grandchild = fork();
        // The intermediate child's exit code tells the parent whether the grandchild fork worked;
        // a failed execv in the grandchild is not reported back.
        if (grandchild < 0)
            _exit(1);
        if (grandchild == 0) {
            execv(path, argv);
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);
    // ECHILD: SIGCHLD is ignored and the kernel reaped it already.
    if (r == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        DBG("Error: fork of %s failed\n", path);
        return -1;
    }
    return 0;
}

// The argument vector is argv[0], one argument and the terminating null.
int spawn1(const char* path, const char* arg0, const char* arg1)
{
    char* argv[] = {const_cast<char*>(arg0), const_cast<char*>(arg1), nullptr};
    return spawnDetached(path, argv);
}

// A directory passes the execute check but can never run.
bool isExecutableFile(const char* path)
{
    struct stat st;
    // An empty path is rejected before any system call.
    return path[0] && access(path, X_OK) == 0 && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

const char* baseName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int launchEmailXdg(const ImageFileList* files)
{
    size_t count = 0;
    for (const ImageFileList* f = files; f; f = f->next)
        ++count;
    // Two files give six slots: "xdg-email --attach a --attach b" plus the terminating null;
    // calloc also makes the count overflow-checked.
    char** argv = static_cast<char**>(calloc(2 * count + 2, sizeof(char*)));
    if (!argv) {
        DBG("Error: malloc errno:%d\n", errno);
        return -1;
    }
    size_t i = 0;
    argv[i++] = const_cast<char*>("xdg-email");
    for (const ImageFileList* f = files; f; f = f->next) {
        argv[i++] = const_cast<char*>("--attach");
        argv[i++] = const_cast<char*>(f->filePath);
    }
    argv[i] = nullptr;
    int rc = spawnDetached(kXdgEmail, argv);
    free(argv);
    return rc;
}

int launchEmailGnome(const ImageFileList* files)
{
    // Files a and b give "mailto:?attach=a&attach=b"; len starts at 1 for the terminator, and
    // sizeof - 1 leaves out each prefix's own terminator.
    static const char kFirst[] = "mailto:?attach=";
    static const char kNext[] = "&attach=";
    // Sized from the actual paths, so any number of pages fits.
    size_t len = 1;
    for (const ImageFileList* f = files; f; f = f->next)
        len += (f == files ? sizeof kFirst - 1 : sizeof kNext - 1) + strnlen(f->filePath, sizeof f->filePath);
    char* mailto = static_cast<char*>(malloc(len));
    if (!mailto) {
        DBG("Error: malloc errno:%d\n", errno);
        return -1;
    }
    char* w = mailto;
    for (const ImageFileList* f = files; f; f = f->next) {
        const char* prefix = f == files ? kFirst : kNext;
        size_t plen = strlen(prefix);
        size_t flen = strnlen(f->filePath, sizeof f->filePath);
        memcpy(w, prefix, plen);
        w += plen;
        memcpy(w, f->filePath, flen);
        w += flen;
    }
    *w = '\0';
    int rc = spawn1(kGnomeOpen, "gnome-open", mailto);
    free(mailto);
    return rc;
}

}  // namespace

int invokeApp(QuilDXR_PushScan_DEV* job)
{
    if (!job)
        return -1;
    bool xdg;
    if (access(kXdgOpen, X_OK) == 0) {
        xdg = true;
    } else if (access(kGnomeOpen, X_OK) == 0) {
        xdg = false;
    } else {
        DBG("Error: xdg-open, gnome-open not exist\n");
        return -1;
    }
    const ImageFileList* files = job->pImageFileList;
    if (!files) {
        DBG("Error: no file to open\n");
        return -1;
    }
    const char* opener = xdg ? kXdgOpen : kGnomeOpen;
    const char* openerName = xdg ? "xdg-open" : "gnome-open";
    // appCode may fill its whole field without a terminator, so it is copied into a buffer one
    // byte larger and terminated.
    char app[sizeof job->appCode + 1];
    memcpy(app, job->appCode, sizeof job->appCode);
    app[sizeof job->appCode] = '\0';
    DBG("%s: app=%s launcher=%s\n", __func__, app, openerName);

    if (strcasecmp(app, "email") == 0)
        return xdg ? launchEmailXdg(files) : launchEmailGnome(files);

    // Opens the destination folder rather than the files.
    if (strcasecmp(app, "file") == 0)
        return spawn1(opener, openerName, job->strDstFolderPath);

    // One opener per file; the first failure returns -1, and openers already started keep running.
    if (strcasecmp(app, "viewer") == 0) {
        for (const ImageFileList* f = files; f; f = f->next)
            if (spawn1(opener, openerName, f->filePath) != 0)
                return -1;
        return 0;
    }

    if (strcasecmp(app, "ocr") == 0) {
        for (const ImageFileList* f = files; f; f = f->next) {
            // The OCR program is checked again before each file.
            if (!isExecutableFile(job->strOCRPath)) {
                DBG("Error: OCR exe is missing!\n");
                return -2;
            }
            if (spawn1(job->strOCRPath, baseName(job->strOCRPath), f->filePath) != 0)
                return -1;
        }
        return 0;
    }

    // An unrecognised destination is not an error.
    DBG("%s: nothing to launch for \"%s\"\n", __func__, app);
    return 0;
}
