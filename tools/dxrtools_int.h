// Private to the configuration tool: its application, window, tab set,
// pages and search dialog.
#pragma once

#include "cancel.h"
#include "netdev.h"
#include "rctfile.h"
#include "textids.h"
#include "xwidgets.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// One found scanner.
struct _MACHINEINFO {
    char szModel[256];    // vendor text, a blank, model name without suffixes
    char szMachine[256];  // SNMP system name
    char szIP[32];        // dotted decimal
};

// Settings values are kept to what the file's readers take.
constexpr size_t kSettingsValueMax = 511;

// The broadcast search: every device answering the discovery object and
// the three queries, in answer order. Stops early (empty result) once
// `cancel` is raised.
std::vector<_MACHINEINFO> searchMachine(const CancelToken* cancel = nullptr);

class CDlgWait;
// The search as a wait dialog's work: `found` gets the result unless the
// wait was cancelled.
std::function<void(const CancelToken&)> SearchWork(std::vector<_MACHINEINFO>* found);

// Model text of a device: vendor, a blank, the model without its "_x"
// suffixes, cut to the record's field.
void BuildModelText(char* out, size_t size, const char* vendor, const char* model);

class CMainTabs;

class CMainWin : public xWindow {
public:
    CMainWin();
    ~CMainWin() override;
    void OnNofityBtnClicked(unsigned id) override;
    void OnNofitySelectChanged(unsigned id) override;
    int OnDelete() override;
    void OnCreate() override;
    void SetModified(int flag);
    int GetModified() const { return m_bModified; }
    // The language file's text, else the compiled-in one, else null.
    const char* LoadDlgString(unsigned short dialog, unsigned short id);
    // The same with the English default written where the text is used.
    const char* Text(const RcText& text);
    void InitTabs();
    // Hands the start-up search's result to the Network page.
    void SetMachines(std::vector<_MACHINEINFO> machines);

private:
    CRctFile m_rct;
    std::unique_ptr<xStockButton> m_btnOK, m_btnCancel, m_btnApply;
    std::unique_ptr<CMainTabs> m_pTabs;
    int m_bModified = 0;
    bool m_applying = false;  // an Apply (or OK) is under way
};

CMainWin* xGetMainWin();

class CMainApp : public xApp {
public:
    int InitInstance() override;
    void ExitInstance() override;
};

class CTabGeneral;
class CTabNetwork;

class CMainTabs : public xNoteBook {
public:
    explicit CMainTabs(xWidget* parent);
    ~CMainTabs() override;
    void OnSwitchPage(unsigned page) override;
    virtual void OnInitDialog();
    virtual int OnApply();
    virtual void OnOK();
    virtual void OnReset();
    virtual void OnCancel();
    void ShowTab(int index, int show);
    void ReadFile();
    // False when the file could not be written (the values stay modified).
    bool WriteFile();
    CTabGeneral* General() const;
    CTabNetwork* Network() const;

private:
    std::unique_ptr<xTabBase> m_pTabs[2];
};

class CTabGeneral : public xTabBase {
public:
    CTabGeneral(CMainTabs* parent, const char* title, unsigned id);
    ~CTabGeneral() override;
    void OnNofityBtnClicked(unsigned id) override;
    void OnNofityChanged(unsigned id) override;
    void OnInitDialog() override;
    void OnActive() override;
    int OnApply() override;
    void OnReset() override;
    void setScanpath(const char* path);
    const std::string& getScanpath() const { return m_scanpath; }
    void setOcrpath(const char* path);
    const std::string& getOcrpath() const { return m_ocrpath; }

private:
    void Refuse(const RcText& text);
    std::unique_ptr<xFrame> m_scanFrame, m_ocrFrame;
    std::unique_ptr<xLabel> m_scanLabel, m_ocrLabel;
    std::unique_ptr<xButton> m_scanBrowse, m_ocrBrowse;
    std::unique_ptr<xEntry> m_scanEntry, m_ocrEntry;
    std::string m_scanpath, m_ocrpath;
};

class CTabNetwork : public xTabBase {
public:
    CTabNetwork(CMainTabs* parent, const char* title, unsigned id);
    ~CTabNetwork() override;
    void OnNofityBtnClicked(unsigned id) override;
    void OnNofitySelectChanged(unsigned id) override;
    void OnNofityChanged(unsigned id) override;
    void OnInitDialog() override;
    void OnActive() override;
    int OnApply() override;
    void OnReset() override;
    void SetMachineList();
    void setMachines(std::vector<_MACHINEINFO> machines) { m_machines = std::move(machines); }
    // The settings file now holds what was applied.
    void OnSaved();
    void setHostname(const char* name);
    const std::string& getHostname() const { return m_hostname; }
    void setPCNameListUp(bool listUp);
    int getPCNameListUp() const { return m_listUp ? 1 : 0; }
    // The PC-name rules, on a copy.
    static std::string ValidateHostName(const std::string& name);
    static const char kValidChars[];

private:
    void Search();
    void Configure();
    std::vector<_MACHINEINFO> m_machines;
    std::string m_hostname;
    std::string m_fileName;  // the PC name the settings file holds: the one registered before
    int m_listUp = 1;
    bool m_building = true;
    std::unique_ptr<xFrame> m_frame;
    std::unique_ptr<xCheckBox> m_check;
    std::unique_ptr<xLabel> m_nameLabel, m_caption;
    std::unique_ptr<xEntryNoWide> m_nameEntry;
    std::unique_ptr<xListBox> m_list;
    std::unique_ptr<xButton> m_search, m_configure;
};

// The parts of a dialog that waits on a worker: a label above a progress
// bar, and Cancel (response 3) at the end of a button row.
struct WaitDialogParts {
    std::unique_ptr<xLabel> label;
    std::unique_ptr<xProgressBar> progress;
    std::unique_ptr<xStockButton> cancel;
};

// The one dialog that waits on a worker: the search at start, the Search
// button and Apply. The work runs on a thread of its own ("dxrtools-wait")
// with the dialog's cancel token and calls no GTK function; the bar pulses
// while it runs. Cancel, closing the dialog, or closing the main window
// raises the token; DoModel returns only once the worker is joined, the
// main loop running meanwhile so that the main window keeps answering.
class CDlgWait : public xDialog {
public:
    using Work = std::function<void(const CancelToken&)>;
    CDlgWait(xWindow* parent, const char* label, Work work);
    ~CDlgWait() override;
    // 1 once the work ended by itself, 2 when it was cancelled.
    int DoModel() override;
    void OnNofityBtnClicked(unsigned id) override;
    void OnInitDialog() override;
    void OnEndDialog(int result) override;
    // The main window was closed while this waited: the tool is to end.
    bool MainWindowClosed() const { return m_mainClosed; }

private:
    struct Shared {
        CancelToken cancel;
        // Raised by the worker as it ends. It calls no GLib function: the
        // main loop watches this token's descriptor instead.
        CancelToken finished;
        CDlgWait* dialog = nullptr;  // main thread only; null once it ended
    };
    static gboolean Deliver(gint fd, GIOCondition cond, gpointer shared);
    static gboolean Pulse(gpointer dialog);
    static void FilterEvent(GdkEvent* event, gpointer dialog);
    void Join();
    Work m_work;
    WaitDialogParts m_parts;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
    guint m_pulse = 0;
    bool m_mainClosed = false;
    bool m_building = true;
};

// What one Apply sends: the withdrawal of the name registered before, then
// the registration of the name applied; either may be empty.
struct RegisterPlan {
    std::vector<_MACHINEINFO> devices;
    std::string unregisterName;
    std::string registerName;
};

// The plan for applying `name` with the list-up box `listUp` when the
// settings file holds `fileName`. Names are compared as they go on the
// wire (their first 15 characters).
RegisterPlan PlanRegistration(std::vector<_MACHINEINFO> devices, const std::string& fileName,
                              const std::string& name, bool listUp);

// The text of the box telling the devices that did not accept the
// registration, one line each; empty when every device accepted. `results`
// holds one entry per device; a device without one did not answer.
std::string RegistrationFailures(const std::vector<_MACHINEINFO>& devices, const std::vector<NetRegResult>& results,
                                 const char* heading, const char* refused, const char* noAnswer);

// Apply's work: the withdrawal, then the registration (results one per
// device of the plan; left empty when cancelled before it).
void RunRegistration(const RegisterPlan& plan, const CancelToken& cancel, std::vector<NetRegResult>* results);

// Starts `program` with the single argument `arg` without waiting; the
// child is reaped by the main loop. False when it could not be started.
bool LaunchDetached(const char* program, const char* arg);
