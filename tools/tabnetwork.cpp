// The Network page: PC name, listing switch, found scanners, registration.
#include "dbglog.h"
#include "dxrtools_int.h"
#include "hostname.h"
#include "netdev.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Set of characters the PC-name entry accepts, handed to its input rule.
const char CTabNetwork::kValidChars[] = QDXR_PCNAME_CHARS;

namespace {
const GtkAttachOptions kFill = GTK_FILL;
const GtkAttachOptions kExpandFill = GtkAttachOptions(GTK_EXPAND | GTK_FILL);
// Upper bound on the PC-name length, given to the entry's text limit.
constexpr int kPcNameMax = 15;
}  // namespace

std::string CTabNetwork::ValidateHostName(const std::string& name)
{
    // The zeroed buffer and the copy of at most size − 1 characters keep the result terminated,
    // even when the name is too long for it.
    char buf[QDXR_HOSTNAME_SIZE] = {};
    name.copy(buf, sizeof buf - 1);
    ::ValidateHostName(buf);
    // Returns the buffer as the global routine of the same name leaves it.
    return buf;
}

CTabNetwork::CTabNetwork(CMainTabs* parent, const char* title, unsigned id) : xTabBase(parent, title, id)
{
    // The name the routine yields for empty input serves as the start value, until setHostname
    // replaces it.
    m_hostname = ValidateHostName("");
    DBG("hostname=(%s)\n", m_hostname.c_str());

    CMainWin* win = xGetMainWin();
    xBox vbox(1, 0, 6);
    vbox.SetBorderWidth(6);
    Attach(vbox.GetWidget());

    m_frame = std::make_unique<xFrame>(win->Text(rctext::kListUpFrame));
    m_check = std::make_unique<xCheckBox>(this, 5, win->Text(rctext::kListUpCheck));
    m_nameLabel = std::make_unique<xLabel>(this, win->Text(rctext::kPcName));
    m_nameLabel->SetAlignment(0, 0.5f);
    // Entry id 2 is the only edit OnNofityChanged reacts to. Its input rule admits only
    // kValidChars.
    m_nameEntry = std::make_unique<xEntryNoWide>(this, 2, -1, xEntryNoWide::kRuleOn | xEntryNoWide::kValidSet);
    m_nameEntry->SetInputRule(xEntryNoWide::kRuleOn | xEntryNoWide::kValidSet, kValidChars);
    m_nameEntry->SetLimitText(kPcNameMax);
    {
        xTable table(2, 2, 0);
        table.AppendChild(m_check.get(), 0, 0, 2, 1, kExpandFill, kFill, 2, 2);
        table.AppendChild(m_nameLabel.get(), 0, 1, 1, 2, kFill, kFill, 2, 2);
        table.AppendChild(m_nameEntry.get(), 1, 1, 1, 1, kExpandFill, kFill, 2, 2);
        m_frame->AppendChild(&table);
    }
    m_caption = std::make_unique<xLabel>(this, win->Text(rctext::kDeviceFrame));
    m_caption->SetAlignment(0, 0.5f);
    // Column 2 holds the address that Configure turns into a URL.
    m_list = std::make_unique<xListBox>(this, 55, win->Text(rctext::kColumnModel),
                                        win->Text(rctext::kColumnMachine), win->Text(rctext::kColumnAddress));
    m_search = std::make_unique<xButton>(this, 53, win->Text(rctext::kSearch));
    m_configure = std::make_unique<xButton>(this, 54, win->Text(rctext::kConfigure));

    vbox.AppendChild(m_frame.get(), 0, 0, 2);
    vbox.AppendChild(m_caption.get(), 0, 0, 2);
    vbox.AppendChild(m_list.get(), 1, 1, 2);
    xBox buttons(0, 0, 0);
    buttons.SetBorderWidth(6);
    buttons.AppendChild(m_search.get(), 0, 0, 2);
    buttons.AppendChildEnd(m_configure.get(), 0, 0, 2);
    vbox.AppendChild(&buttons, 0, 0, 2);
    // The handlers return early while m_building is set. Clearing it here lets them act on the
    // user's input.
    m_building = false;
}

CTabNetwork::~CTabNetwork() = default;

void CTabNetwork::SetMachineList()
{
    // Rebuilds the rows from m_machines in order: model, machine name, address.
    m_list->Clear();
    for (const _MACHINEINFO& m : m_machines)
        m_list->AddString2(m.szModel, m.szMachine, m.szIP);
}

void CTabNetwork::setHostname(const char* name)
{
    // A null or empty name is ignored. Longer names are cut to QDXR_HOSTNAME_SIZE − 1 characters.
    if (name && *name)
        m_hostname.assign(name, strnlen(name, QDXR_HOSTNAME_SIZE - 1));
}

void CTabNetwork::setPCNameListUp(bool listUp)
{
    m_listUp = listUp ? 1 : 0;
}

void CTabNetwork::OnInitDialog()
{
    DBG("CTabNetwork::OnInitDialog %s\n", m_hostname.c_str());
    // m_fileName keeps the name as loaded. OnApply passes it to PlanRegistration as the name the
    // devices knew before.
    m_fileName = m_hostname;
    SetMachineList();
    m_nameEntry->SetWindowText(m_hostname.c_str());
    m_check->SetCheck(m_listUp ? xTRUE : xFALSE);
    // SetCheck reports no click when the state did not change.
    m_nameEntry->Enable(m_check->GetCheck());
    // No row is selected yet, so there is nothing to configure.
    m_configure->Enable(xFALSE);
}

void CTabNetwork::OnActive() {}
void CTabNetwork::OnReset() {}

void CTabNetwork::OnNofityChanged(unsigned id)
{
    if (m_building || id != 2)
        return;
    xGetMainWin()->SetModified(xTRUE);
    m_hostname = m_nameEntry->GetWindowText();
}

void CTabNetwork::OnNofitySelectChanged(unsigned id)
{
    if (m_building || id != 55)
        return;
    // A negative current selection means no row, and the button is disabled.
    m_configure->Enable(m_list->GetCurSel() >= 0 ? xTRUE : xFALSE);
}

void CTabNetwork::OnNofityBtnClicked(unsigned id)
{
    if (m_building)
        return;
    switch (id) {
    case 5:
        // The checkbox decides whether the PC name can be edited.
        m_nameEntry->Enable(m_check->GetCheck());
        xGetMainWin()->SetModified(xTRUE);
        break;
    case 53:
        Search();
        break;
    case 54:
        Configure();
        break;
    default:
        break;
    }
}

void CTabNetwork::Search()
{
    CMainWin* win = xGetMainWin();
    std::vector<_MACHINEINFO> found;
    CDlgWait dlg(win, win->Text(rctext::kSearching), SearchWork(&found));
    // The list is filled only when the wait ends with 1. A cancel or a closed main window keeps
    // the previous list.
    if (dlg.DoModel() != 1)
        return;
    m_machines = std::move(found);
    SetMachineList();
    // Rebuilding the list drops the selection, so the button must follow.
    m_configure->Enable(xFALSE);
}

void CTabNetwork::Configure()
{
    const int row = m_list->GetCurSel();
    if (row < 0)
        return;
    const std::string url = "http://" + m_list->GetText(row, 2);
    const char* program = nullptr;
    // xdg-open is preferred, and gnome-open is the fallback. With neither one present nothing is
    // launched.
    if (access("/usr/bin/xdg-open", X_OK) == 0)
        program = "/usr/bin/xdg-open";
    else if (access("/usr/bin/gnome-open", X_OK) == 0)
        program = "/usr/bin/gnome-open";
    if (!program) {
        DBG("Error: xdg-open, gnome-open not exist\n");
        return;
    }
    LaunchDetached(program, url.c_str());
}

int CTabNetwork::OnApply()
{
    const bool listUp = m_check->GetCheck() != 0;
    std::string name = m_nameEntry->GetWindowText();
    // An empty entry falls back to the validated default name.
    if (name.empty())
        name = ValidateHostName("");
    // The name registered is the one written to the file.
    m_hostname = name;
    // With no scanners listed there is nothing to register, and only the listing switch is taken.
    if (!m_machines.empty()) {
        CMainWin* win = xGetMainWin();
        RegisterPlan plan = PlanRegistration(m_machines, m_fileName, name, listUp);
        // An empty registerName in the plan means the run unregisters, which also picks the dialog
        // text.
        const bool registering = !plan.registerName.empty();
        std::vector<NetRegResult> results;
        CDlgWait dlg(win, win->Text(registering ? rctext::kRegistering : rctext::kUnregistering),
                     [&plan, &results](const CancelToken& cancel) { RunRegistration(plan, cancel, &results); });
        const int result = dlg.DoModel();
        // Cancelled: what reached the devices stays, nothing is saved.
        if (result != 1)
            return xFALSE;
        // Per-device failures are only reported for a registering run.
        const std::string failed =
            registering ? RegistrationFailures(plan.devices, results, win->Text(rctext::kRegisterFailed),
                                               win->Text(rctext::kRefused), win->Text(rctext::kNoAnswer))
                        : std::string();
        if (!failed.empty())
            xMessageBox(win, MB_ICONWARNING | MB_OK, nullptr, failed.c_str());
    }
    m_listUp = listUp ? 1 : 0;
    return xTRUE;
}

// After saving, the name just written becomes the one the next apply plans against.
void CTabNetwork::OnSaved() { m_fileName = m_hostname; }
