// A small class library over GTK+ 2 in the manner of a classic Windows
// framework: an application object, windows, modal dialogs run with
// DoModel, and controls that report user actions to their parent as
// notifications carrying a numeric control ID.
//
// Ownership: a wrapper holds one GTK reference on its widget (Attach) and
// drops it when deleted; a GTK container holds its own, so layout wrappers
// may be deleted right after their children are packed. Handlers are
// disconnected when their wrapper goes, so GTK never calls a dead object.
//
// A "true" result of the library is -1 (all bits set), "false" 0.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

constexpr int xTRUE = -1;
constexpr int xFALSE = 0;
constexpr unsigned xNO_ID = 0xFFFFFFFFu;

class xWidget {
public:
    xWidget(xWidget* parent = nullptr, unsigned id = xNO_ID);
    virtual ~xWidget();
    xWidget(const xWidget&) = delete;
    xWidget& operator=(const xWidget&) = delete;

    virtual GtkWidget* GetMnemonicWidget();
    virtual void ShowAll();
    virtual void Show(int show);
    virtual void Enable(int enable);
    virtual void SetSize(int width, int height);
    virtual void GetSize(int* width, int* height);
    virtual void SetTooltipText(const char* text);
    // Notifications climb the parent chain until a class overrides them.
    virtual void OnNofityBtnClicked(unsigned id);
    virtual void OnNofitySelectChanged(unsigned id);
    virtual void OnNofityChanged(unsigned id);
    virtual void OnNofityValueChanged(unsigned id);
    virtual int OnNofityDrawing(unsigned id, GdkEventExpose* event);
    virtual void OnNofityFocusChange(unsigned id, short in);
    virtual int OnDelete();
    virtual void OnDestroy();
    virtual void OnFocusChange(short in);

    void Attach(GtkWidget* widget);
    void UnAttach();
    // Destroys the GTK widget and gives up every reference this wrapper held.
    void Destroy();
    GtkWidget* GetWidget() const { return m_pWidget; }
    xWidget* GetParent() const { return m_pParent; }
    unsigned GetID() const { return m_nID; }
    // Puts an event of `type` for the widget's own GDK window on the queue.
    void SendEvent(GdkEventType type);
    // A parentless wrapper (ID minus one) around an existing widget.
    static xWidget* CreateWith(GtkWidget* widget);

protected:
    GtkWidget* m_pWidget = nullptr;
    xWidget* m_pParent;
    unsigned m_nID;
};

class xContainer : public xWidget {
public:
    using xWidget::xWidget;
    virtual void AppendChild(xWidget* child);
    virtual void SetBorderWidth(unsigned width);
};

class xBin : public xContainer {
public:
    using xContainer::xContainer;
    virtual void ChildEnable(int enable);
};

class xWindow : public xBin {
public:
    explicit xWindow(xWindow* parent = nullptr);
    ~xWindow() override;
    virtual void SetWindowText(const char* text);
    virtual void SetPosition(GtkWindowPosition pos);
    virtual void SetResizable(int resizable);
    virtual void SetIcon(unsigned short imageId);
    virtual void OnCreate();
    GtkWindow* GetWindow() const { return GTK_WINDOW(m_pWidget); }

protected:
    struct NoWidget {};
    // For subclasses that create a window of another kind.
    xWindow(xWindow* parent, NoWidget);
};

class xBox;

class xDialog : public xWindow {
public:
    explicit xDialog(xWindow* parent);
    ~xDialog() override;
    // Runs the dialog: 1 for OK, 2 for Cancel and for any close without a
    // positive response.
    virtual int DoModel();
    virtual GtkWidget* AddButton(const char* stockId, int response);
    virtual void SetDefaultResponse(int response);
    virtual int OnBeforeResponse(int response);
    virtual void OnInitDialog();
    virtual void OnEndDialog(int result);
    xBox* GetContent() const { return m_pContent.get(); }
    // Ends a running DoModel with `response` (main thread only).
    void EndDialog(int response);

private:
    std::unique_ptr<xBox> m_pContent;
};

class xLabel : public xWidget {
public:
    xLabel(xWidget* parent, const char* text);
    virtual void SetWindowText(const char* text);
    virtual void SetAlignment(float x, float y);
    virtual void SetMnemonic(xWidget* target);
    std::string GetWindowText() const;
};

class xImage : public xWidget {
public:
    explicit xImage(xWidget* parent);
    virtual void SetImage(unsigned short imageId);
    virtual void SetImage(GdkPixbuf* pixbuf);
    void SetStock(const char* stockId, GtkIconSize size);
};

class xProgressBar : public xWidget {
public:
    xProgressBar(xWidget* parent, unsigned id);
};

class xBox : public xContainer {
public:
    // vertical: a GtkVBox, else a GtkHBox.
    xBox(int vertical, int homogeneous, int spacing);
    // Wraps an existing box (a dialog's content area).
    explicit xBox(GtkWidget* existing);
    virtual void AppendChild(xWidget* child, int expand, int fill, unsigned padding);
    virtual void AppendChildEnd(xWidget* child, int expand, int fill, unsigned padding);
    using xContainer::AppendChild;
};

class xButtonBox : public xContainer {
public:
    xButtonBox(int vertical, GtkButtonBoxStyle layout, int spacing);
};

class xPaned : public xContainer {
public:
    explicit xPaned(int vertical);
    virtual void AppendChild1(xWidget* child, int resize, int shrink);
    virtual void AppendChild2(xWidget* child, int resize, int shrink);
};

class xTable : public xContainer {
public:
    xTable(unsigned rows, unsigned columns, int homogeneous);
    virtual void AppendChild(xWidget* child, unsigned column, unsigned row, unsigned columns, unsigned rows,
                             unsigned xoptions, unsigned yoptions, unsigned xpadding, unsigned ypadding);
    using xContainer::AppendChild;
};

class xNoteBook : public xContainer {
public:
    xNoteBook(xWidget* parent, unsigned id);
    virtual void OnSwitchPage(unsigned page);
    void AppendPage(xWidget* page, const char* title);
    void AppendPage(xWidget* page, xWidget* label);
    GtkNotebook* GetNotebook() const { return GTK_NOTEBOOK(m_pWidget); }
};

class xButtonBase : public xBin {
public:
    using xBin::xBin;
    virtual void SetWindowText(const char* text);
    virtual void SetImage(unsigned short imageId);
    virtual void OnClicked();

protected:
    void ConnectClicked();
    std::unique_ptr<xImage> m_pImage;
};

class xButton : public xButtonBase {
public:
    // With both a text and an image: the image and a mnemonic label side by side.
    xButton(xWidget* parent, unsigned id, const char* text, unsigned short imageId = 0,
            const char* stockId = nullptr);

private:
    xLabel* m_pLabel = nullptr;  // owned by GTK
};

class xStockButton : public xButtonBase {
public:
    xStockButton(xWidget* parent, unsigned id, const char* stockId);
};

class xToggleButton : public xButtonBase {
public:
    xToggleButton(xWidget* parent, unsigned id, const char* text);
    void OnClicked() override;
    // A programmatic change is not reported.
    void SetCheck(int check);
    int GetCheck() const;

private:
    bool m_guard = false;
};

class xCheckBox : public xButtonBase {
public:
    xCheckBox(xWidget* parent, unsigned id, const char* text);
    // Reported like a user click.
    void SetCheck(int check);
    int GetCheck() const;

protected:
    struct NoWidget {};
    xCheckBox(xWidget* parent, unsigned id, NoWidget);
};

class xRadioBox : public xCheckBox {
public:
    // group: another radio box of the same group, or null for a new group.
    xRadioBox(xWidget* parent, unsigned id, const char* text, xRadioBox* group);
};

class xFrame : public xBin {
public:
    explicit xFrame(const char* title);
    ~xFrame() override;
    virtual void SetMnemonic(xWidget* target);

private:
    std::unique_ptr<xLabel> m_pTitle;
};

class xHelpTip : public xBin {
public:
    static constexpr unsigned kHideDelayMs = 2000;
    xHelpTip(xWidget* parent, const char* text, unsigned short imageId = 0, const char* stockId = nullptr);
    ~xHelpTip() override;
    void Show(int show) override;
    virtual void SetWindowText(const char* text);
    virtual void OnTimeout();
    void OnPointer(int inside);
    // Where the popup goes for a parent whose bottom-right corner is (x, y).
    static int ClampX(int x, int popupWidth, int screenWidth);

private:
    void StopTimer();
    void StartTimer();
    void DisconnectTop();
    GtkWidget* m_label = nullptr;
    guint m_timer = 0;
    gulong m_topHandler = 0;
    GtkWidget* m_top = nullptr;
    static gboolean TimeoutCb(gpointer self);
    static void TopEventCb(GtkWidget*, GdkEvent* ev, gpointer self);
};

class xEntry : public xWidget {
public:
    xEntry(xWidget* parent, unsigned id, int widthChars = -1);
    virtual void SetWindowText(const char* text);
    virtual std::string GetWindowText();
    virtual void SetReadOnly(int readOnly);
    virtual void SetPassword(int password);
    virtual void SetPasswordChar(char c);
    virtual void SetLimitText(int limit);
    virtual int GetLimitText();
    virtual void OnChanged();
};

class xEntryNoWide : public xEntry {
public:
    static constexpr unsigned kRuleOn = 0x1000;
    static constexpr unsigned kDigits = 0x1;
    static constexpr unsigned kAlnum = 0x2;
    static constexpr unsigned kNoSlash = 0x10;
    static constexpr unsigned kValidSet = 0x20;
    static constexpr unsigned kPrintable = 0x10000000;

    xEntryNoWide(xWidget* parent, unsigned id, int widthChars, unsigned rule);
    void SetInputRule(unsigned rule, const char* validChars);
    // The bytes of `text` the rule accepts (the rule's filtered copy).
    std::string Filter(const std::string& text) const;
    virtual void OnInsertText(char* text, int length, int* position);

private:
    unsigned m_rule;
    std::string m_valid;
    bool m_hasValid = false;
};

// A list store of three text columns plus item data and an icon.
class xListBase : public xWidget {
public:
    xListBase(xWidget* parent, unsigned id);
    virtual void Clear();
    virtual int GetCount();
    virtual int GetCurSel() = 0;
    virtual int SetCurSel(int index) = 0;
    virtual int AddString(const char* text, void* data = nullptr, unsigned short imageId = 0);
    virtual int AddString2(const char* c0, const char* c1, const char* c2);
    virtual void SetItemData(int index, void* data);
    virtual void* GetCurSelItemData();
    // Newly allocated (g_free), or null.
    virtual char* GetCurSelString();
    virtual int SetCurSelByText(const char* text);
    virtual int FindByItemData(void* data);
    virtual int SetCurSelByItemData(void* data);
    // Column 1 of row `index`, newly allocated (g_free), or null.
    virtual char* GetString(int index);
    virtual void* GetItemData(int index);
    virtual void SetItemIcon(int index, GdkPixbuf* pixbuf);
    virtual void SetItemIcon(int index, const char* stockId);
    virtual void OnSelectChanged() = 0;
    // Column `column` of row `index` (empty when there is no such row).
    std::string GetText(int index, int column);
    ~xListBase() override;

protected:
    bool Iter(int index, GtkTreeIter* it);
    GtkListStore* m_store;
};

class xListBox : public xListBase {
public:
    xListBox(xWidget* parent, unsigned id, const char* title0, const char* title1, const char* title2);
    ~xListBox() override;
    GtkWidget* GetMnemonicWidget() override;
    int GetCurSel() override;
    int SetCurSel(int index) override;
    void OnSelectChanged() override;
    GtkTreeView* GetTreeView() const { return GTK_TREE_VIEW(m_tree); }

private:
    GtkWidget* m_tree;
};

class xComboBox : public xListBase {
public:
    xComboBox(xWidget* parent, unsigned id);
    int GetCurSel() override;
    int SetCurSel(int index) override;
    void OnSelectChanged() override;
};

class xTabBase : public xWidget {
public:
    xTabBase(xNoteBook* parent, const char* title, unsigned id);
    ~xTabBase() override;
    virtual xLabel* GetLab();
    virtual int IsShow();
    virtual void SetActive();
    virtual void SetWindowText(const char* text);
    virtual void OnInitDialog();
    virtual void OnActive();
    virtual int OnApply();
    virtual void OnOK();
    virtual void OnReset();
    virtual void OnCancel();
    virtual int BeforePrinterChange(const char* name);

protected:
    xNoteBook* m_pBook;
    std::unique_ptr<xLabel> m_pLab;
};

class xApp {
public:
    xApp();
    virtual ~xApp();
    xApp(const xApp&) = delete;
    xApp& operator=(const xApp&) = delete;
    virtual int InitInstance();
    virtual void ExitInstance();
    int Start(int argc, char** argv);
    void Run();
    xWindow* m_pMainWnd = nullptr;
    static xApp* m_Instance;

private:
    static void DestroyCb(GtkWidget*, gpointer self);
};

xApp* xGetApp();

// Message-box types: icon in the mask 0xF0, buttons in 0x0F.
enum : int {
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_OK = 0,
    MB_OKCANCEL = 1,
    MB_YESNOCANCEL = 3,
    MB_YESNO = 4,
    MB_NOCANCEL = 6,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// Shows `text` as it is (never as a format) in a modal message box; returns
// the ID of the button pressed, or the last button's ID when it was closed.
int xMessageBox(xWindow* parent, int type, const char* title, const char* text);
