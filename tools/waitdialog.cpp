// The one dialog that waits on a worker thread.
#include "dbglog.h"
#include "dxrtools_int.h"
#include "xguard.h"

#include <glib-unix.h>
#include <pthread.h>

namespace {

constexpr guint kPulseMs = 100;

// The wait dialog running now, if any (main thread only): closing the main
// window ends its wait.
CDlgWait* g_running = nullptr;

}  // namespace

CDlgWait::CDlgWait(xWindow* parent, const char* label, Work work) : xDialog(parent), m_work(std::move(work))
{
    SetWindowText("");
    m_parts.label = std::make_unique<xLabel>(this, label);
    m_parts.label->SetAlignment(0, 0.5f);
    m_parts.progress = std::make_unique<xProgressBar>(this, 4);
    m_parts.cancel = std::make_unique<xStockButton>(this, 3, GTK_STOCK_CANCEL);
    GetContent()->AppendChild(m_parts.label.get(), 0, 0, 0);
    GetContent()->AppendChild(m_parts.progress.get(), 0, 0, 0);
    xBox hbox(0, 0, 10);
    xButtonBox bbox(0, GTK_BUTTONBOX_END, 10);
    bbox.AppendChild(m_parts.cancel.get());
    hbox.AppendChild(&bbox, 1, 1, 0);
    GetContent()->AppendChild(&hbox, 0, 0, 0);
    m_shared = std::make_shared<Shared>();
    m_building = false;
}

CDlgWait::~CDlgWait()
{
    m_shared->dialog = nullptr;
    Join();
}

void CDlgWait::OnInitDialog()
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
    m_shared->dialog = this;
    m_pulse = g_timeout_add(kPulseMs, Pulse, this);
    std::shared_ptr<Shared> shared = m_shared;
    // Its end reaches the dialog through the main loop (Deliver), which also
    // wakes Join.
    auto* held = new std::shared_ptr<Shared>(shared);
    GDestroyNotify release = [](gpointer p) { delete static_cast<std::shared_ptr<Shared>*>(p); };
    if (shared->finished.fd() >= 0) {
        g_unix_fd_add_full(G_PRIORITY_DEFAULT, shared->finished.fd(), G_IO_IN, Deliver, held, release);
    } else {
        // No descriptor to spare: the loop looks at the flag instead.
        GSourceFunc look = [](gpointer p) -> gboolean {
            if (!(*static_cast<std::shared_ptr<Shared>*>(p))->finished.raised())
                return G_SOURCE_CONTINUE;
            return Deliver(-1, G_IO_IN, p);
        };
        g_timeout_add_full(G_PRIORITY_DEFAULT, kPulseMs, look, held, release);
    }
    m_thread = std::thread([shared, work = m_work] {
        pthread_setname_np(pthread_self(), "dxrtools-wait");
        struct Done {
            std::shared_ptr<Shared> shared;
            ~Done() { shared->finished.raise(); }
        } done{shared};
        try {
            work(shared->cancel);
        } catch (const std::exception& e) {
            // Work that failed ends with what it left; the caller tells.
            DBG("wait worker: %s\n", e.what());
        }
    });
}

gboolean CDlgWait::Deliver(gint, GIOCondition, gpointer p)
{
    return Guard("wait ended", G_SOURCE_REMOVE, [&] {
        Shared& shared = **static_cast<std::shared_ptr<Shared>*>(p);
        if (!shared.cancel.raised() && shared.dialog)
            shared.dialog->EndDialog(1);
        return G_SOURCE_REMOVE;
    });
}

gboolean CDlgWait::Pulse(gpointer p)
{
    auto* dlg = static_cast<CDlgWait*>(p);
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(dlg->m_parts.progress->GetWidget()));
    return TRUE;
}

// A modal dialog's grab makes GTK drop the main window's close: it is
// caught here and ends the wait instead.
void CDlgWait::FilterEvent(GdkEvent* event, gpointer p)
{
    auto* dlg = static_cast<CDlgWait*>(p);
    CMainWin* win = xGetMainWin();
    if (event->type == GDK_DELETE && win && win->GetWidget() &&
        event->any.window == gtk_widget_get_window(win->GetWidget()) && dlg == g_running && !dlg->m_mainClosed) {
        DBG("main window closed while waiting\n");
        dlg->m_mainClosed = true;
        dlg->EndDialog(2);
        return;
    }
    gtk_main_do_event(event);
}

void CDlgWait::OnNofityBtnClicked(unsigned id)
{
    if (m_building || id != 3)
        return;
    DBG("wait cancelled\n");
    EndDialog(2);
}

void CDlgWait::OnEndDialog(int result)
{
    m_shared->dialog = nullptr;
    if (result != 1)
        m_shared->cancel.raise();
}

int CDlgWait::DoModel()
{
    CDlgWait* outer = g_running;
    g_running = this;
    gdk_event_handler_set(FilterEvent, this, nullptr);
    const int result = xDialog::DoModel();
    Join();
    g_running = outer;
    if (outer)
        gdk_event_handler_set(FilterEvent, outer, nullptr);
    else
        gdk_event_handler_set([](GdkEvent* e, gpointer) { gtk_main_do_event(e); }, nullptr, nullptr);
    if (m_mainClosed)
        gtk_main_quit();
    return m_mainClosed ? 2 : result;
}

void CDlgWait::Join()
{
    if (m_pulse) {
        g_source_remove(m_pulse);
        m_pulse = 0;
    }
    if (!m_thread.joinable())
        return;
    m_shared->cancel.raise();
    // The work returns soon after the token is raised; meanwhile the main
    // loop goes on, so the main window keeps answering. The worker's last
    // act (Deliver) wakes this loop.
    while (!m_shared->finished.raised())
        g_main_context_iteration(nullptr, TRUE);
    m_thread.join();
}
