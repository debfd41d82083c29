// Apply's registration pass: what it sends, its worker and dialog, and the
// report of the devices that did not accept it.
#include "dbglog.h"
#include "dxrtools_int.h"
#include "xguard.h"

#include <cstdio>

namespace {

// A name as the registration record carries it.
std::string wireName(const std::string& name) { return name.substr(0, sizeof(NetRegResult{}.sentName) - 1); }

// Device names come from the devices: whatever they hold, the box shows text.
std::string validText(const char* s)
{
    gchar* v = g_utf8_make_valid(s, -1);
    std::string out = v ? v : "";
    g_free(v);
    return out;
}

}  // namespace

RegisterPlan PlanRegistration(std::vector<_MACHINEINFO> devices, const std::string& fileName,
                              const std::string& name, bool listUp)
{
    RegisterPlan plan;
    plan.devices = std::move(devices);
    // The devices hold the name registered before; a new name or an
    // unticked box withdraws it, or it would stay on every device's list.
    if (!listUp || wireName(fileName) != wireName(name))
        plan.unregisterName = fileName;
    if (listUp)
        plan.registerName = name;
    return plan;
}

std::string RegistrationFailures(const std::vector<_MACHINEINFO>& devices, const std::vector<NetRegResult>& results,
                                 const char* heading, const char* refused, const char* noAnswer)
{
    std::string lines;
    for (size_t i = 0; i < devices.size(); ++i) {
        // A device the pass left without a result was not reached.
        const NetRegResult r = i < results.size() ? results[i] : NetRegResult{{}, NETDEV_REG_NO_ANSWER, 0, {}};
        if (r.outcome == NETDEV_REG_ACCEPTED)
            continue;
        std::string what;
        if (r.outcome == NETDEV_REG_REFUSED) {
            char code[16];
            snprintf(code, sizeof code, " (0x%02X)", unsigned(r.code) & 0xFFu);
            what = std::string(refused) + code;
        } else {
            what = noAnswer;
        }
        lines += "\n" + std::string(devices[i].szIP) + "  " + validText(devices[i].szMachine) + ": " + what;
    }
    return lines.empty() ? lines : heading + lines;
}

// ---------------------------------------------------------------------------

CDlgRegister::CDlgRegister(xWindow* parent, const char* label, RegisterPlan plan) : xDialog(parent)
{
    m_job = std::make_shared<RegisterJob>();
    m_job->plan = std::move(plan);
    SetWindowText("");
    m_parts = LayOutWaitDialog(this, label);
    m_building = false;
}

CDlgRegister::~CDlgRegister()
{
    m_job->dialog = nullptr;
    Join();
}

void CDlgRegister::OnInitDialog()
{
    gtk_window_set_deletable(GetWindow(), FALSE);
    SetResizable(xFALSE);
    m_job->dialog = this;
    std::shared_ptr<RegisterJob> job = m_job;
    // The worker calls no GTK function; its end reaches the dialog through
    // the main loop. It stops through the library's cancel token and is
    // always joined (Join), never left running.
    m_thread = std::thread([job] {
        // Whatever happens, the dialog and Join hear that the worker is done.
        struct Done {
            std::shared_ptr<RegisterJob> job;
            ~Done()
            {
                job->done = true;
                g_idle_add(Deliver, new std::shared_ptr<RegisterJob>(job));
            }
        } done{job};
        try {
            const RegisterPlan& plan = job->plan;
            std::vector<const char*> ips;
            for (const _MACHINEINFO& m : plan.devices)
                ips.push_back(m.szIP);
            const int n = int(ips.size());
            if (!plan.unregisterName.empty()) {
                DBG("unregister (%s) on %d devices\n", plan.unregisterName.c_str(), n);
                UnregisterPcOnDevices(ips.data(), n, plan.unregisterName.c_str());
            }
            if (!plan.registerName.empty() && !cancelRaised(&job->cancel)) {
                std::vector<NetRegResult> results(static_cast<size_t>(n));
                DBG("register (%s) on %d devices\n", plan.registerName.c_str(), n);
                RegisterPcOnDevices(ips.data(), n, plan.registerName.c_str(), results.data(), NETDEV_PASS_WIDTH,
                                    &job->cancel);
                job->results = std::move(results);
            }
        } catch (const std::exception& e) {
            // No results: every device is reported as not answering.
            DBG("register_thread: %s\n", e.what());
        }
    });
}

gboolean CDlgRegister::Deliver(gpointer p)
{
    std::unique_ptr<std::shared_ptr<RegisterJob>> holder(static_cast<std::shared_ptr<RegisterJob>*>(p));
    return Guard("registration done", FALSE, [&] {
        RegisterJob& job = **holder;
        if (!cancelRaised(&job.cancel) && job.dialog)
            job.dialog->EndDialog(1);
        return FALSE;
    });
}

void CDlgRegister::OnNofityBtnClicked(unsigned id)
{
    if (m_building || id != 3)
        return;
    DBG("registration cancelled\n");
    EndDialog(2);
}

void CDlgRegister::OnEndDialog(int result)
{
    m_job->dialog = nullptr;
    if (result != 1)
        m_job->cancel.raise();
}

int CDlgRegister::DoModel()
{
    const int result = xDialog::DoModel();
    Join();
    return result;
}

void CDlgRegister::Join()
{
    if (!m_thread.joinable())
        return;
    m_job->cancel.raise();
    // The pass returns soon after the flag is set; meanwhile the main loop
    // goes on, so the main window keeps answering. The worker's last act
    // (Deliver) wakes this loop.
    while (!m_job->done)
        g_main_context_iteration(nullptr, TRUE);
    m_thread.join();
}
