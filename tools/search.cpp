// The device search (worker side and its dialog) and the browser launch.
#include "dbglog.h"
#include "dxrtools_int.h"
#include "netdev.h"
#include "xguard.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// Workers still running after their dialog ended; joined at exit.
std::mutex g_workersMutex;
std::vector<std::thread> g_workers;

void copyField(char* out, size_t size, const std::string& s)
{
    size_t n = std::min(s.size(), size - 1);
    memcpy(out, s.data(), n);
    out[n] = '\0';
}

}  // namespace

void BuildModelText(char* out, size_t size, const char* vendor, const char* model)
{
    // "_x" suffixes go with the character after the underscore; a final
    // underscore goes alone.
    std::string m;
    for (const char* p = model; *p; ++p) {
        if (*p == '_') {
            if (p[1])
                ++p;
            continue;
        }
        m += *p;
    }
    DBG("Delete Suffix from Model Name.\n");
    copyField(out, size, std::string(vendor) + " " + m);
}

std::vector<_MACHINEINFO> searchMachine(const CancelToken* cancel)
{
    std::vector<_MACHINEINFO> found;
    std::vector<uint32_t> addrs(NETDEV_DISCOVERY_MAX_ANSWERS);
    int count = 0;
    if (DiscoverNetDevices(addrs.data(), int(addrs.size()), &count) != RET_SNMP_OK) {
        DBG("searchMachine do not find net scaner!\n");
        return found;
    }
    DBG("searchMachine %d answers\n", count);
    count = std::min(count, int(addrs.size()));
    if (cancelRaised(cancel))
        return {};
    // The answering devices are asked side by side; the list keeps the
    // order of their answers.
    std::vector<NetDeviceInfo> infos(static_cast<size_t>(count));
    QueryNetDevices(addrs.data(), count, 1, infos.data(), NETDEV_PASS_WIDTH, cancel);
    if (cancelRaised(cancel))
        return {};
    for (const NetDeviceInfo& d : infos) {
        DBG("device answered: %s\n", d.ip);
        if (d.rc != RET_SNMP_OK) {
            DBG("searchMachine: %s does not answer the queries\n", d.ip);
            continue;
        }
        _MACHINEINFO info{};
        BuildModelText(info.szModel, sizeof info.szModel, d.vendor, d.model);
        copyField(info.szMachine, sizeof info.szMachine, d.name);
        copyField(info.szIP, sizeof info.szIP, d.ip);
        found.push_back(info);
    }
    return found;
}

// ---------------------------------------------------------------------------

WaitDialogParts LayOutWaitDialog(xDialog* dlg, const char* label)
{
    WaitDialogParts p;
    p.label = std::make_unique<xLabel>(dlg, label);
    p.label->SetAlignment(0, 0.5f);
    p.progress = std::make_unique<xProgressBar>(dlg, 4);
    p.cancel = std::make_unique<xStockButton>(dlg, 3, GTK_STOCK_CANCEL);
    dlg->GetContent()->AppendChild(p.label.get(), 0, 0, 0);
    dlg->GetContent()->AppendChild(p.progress.get(), 0, 0, 0);
    xBox hbox(0, 0, 10);
    xButtonBox bbox(0, GTK_BUTTONBOX_END, 10);
    bbox.AppendChild(p.cancel.get());
    hbox.AppendChild(&bbox, 1, 1, 0);
    dlg->GetContent()->AppendChild(&hbox, 0, 0, 0);
    return p;
}

CDlgSearch::CDlgSearch(xWindow* parent, const char* label) : xDialog(parent)
{
    SetWindowText("");
    m_parts = LayOutWaitDialog(this, label);
    m_building = false;
}

CDlgSearch::~CDlgSearch()
{
    if (m_job) {
        m_job->cancel.raise();
        m_job->dialog = nullptr;
    }
    if (!m_thread.joinable())
        return;
    // A finished worker is joined now; only one still searching is left
    // for the end of the program, so searches do not pile up threads.
    if (m_job && m_job->done) {
        m_thread.join();
        return;
    }
    std::lock_guard<std::mutex> lock(g_workersMutex);
    g_workers.push_back(std::move(m_thread));
}

void CDlgSearch::OnInitDialog()
{
    gtk_window_set_deletable(GetWindow(), FALSE);
    SetResizable(xFALSE);
    // At start there is no main window yet: the dialog stands for the tool
    // (centred, with its title, in the task bar).
    if (!gtk_window_get_transient_for(GetWindow())) {
        gtk_window_set_position(GetWindow(), GTK_WIN_POS_CENTER);
        gtk_window_set_skip_taskbar_hint(GetWindow(), FALSE);
        if (CMainWin* win = xGetMainWin())
            SetWindowText(win->Text(rctext::kWindowTitle));
    }
    m_job = std::make_shared<SearchJob>();
    m_job->dialog = this;
    std::shared_ptr<SearchJob> job = m_job;
    // The worker calls no GTK function: its result reaches the dialog
    // through the main loop, and only if nobody ended the dialog meanwhile.
    m_thread = std::thread([job] {
        struct Done {
            SearchJob& job;
            ~Done() { job.done = true; }
        } done{*job};
        std::vector<_MACHINEINFO> result;
        try {
            result = searchMachine(&job->cancel);
        } catch (const std::exception& e) {
            // A search that failed is an empty one.
            DBG("search_thread: %s\n", e.what());
        }
        DBG("search_thread bCancel=%d\n", int(cancelRaised(&job->cancel)));
        if (cancelRaised(&job->cancel))
            return;
        job->result = std::move(result);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        g_idle_add(Deliver, new std::shared_ptr<SearchJob>(job));
        DBG("search_thread End\n");
    });
}

gboolean CDlgSearch::Deliver(gpointer p)
{
    std::unique_ptr<std::shared_ptr<SearchJob>> holder(static_cast<std::shared_ptr<SearchJob>*>(p));
    return Guard("search result", FALSE, [&] {
        SearchJob& job = **holder;
        if (!cancelRaised(&job.cancel) && job.dialog) {
            CDlgSearch* dlg = job.dialog;
            dlg->setMachines(std::move(job.result));
            dlg->EndDialog(1);
        }
        return FALSE;
    });
}

void CDlgSearch::OnNofityBtnClicked(unsigned id)
{
    if (m_building || id != 3)
        return;
    DBG("ID_SEARCH_CANCEL\n");
    if (m_job)
        m_job->cancel.raise();
    EndDialog(2);
}

void CDlgSearch::OnEndDialog(int)
{
    // Whatever ended the dialog, a late worker result is thrown away.
    if (m_job) {
        m_job->dialog = nullptr;
        m_job->cancel.raise();
    }
}

void JoinSearchWorkers()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(g_workersMutex);
        workers.swap(g_workers);
    }
    for (std::thread& t : workers)
        t.join();
}

// ---------------------------------------------------------------------------

bool LaunchDetached(const char* program, const char* arg)
{
    const char* name = strrchr(program, '/');
    name = name ? name + 1 : program;
    pid_t pid = fork();
    if (pid < 0) {
        DBG("fork failed for %s\n", program);
        return false;
    }
    if (pid == 0) {
        execl(program, name, arg, static_cast<char*>(nullptr));
        _exit(1);
    }
    // The main loop reaps it whenever it ends: no zombie, no waiting here.
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return true;
}
