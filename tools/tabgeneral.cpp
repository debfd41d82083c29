// The General page: scan folder and OCR program.
#include "dbglog.h"
#include "dxrtools_int.h"
#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Shared by every row of the page: widgets that only fill their cell (kFill) or also take spare
// room (kExpandFill).
const GtkAttachOptions kFill = GTK_FILL;
const GtkAttachOptions kExpandFill = GtkAttachOptions(GTK_EXPAND | GTK_FILL);

// A frame holding a table: label, entry, browse button.
void layoutRow(xFrame& frame, xLabel& label, xEntry& entry, xButton& button)
{
    // The xTable is a local wrapper; the frame keeps the table's widget once it is appended.
    xTable table(1, 3, 0);
    table.AppendChild(&label, 0, 0, 2, 1, kExpandFill, kFill, 2, 2);
    table.AppendChild(&entry, 1, 0, 1, 1, kFill, kFill, 2, 2);
    table.AppendChild(&button, 2, 0, 1, 1, kFill, kFill, 2, 2);
    frame.AppendChild(&table);
}

// Accepts the path only if it is non-empty, no longer than kSettingsValueMax, names a directory,
// and allows both writing and entering.
bool isWritableDir(const std::string& path)
{
    struct stat st;
    return !path.empty() && path.size() <= kSettingsValueMax && stat(path.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode) && access(path.c_str(), W_OK | X_OK) == 0;
}

// An empty path fails at stat. OnApply only calls this for a non-empty OCR path.
bool isExecutableFile(const std::string& path)
{
    struct stat st;
    return path.size() <= kSettingsValueMax && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// Runs a chooser; the chosen name, or empty when it was cancelled.
std::string choose(const char* title, GtkFileChooserAction action, const std::string& folder)
{
    CMainWin* win = xGetMainWin();
    // Without a main window the chooser has no parent window.
    GtkWidget* dlg = gtk_file_chooser_dialog_new(title, win ? win->GetWindow() : nullptr, action, GTK_STOCK_CANCEL,
                                                 GTK_RESPONSE_CANCEL, GTK_STOCK_OK, GTK_RESPONSE_ACCEPT, nullptr);
    // With an empty folder the chooser keeps its own start place.
    if (!folder.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), folder.c_str());
    std::string chosen;
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
        // A null name from the chooser leaves the result empty, so callers see it as a cancel.
        if (name)
            chosen = name;
        g_free(name);
    }
    gtk_widget_destroy(dlg);
    return chosen;
}
}  // namespace

CTabGeneral::CTabGeneral(CMainTabs* parent, const char* title, unsigned id) : xTabBase(parent, title, id)
{
    // The default scan folder exists from the first start on.
    std::string folder = qdxrHomeDir();
    // Each level is appended and created in turn, so a parent always exists before its child is
    // made.
    for (const char* level : {"/Quillmont", "/DXR", "/Scan"}) {
        folder += level;
        MakeDirIfMissing(folder);
    }
    // This default stays in place until setScanpath replaces it.
    m_scanpath = folder;

    CMainWin* win = xGetMainWin();
    xBox vbox(1, 0, 6);
    vbox.SetBorderWidth(6);
    Attach(vbox.GetWidget());

    m_scanFrame = std::make_unique<xFrame>(win->Text(rctext::kScanFrame));
    m_scanLabel = std::make_unique<xLabel>(this, win->Text(rctext::kSaveTo));
    m_scanLabel->SetAlignment(0, 0.5f);
    // Ids 51 and 52 are the browse buttons that OnNofityBtnClicked tells apart; ids 0 and 1 are
    // the entries that OnNofityChanged tells apart.
    m_scanBrowse = std::make_unique<xButton>(this, 51, win->Text(rctext::kSaveToBrowse));
    m_scanEntry = std::make_unique<xEntry>(this, 0, 12);
    layoutRow(*m_scanFrame, *m_scanLabel, *m_scanEntry, *m_scanBrowse);

    m_ocrFrame = std::make_unique<xFrame>(win->Text(rctext::kOcrFrame));
    m_ocrLabel = std::make_unique<xLabel>(this, win->Text(rctext::kOcrPath));
    m_ocrLabel->SetAlignment(0, 0.5f);
    m_ocrBrowse = std::make_unique<xButton>(this, 52, win->Text(rctext::kOcrBrowse));
    m_ocrEntry = std::make_unique<xEntry>(this, 1, 12);
    layoutRow(*m_ocrFrame, *m_ocrLabel, *m_ocrEntry, *m_ocrBrowse);

    vbox.AppendChild(m_scanFrame.get(), 0, 0, 0);
    vbox.AppendChild(m_ocrFrame.get(), 0, 0, 0);
}

CTabGeneral::~CTabGeneral() = default;

void CTabGeneral::setScanpath(const char* path)
{
    DBG("setScanpath %s\n", path);
    m_scanpath = path;
}
void CTabGeneral::setOcrpath(const char* path)
{
    DBG("setOcrpath %s\n", path);
    m_ocrpath = path;
}

void CTabGeneral::OnInitDialog()
{
    // Shows whatever the setters or the constructor left in the members.
    m_scanEntry->SetWindowText(m_scanpath.c_str());
    m_ocrEntry->SetWindowText(m_ocrpath.c_str());
}
void CTabGeneral::OnActive() {}
void CTabGeneral::OnReset() {}

void CTabGeneral::OnNofityChanged(unsigned id)
{
    // Each edit marks the settings modified and copies the entry text, so m_scanpath and m_ocrpath
    // always match their entries when OnApply checks them.
    if (id == 0) {
        xGetMainWin()->SetModified(xTRUE);
        m_scanpath = m_scanEntry->GetWindowText();
    } else if (id == 1) {
        xGetMainWin()->SetModified(xTRUE);
        m_ocrpath = m_ocrEntry->GetWindowText();
    }
}

void CTabGeneral::OnNofityBtnClicked(unsigned id)
{
    CMainWin* win = xGetMainWin();
    if (id == 51) {
        std::string chosen =
            choose(win->Text(rctext::kSelectFolder), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, m_scanpath);
        if (!chosen.empty())
            m_scanEntry->SetWindowText(chosen.c_str());
    } else if (id == 52) {
        // The chooser opens in the folder of the current program: "/opt/ocr/bin/run" opens
        // "/opt/ocr/bin". A path without a slash is used whole. "/run" becomes empty, so no start
        // folder is set.
        std::string folder = m_ocrpath;
        size_t slash = folder.rfind('/');
        if (slash != std::string::npos)
            folder.erase(slash);
        std::string chosen = choose(win->Text(rctext::kSelectFile), GTK_FILE_CHOOSER_ACTION_OPEN, folder);
        if (!chosen.empty())
            m_ocrEntry->SetWindowText(chosen.c_str());
    }
}

void CTabGeneral::Refuse(const RcText& text)
{
    CMainWin* win = xGetMainWin();
    xMessageBox(win, MB_ICONINFORMATION | MB_OK, nullptr, win->Text(text));
    // Brings this page to the front so the user sees which field was refused.
    SetActive();
}

int CTabGeneral::OnApply()
{
    // The scan folder is required. The OCR program may be left empty but, if given, must be an
    // executable regular file.
    if (!isWritableDir(m_scanpath)) {
        Refuse(rctext::kSaveToMissing);
        return xFALSE;
    }
    if (!m_ocrpath.empty() && !isExecutableFile(m_ocrpath)) {
        Refuse(rctext::kOcrPathMissing);
        return xFALSE;
    }
    return xTRUE;
}
