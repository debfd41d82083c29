// One push-scan job from command line to files, and what the user is told
// when something goes wrong.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>

#include "dbglog.h"
#include "lang.h"
#include "launch.h"
#include "notify.h"
#include "params.h"
#include "scan.h"
#include "scanjob.h"
#include "session.h"
#include "writers.h"

// Zero-filled, so every string field starts empty; scanMain releases it with free.
QuilDXR_PushScan_DEV* GetPushScanDev()
{
    return static_cast<QuilDXR_PushScan_DEV*>(calloc(1, sizeof(QuilDXR_PushScan_DEV)));
}

namespace {

// Indexed by message id minus 1000; lookup reads it without a range check, so only ids 1000 to
// 1015 may be passed.
const char* const kDefaultTexts[] = {
    "Quillnmont DXR Push Scan",             // 1000
    "Quillmont DXR push scan failed.",      // 1001
    "Application Open Error.",              // 1002
    "Path does not exist.",                 // 1003
    "Invalid OCR application path.",        // 1004
    "Scanned file path :",                  // 1005
    "Error: Invalid parameters.",           // 1006
    "Error: Cloud is not supported.",       // 1007
    "Error: Mixed size is not supported.",  // 1008
    "Scanning from %s (%s)...",             // 1009
    "page %s",                              // 1010
    "%s pages saved",                       // 1011
    "1 page saved",                         // 1012
    "network scanner",                      // 1013
    "USB scanner",                          // 1014
    "bus %s, device %s",                    // 1015
};

// Bounded formatting; long texts are cut to the buffer on purpose.
__attribute__((format(printf, 3, 4))) void formatInto(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

// Returned by value, so one expression can hold several looked-up texts without them sharing a
// buffer.
struct Message {
    char text[512];
};

// Text of message `id` in the user's language, or the built-in English.
Message lookup(const char* langText, int id)
{
    Message m;
    // The language data is tried first; the built-in text is used only when it yields nothing.
    if (!ReadLangINIData(langText, id, m.text, sizeof m.text))
        formatInto(m.text, sizeof m.text, "%s", kDefaultTexts[id - 1000]);
    return m;
}

// The one message shown at the end of a run; a later failure overwrites an earlier warning.
struct Pending {
    bool show = false;
    char text[512] = "";
};

// "<message>\n\n<Scanned file path :>\n<folder>"
void setPathMessage(Pending& p, const char* langText, int id, const char* folder)
{
    p.show = true;
    formatInto(p.text, sizeof p.text, "%s\n\n%s\n%s", lookup(langText, id).text, lookup(langText, 1005).text, folder);
}

void showMessageBox(int argc, char** argv, const char* langText, const char* text)
{
    DBG("message box: %s\n", text);
    // GTK is initialised only when a box is due, so a run with nothing to report needs no display.
    // It changes only this function's copies of argc and argv.
    if (!gtk_init_check(&argc, &argv)) {
        // Nowhere to show it; keep the text where the user can still find it.
        fprintf(stderr, "QuilDXRPushScanApp: no display for the message: %s\n", text);
        return;
    }
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(dlg), lookup(langText, 1000).text);
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
}

// A file of the job could not be written in full (full disk, no inode
// left, quota): it was removed, and nothing is launched.
void reportWriteFailure(Pending& p, const char* langText, const QuilDXR_PushScan_DEV* job)
{
    // strWriteFailed holds only the first path that failed, as kept by qdxrNoteWriteFailure.
    fprintf(stderr, "QuilDXRPushScanApp: Cannot write %s\n", job->strWriteFailed);
    setPathMessage(p, langText, 1001, job->strDstFolderPath);
}

// "Scanning from <device> (<address>)...": the network scanner's address,
// or the bus and device of "libusb:BBB:DDD".
void startNotice(const char* langText, const QuilDXR_PushScan_DEV* job)
{
    std::string device = job->devicename;
    std::string kind;
    std::string where = device;
    unsigned bus = 0;
    unsigned dev = 0;
    char end = 0;
    // The trailing %c counts any text after the device number as a third conversion, so only an
    // exact "libusb:B:D" yields 2. For example, "libusb:001:004" gives bus 1 and device 4. Any
    // other name is shown as it stands.
    if (sscanf(job->devicename, "libusb:%u:%u%c", &bus, &dev, &end) == 2) {
        kind = lookup(langText, 1014).text;
        where = noticeFill(lookup(langText, 1015).text, {std::to_string(bus), std::to_string(dev)});
    } else {
        kind = lookup(langText, 1013).text;
    }
    // Passes the "Scanning from" line and the per-page "page %s" template to the notice.
    noticeStart({noticeFill(lookup(langText, 1009).text, {kind, where}), lookup(langText, 1010).text});
}

// The assembled file's name, or the folder's when pages went to several files.
void doneNotice(const char* langText, const QuilDXR_PushScan_DEV* job)
{
    const ImageFileList* files = job->pImageFileList;
    std::string name = files ? files->filePath : job->strDstFilePath;
    // With several files the folder is named, with trailing slashes cut but a lone "/" kept.
    if (files && files->next) {
        name = job->strDstFolderPath;
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
    } else {
        // With no slash, rfind gives npos, and npos+1 wraps to 0, so the whole name is kept.
        name = name.substr(name.rfind('/') + 1);
    }
    // Exactly one page uses its own singular text; any other count fills the "%s pages saved"
    // template.
    const std::string summary = job->nPages == 1 ? std::string(lookup(langText, 1012).text)
                                                 : noticeFill(lookup(langText, 1011).text, {std::to_string(job->nPages)});
    noticeDone(summary, name);
}

}  // namespace

int scanMain(int argc, char** argv)
{
    initDebug("QuillmontDXRscan");
    // With no arguments, nothing is scanned or shown, and the status is 0.
    if (argc < 2)
        return 0;
    for (int i = 0; i < argc; ++i)
        DBG("argv[%d]=%s\n", i, argv[i]);

    char* langText = nullptr;
    // With an empty path or no path, langText stays null and lookup falls back to English.
    if (char* path = getLangFilePathPushScan()) {
        if (*path)
            langText = ReadPushScanLangData(path);
        free(path);
    }

    Pending pending;
    bool done = false;  // files saved and handed on; a box left is a warning
    QuilDXR_PushScan_DEV* job = GetPushScanDev();
    if (!job) {
        fprintf(stderr, "QuilDXRPushScanApp: Error alloc DEV data!\n");
        pending.show = true;
        formatInto(pending.text, sizeof pending.text, "%s (%s)", lookup(langText, 1001).text, "Alloc DEV data");
    } else {
        // initPushParam decides the branch: 0 runs the job, 2 and 3 are unsupported requests, and
        // anything else counts as bad parameters.
        switch (initPushParam(job, argc, argv)) {
        case 0: {
            // Result 1 only warns. The scan still runs, and the warning is shown unless a later
            // failure replaces its text.
            if (ReadSettingData(job) == 1) {
                fprintf(stderr, "QuilDXRPushScanApp: Warning : Data Path Invalid\n");
                setPathMessage(pending, langText, 1003, job->strDstFolderPath);
            }
            startNotice(langText, job);
            SANE_Status st = quillmont_sane_open(job);
            if (st != SANE_STATUS_GOOD) {
                fprintf(stderr, "QuilDXRPushScanApp: SANE Open Error:%d\n", st);
                pending.show = true;
                formatInto(pending.text, sizeof pending.text, "%s (Open:%d)", lookup(langText, 1001).text, st);
                break;
            }
            // Option words go to the backend in the user's language.
            initLangStr();
            // Both tables must be ready before quillmont_sane_start sends options to the backend.
            initLangValue();
            st = quillmont_sane_start(job);
            // A write failure is checked before the scan status, so the user is told which file
            // could not be written rather than the read error it caused.
            if (job->strWriteFailed[0]) {
                reportWriteFailure(pending, langText, job);
                break;
            }
            // An empty feeder (SANE_STATUS_NO_DOCS) still goes on to assembly and the launch step.
            if (st != SANE_STATUS_GOOD && st != SANE_STATUS_NO_DOCS) {
                fprintf(stderr, "QuilDXRPushScanApp: SANE Read Error:%d\n", st);
                pending.show = true;
                formatInto(pending.text, sizeof pending.text, "%s (Read:%d)", lookup(langText, 1001).text, st);
                break;
            }
            // An empty TIFF job has nothing to assemble; the launch step reports it.
            if (createDestFile(job) != 0 && job->strWriteFailed[0]) {
                reportWriteFailure(pending, langText, job);
                break;
            }
            // A job without pages gets no "saved" notice, but invokeApp still runs.
            if (job->nPages > 0)
                doneNotice(langText, job);
            int r = invokeApp(job);
            done = r == 0;
            if (r != 0) {
                fprintf(stderr, "QuilDXRPushScanApp: Launch EXE Error\n");
                // r == -2 reports an invalid OCR application path; any other non-zero result
                // reports an open error.
                setPathMessage(pending, langText, r == -2 ? 1004 : 1002, job->strDstFolderPath);
            }
            break;
        }
        case 2:
            fprintf(stderr, "QuilDXRPushScanApp: Cloud is not supported.\n");
            pending.show = true;
            formatInto(pending.text, sizeof pending.text, "%s", lookup(langText, 1007).text);
            break;
        case 3:
            fprintf(stderr, "QuilDXRPushScanApp: Mixed size is not supported.\n");
            pending.show = true;
            formatInto(pending.text, sizeof pending.text, "%s", lookup(langText, 1008).text);
            break;
        default:
            fprintf(stderr, "QuilDXRPushScanApp: Invalid parameters\n");
            pending.show = true;
            formatInto(pending.text, sizeof pending.text, "%s", lookup(langText, 1006).text);
            break;
        }
        // Every case, including those left early with break, reaches this cleanup; the job record
        // is freed last.
        freeJobFiles(job);
        quillmont_sane_exit(job);
        free(job);
    }

    // When done is set, a pending box is only a warning: the failed notice is skipped, but the box
    // is still shown and the status is 1.
    if (pending.show && !done)
        noticeFailed(lookup(langText, 1001).text, pending.text);
    noticeEnd();
    int status = 0;
    if (pending.show) {
        showMessageBox(argc, argv, langText, pending.text);
        status = 1;
    }
    free(langText);
    freeLangItem(&arrLocalLang);
    return status;
}
