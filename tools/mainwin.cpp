// The application object, the main window and the tab set.
#include "dbglog.h"
#include "dxrtools.h"
#include "dxrtools_int.h"
#include "langdata.h"
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The one application object, built before main runs; QuillmontDXRToolsMain reaches it only
// through xGetApp.
CMainApp theApp;

// ReadFile and WriteFile both build the path here, so they always read and write the same file
// under the home directory.
std::string settingsPath() { return qdxrHomeDir() + QDXR_SETTINGS_FILE; }
}  // namespace

// ---------------------------------------------------------------------------
// Application
// ---------------------------------------------------------------------------

int CMainApp::InitInstance()
{
    // If the framework's own setup fails, no window is made and xFALSE goes back to Start.
    if (!xApp::InitInstance())
        return xFALSE;
    // The constructor has already stored itself in m_pMainWnd, so pages built during OnCreate can
    // find the window; this assignment repeats it with the finished object.
    auto* win = new CMainWin();
    m_pMainWnd = win;
    win->OnCreate();
    // The search at start runs behind its dialog, before the main window
    // shows; cancelled, the window opens with an empty list.
    {
        std::vector<_MACHINEINFO> found;
        CDlgWait dlg(nullptr, win->Text(rctext::kSearching), SearchWork(&found));
        // Only a result of 1 (finished as OK) hands the found list to the window; a result of 2,
        // from Cancel or a close, drops it.
        if (dlg.DoModel() == 1)
            win->SetMachines(std::move(found));
    }
    win->SetPosition(GTK_WIN_POS_CENTER);
    win->ShowAll();
    // InitTabs comes last: it loads the settings file into the pages and then clears the modified
    // flag, so changes signalled while the pages are filled leave Apply disabled.
    win->InitTabs();
    return xTRUE;
}

void CMainApp::ExitInstance() {}

CMainWin* xGetMainWin()
{
    xApp* app = xGetApp();
    // Null when there is no application; the static cast relies on m_pMainWnd holding a CMainWin,
    // as both the constructor and InitInstance arrange.
    return app ? static_cast<CMainWin*>(app->m_pMainWnd) : nullptr;
}

int QuillmontDXRToolsMain(int argc, char** argv)
{
    initDebug("QuillmontDXRTools");
    xApp* app = xGetApp();
    // A failed Start skips Run; both paths end with status 0.
    if (!app->Start(argc, argv))
        return 0;
    app->Run();
    return 0;
}

// ---------------------------------------------------------------------------
// Main window
// ---------------------------------------------------------------------------

CMainWin::CMainWin()
{
    // Pages built during construction look their texts up through xGetMainWin.
    xGetApp()->m_pMainWnd = this;
    m_rct.Load(QDXR_LANG_DATA_DIR, QDXR_TOOLS_RCT_FILE);
    SetWindowText(Text(rctext::kWindowTitle));
}

// The tab wrappers go first, while the window that holds their widgets still exists; Destroy then
// tears down the GTK window itself.
CMainWin::~CMainWin()
{
    m_pTabs.reset();
    Destroy();
}

const char* CMainWin::LoadDlgString(unsigned short dialog, unsigned short id)
{
    const char* s = m_rct.LoadDlgString(dialog, id);
    // Falls back to the built-in string when the loaded language table has no entry for this
    // dialog and ID.
    return s ? s : rc_load_string(dialog, id);
}

const char* CMainWin::Text(const RcText& text) { return rc_text(&m_rct, text); }

void CMainWin::OnCreate()
{
    // The layout wrappers are locals: a GTK container keeps its own reference on each child, so
    // they may be deleted when OnCreate returns. The tabs and buttons are kept as members because
    // they are used and notified later.
    xBox vbox(1, 0, 10);
    vbox.SetBorderWidth(10);
    AppendChild(&vbox);
    xPaned paned(0);
    vbox.AppendChild(&paned, 1, 1, 0);
    m_pTabs = std::make_unique<CMainTabs>(this);
    // Only the second pane is filled, with resize and shrink off.
    paned.AppendChild2(m_pTabs.get(), 0, 0);

    xBox hbox(0, 0, 10);
    vbox.AppendChildEnd(&hbox, 0, 0, 0);
    xButtonBox bbox(0, GTK_BUTTONBOX_END, 10);
    hbox.AppendChildEnd(&bbox, 0, 0, 0);
    // IDs 3, 4 and 5 are the values OnNofityBtnClicked switches on: Apply, OK and Cancel.
    m_btnApply = std::make_unique<xStockButton>(this, 3, GTK_STOCK_APPLY);
    m_btnOK = std::make_unique<xStockButton>(this, 4, GTK_STOCK_OK);
    m_btnCancel = std::make_unique<xStockButton>(this, 5, GTK_STOCK_CANCEL);
    bbox.AppendChild(m_btnApply.get());
    bbox.AppendChild(m_btnOK.get());
    bbox.AppendChild(m_btnCancel.get());
    // Apply stays disabled until SetModified is called with a nonzero flag.
    m_btnApply->Enable(xFALSE);
    SetSize(638, 446);
    SetResizable(xTRUE);
}

void CMainWin::InitTabs()
{
    m_pTabs->OnInitDialog();
    SetModified(0);
}

void CMainWin::SetMachines(std::vector<_MACHINEINFO> machines)
{
    // Called from InitInstance before InitTabs; the list is moved straight into the network page.
    m_pTabs->Network()->setMachines(std::move(machines));
}

void CMainWin::SetModified(int flag)
{
    m_bModified = flag;
    // The null check lets this run before OnCreate has made the buttons.
    if (m_btnApply)
        m_btnApply->Enable(flag);
}

void CMainWin::OnNofityBtnClicked(unsigned id)
{
    DBG("OnNofityBtnClicked id=%u\n", id);
    switch (id) {
    case 3:
    case 4: {
        // The pass runs in a nested main loop: a second Apply or OK pressed
        // meanwhile (the desktop's accessibility interface passes the
        // dialog's grab) must not start another one.
        if (m_applying)
            break;
        m_applying = true;
        // Clears m_applying on every way out of this case, including the break after a refused
        // apply.
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{m_applying};
        // A page that refuses, or a failed write, leaves the modified flag set and, for OK, keeps
        // the window open.
        if (!m_pTabs->OnApply())
            break;
        SetModified(0);
        if (id == 4) {
            DBG("ID_BTN_OK\n");
            // OK closes the same way as Cancel, by queueing a delete event that reaches OnDelete,
            // but only after a successful apply.
            SendEvent(GDK_DELETE);
        }
        break;
    }
    case 5:
        // Cancel closes without applying, so unsaved edits are dropped.
        SendEvent(GDK_DELETE);
        break;
    default:
        break;
    }
}

void CMainWin::OnNofitySelectChanged(unsigned) {}

int CMainWin::OnDelete()
{
    DBG("OnDelete\n");
    // Any close quits the main loop; no prompt is shown for unsaved changes.
    gtk_main_quit();
    return xTRUE;
}

// ---------------------------------------------------------------------------
// Tab set
// ---------------------------------------------------------------------------

CMainTabs::CMainTabs(xWidget* parent) : xNoteBook(parent, 1)
{
    CMainWin* win = xGetMainWin();
    m_pTabs[0] = std::make_unique<CTabGeneral>(this, win->Text(rctext::kTabGeneral), 100);
    m_pTabs[1] = std::make_unique<CTabNetwork>(this, win->Text(rctext::kTabNetwork), 150);
    // Page 0 is shown first, so ShowTab(1) finds it shown and inserts page 1 after it.
    ShowTab(0, xTRUE);
    ShowTab(1, xTRUE);
}

CMainTabs::~CMainTabs()
{
    // The pages' widgets belong to the notebook; drop the wrappers first.
    for (auto& p : m_pTabs)
        p.reset();
}

// These casts rely on slots 0 and 1 holding the pages made in the constructor.
CTabGeneral* CMainTabs::General() const { return static_cast<CTabGeneral*>(m_pTabs[0].get()); }
CTabNetwork* CMainTabs::Network() const { return static_cast<CTabNetwork*>(m_pTabs[1].get()); }

void CMainTabs::ShowTab(int index, int show)
{
    // Only slots 0 and 1 exist; other indexes and empty slots are ignored.
    if (index < 0 || index > 1 || !m_pTabs[index])
        return;
    xTabBase* page = m_pTabs[index].get();
    if (show) {
        if (page->IsShow())
            return;
        int pos = 0;
        // Pages keep their array order in the notebook: a newly shown page goes just after the
        // nearest earlier shown page, or first. Showing page 1 with page 0 at position 0 gives pos
        // 1; with page 0 hidden, pos 0.
        for (int i = index - 1; i >= 0; --i) {
            if (m_pTabs[i] && m_pTabs[i]->IsShow()) {
                pos = gtk_notebook_page_num(GetNotebook(), m_pTabs[i]->GetWidget()) + 1;
                break;
            }
        }
        gtk_container_set_border_width(GTK_CONTAINER(page->GetWidget()), 5);
        gtk_notebook_insert_page(GetNotebook(), page->GetWidget(),
                                 page->GetLab() ? page->GetLab()->GetWidget() : nullptr, pos);
    } else if (page->IsShow()) {
        gtk_notebook_remove_page(GetNotebook(), gtk_notebook_page_num(GetNotebook(), page->GetWidget()));
    }
}

void CMainTabs::OnSwitchPage(unsigned position)
{
    // gtk_notebook_page_num gives -1 for a hidden page, so only the page now at that position gets
    // OnActive.
    for (auto& p : m_pTabs)
        if (p && gtk_notebook_page_num(GetNotebook(), p->GetWidget()) == int(position))
            p->OnActive();
}

void CMainTabs::OnInitDialog()
{
    // The stored values are loaded into the pages before each page's OnInitDialog runs.
    ReadFile();
    for (auto& p : m_pTabs)
        p->OnInitDialog();
}

int CMainTabs::OnApply()
{
    bool ok = true;
    // Hidden pages are skipped; the first shown page that returns 0 stops the pass, so later pages
    // are not applied and nothing is written.
    for (auto& p : m_pTabs) {
        if (!p->IsShow())
            continue;
        ok = ok && p->OnApply() != 0;
        if (!ok)
            break;
    }
    if (!ok || !WriteFile())
        return xFALSE;
    // The network page hears of the save only after the file was written.
    Network()->OnSaved();
    return xTRUE;
}

void CMainTabs::OnOK()
{
    for (auto& p : m_pTabs)
        if (p->IsShow())
            p->OnOK();
    WriteFile();
}

void CMainTabs::OnReset()
{
    for (auto& p : m_pTabs)
        if (p->IsShow())
            p->OnReset();
}

void CMainTabs::OnCancel() {}

void CMainTabs::ReadFile()
{
    static const char kFunc[] = "void CMainTabs::ReadFile()";
    std::string text;
    // Each read failure is logged to stderr and the debug log and leaves the pages as they were,
    // with no message to the user.
    switch (LoadSettingsText(settingsPath().c_str(), text)) {
    case LoadResult::Ok:
        break;
    case LoadResult::OpenError:
        fprintf(stderr, "%s: Setting File open Error\n", kFunc);
        myDbgFunc("%s: Setting File open Error\n", kFunc);
        return;
    case LoadResult::FstatError:
        fprintf(stderr, "%s: fstat Error\n", kFunc);
        myDbgFunc("%s: fstat Error\n", kFunc);
        return;
    case LoadResult::MallocError:
        fprintf(stderr, "%s: malloc Error\n", kFunc);
        myDbgFunc("%s: malloc Error\n", kFunc);
        return;
    }
    const UserSettings s = ParseUserSettings(text.c_str());
    // The two paths are set only when the file has them, else the pages keep their current values;
    // the host name and list flag are always passed on.
    if (s.hasScanpath)
        General()->setScanpath(s.scanpath.c_str());
    if (s.hasOcrpath)
        General()->setOcrpath(s.ocrpath.c_str());
    Network()->setHostname(s.pcname.c_str());
    Network()->setPCNameListUp(s.listUp);
}

bool CMainTabs::WriteFile()
{
    const std::string dir = qdxrHomeDir() + QDXR_SETTINGS_DIR;
    const std::string path = settingsPath();
    // The file lives inside this directory, so it is made first if absent.
    MakeDirIfMissing(dir);
    // pcListUp is stored as "1" or "0".
    const bool ok = WriteSettingsFile(path.c_str(), {{"scanpath", General()->getScanpath()},
                                                     {"ocrpath", General()->getOcrpath()},
                                                     {"pcname", Network()->getHostname()},
                                                     {"pcListUp", Network()->getPCNameListUp() ? "1" : "0"}});
    if (ok)
        return true;
    fprintf(stderr, "CMainTabs::WriteFile() can't open file.\n");
    myDbgFunc("CMainTabs::WriteFile() can't open file.\n");
    // Nothing was saved: the user must hear of it, and the window stays.
    const std::string msg = "The settings could not be saved to " + path + ".";
    xMessageBox(xGetMainWin(), MB_ICONERROR | MB_OK, nullptr, msg.c_str());
    return false;
}
