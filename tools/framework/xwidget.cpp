/*
 * Implements the wrapper layer shared by the framework's classes. Each xWidget holds one reference
 * to a GtkWidget, taken by Attach and released by UnAttach or Destroy. Notifications such as
 * clicks, changes and focus travel up the m_pParent chain until a class overrides them.
 * Containers, windows, labels, images and buttons add thin construction helpers, and every GTK
 * signal handler here runs its body through Guard. Window wrappers destroy their top-level window
 * with themselves, and xApp holds the application object, runs the GTK main loop and deletes the
 * main window when it closes.
 */
#include "rcres.h"
#include "xguard.h"
#include "xwidgets.h"

// ---------------------------------------------------------------------------
// xWidget
// ---------------------------------------------------------------------------

xWidget::xWidget(xWidget* parent, unsigned id) : m_pParent(parent), m_nID(id) {}

// Releases the reference without destroying the widget, so a container that holds it keeps it
// alive.
xWidget::~xWidget() { UnAttach(); }

void xWidget::Attach(GtkWidget* widget)
{
    // Any widget attached earlier is released first, so re-attaching never keeps a stale
    // reference.
    UnAttach();
    m_pWidget = widget;
    // A new widget is floating: taking it over makes this wrapper its owner
    // until a container takes its own reference.
    if (m_pWidget)
        g_object_ref_sink(m_pWidget);
}

void xWidget::UnAttach()
{
    if (!m_pWidget)
        return;
    GtkWidget* w = m_pWidget;
    // Cleared before the unref so that code running during finalization sees no widget.
    m_pWidget = nullptr;
    if (G_IS_OBJECT(w)) {
        // Removes every handler whose data is this wrapper, so no callback reaches the wrapper
        // after release.
        g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        g_object_unref(w);
    }
}

void xWidget::Destroy()
{
    if (!m_pWidget)
        return;
    // Held across UnAttach so that the widget lives until destroyed; then
    // this extra reference goes too.
    GtkWidget* w = GTK_WIDGET(g_object_ref(m_pWidget));
    UnAttach();
    gtk_widget_destroy(w);
    g_object_unref(w);
}

xWidget* xWidget::CreateWith(GtkWidget* widget)
{
    // The caller owns the returned wrapper and must delete it.
    auto* x = new xWidget(nullptr, xNO_ID);
    x->Attach(widget);
    return x;
}

GtkWidget* xWidget::GetMnemonicWidget() { return m_pWidget; }
void xWidget::ShowAll()
{
    if (m_pWidget)
        gtk_widget_show_all(m_pWidget);
}
void xWidget::Show(int show)
{
    if (!m_pWidget)
        return;
    if (show)
        gtk_widget_show(m_pWidget);
    else
        gtk_widget_hide(m_pWidget);
}
void xWidget::Enable(int enable)
{
    if (m_pWidget)
        gtk_widget_set_sensitive(m_pWidget, enable != 0);
}
void xWidget::SetSize(int width, int height)
{
    if (m_pWidget)
        gtk_widget_set_size_request(m_pWidget, width, height);
}
void xWidget::GetSize(int* width, int* height)
{
    // With no widget, the outputs are left untouched.
    if (m_pWidget)
        gtk_widget_get_size_request(m_pWidget, width, height);
}
void xWidget::SetTooltipText(const char*) {}

void xWidget::OnNofityBtnClicked(unsigned id)
{
    // Each notification climbs the parent chain and is dropped at a widget with no parent.
    if (m_pParent)
        m_pParent->OnNofityBtnClicked(id);
}
void xWidget::OnNofitySelectChanged(unsigned id)
{
    if (m_pParent)
        m_pParent->OnNofitySelectChanged(id);
}
void xWidget::OnNofityChanged(unsigned id)
{
    if (m_pParent)
        m_pParent->OnNofityChanged(id);
}
void xWidget::OnNofityValueChanged(unsigned id)
{
    if (m_pParent)
        m_pParent->OnNofityValueChanged(id);
}
int xWidget::OnNofityDrawing(unsigned id, GdkEventExpose* event)
{
    // The root of the chain answers 0.
    return m_pParent ? m_pParent->OnNofityDrawing(id, event) : 0;
}
void xWidget::OnNofityFocusChange(unsigned id, short in)
{
    if (m_pParent)
        m_pParent->OnNofityFocusChange(id, in);
}
// Zero lets a delete event close and destroy the window.
int xWidget::OnDelete() { return 0; }
void xWidget::OnDestroy() {}
void xWidget::OnFocusChange(short) {}

void xWidget::SendEvent(GdkEventType type)
{
    if (!m_pWidget || !m_pWidget->window)
        return;
    GdkEvent* ev = gdk_event_new(type);
    // gdk_event_put queues a copy, and gdk_event_free drops the window reference the event holds,
    // which is why an extra reference is taken here.
    ev->any.window = GDK_WINDOW(g_object_ref(m_pWidget->window));
    ev->any.send_event = TRUE;
    gdk_event_put(ev);
    gdk_event_free(ev);
}

// ---------------------------------------------------------------------------
// Containers
// ---------------------------------------------------------------------------

void xContainer::AppendChild(xWidget* child)
{
    // The child must already have a widget; the container takes its own reference to it.
    gtk_container_add(GTK_CONTAINER(m_pWidget), child->GetWidget());
}
void xContainer::SetBorderWidth(unsigned width)
{
    gtk_container_set_border_width(GTK_CONTAINER(m_pWidget), width);
}

void xBin::ChildEnable(int enable)
{
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(m_pWidget));
    // Only the bin's single child changes sensitivity; the bin itself is left as it is.
    if (child)
        gtk_widget_set_sensitive(child, enable != 0);
}

xBox::xBox(int vertical, int homogeneous, int spacing)
{
    Attach(vertical ? gtk_vbox_new(homogeneous != 0, spacing) : gtk_hbox_new(homogeneous != 0, spacing));
}
// Wraps an existing box, such as a dialog's vbox; Attach adds a reference of its own.
xBox::xBox(GtkWidget* existing) { Attach(existing); }
void xBox::AppendChild(xWidget* child, int expand, int fill, unsigned padding)
{
    gtk_box_pack_start(GTK_BOX(m_pWidget), child->GetWidget(), expand != 0, fill != 0, padding);
}
void xBox::AppendChildEnd(xWidget* child, int expand, int fill, unsigned padding)
{
    gtk_box_pack_end(GTK_BOX(m_pWidget), child->GetWidget(), expand != 0, fill != 0, padding);
}

xButtonBox::xButtonBox(int vertical, GtkButtonBoxStyle layout, int spacing)
{
    Attach(vertical ? gtk_vbutton_box_new() : gtk_hbutton_box_new());
    gtk_button_box_set_layout(GTK_BUTTON_BOX(m_pWidget), layout);
    gtk_box_set_spacing(GTK_BOX(m_pWidget), spacing);
}

xPaned::xPaned(int vertical) { Attach(vertical ? gtk_vpaned_new() : gtk_hpaned_new()); }
void xPaned::AppendChild1(xWidget* child, int resize, int shrink)
{
    gtk_paned_pack1(GTK_PANED(m_pWidget), child->GetWidget(), resize != 0, shrink != 0);
}
void xPaned::AppendChild2(xWidget* child, int resize, int shrink)
{
    gtk_paned_pack2(GTK_PANED(m_pWidget), child->GetWidget(), resize != 0, shrink != 0);
}

xTable::xTable(unsigned rows, unsigned columns, int homogeneous)
{
    Attach(gtk_table_new(rows, columns, homogeneous != 0));
}
void xTable::AppendChild(xWidget* child, unsigned column, unsigned row, unsigned columns, unsigned rows,
                         unsigned xoptions, unsigned yoptions, unsigned xpadding, unsigned ypadding)
{
    // The spans become end edges: column 1 with columns 2 attaches from 1 to 3.
    gtk_table_attach(GTK_TABLE(m_pWidget), child->GetWidget(), column, column + columns, row, row + rows,
                     GtkAttachOptions(xoptions), GtkAttachOptions(yoptions), xpadding, ypadding);
}

namespace {
void switchPageCb(GtkNotebook*, GtkNotebookPage*, guint page, gpointer self)
{
    GuardVoid("switch-page", [&] { static_cast<xNoteBook*>(self)->OnSwitchPage(page); });
}
}  // namespace

xNoteBook::xNoteBook(xWidget* parent, unsigned id) : xContainer(parent, id)
{
    Attach(gtk_notebook_new());
    g_signal_connect(m_pWidget, "switch-page", G_CALLBACK(switchPageCb), this);
}
void xNoteBook::OnSwitchPage(unsigned) {}
void xNoteBook::AppendPage(xWidget* page, const char* title)
{
    // The page must be a GtkContainer to take the 5-pixel border; a null title leaves GTK's
    // default tab label.
    gtk_container_set_border_width(GTK_CONTAINER(page->GetWidget()), 5);
    gtk_notebook_append_page(GetNotebook(), page->GetWidget(), title ? gtk_label_new(title) : nullptr);
}
void xNoteBook::AppendPage(xWidget* page, xWidget* label)
{
    gtk_container_set_border_width(GTK_CONTAINER(page->GetWidget()), 5);
    gtk_notebook_append_page(GetNotebook(), page->GetWidget(), label ? label->GetWidget() : nullptr);
}

xFrame::xFrame(const char* title)
{
    Attach(gtk_frame_new(nullptr));
    gtk_frame_set_shadow_type(GTK_FRAME(m_pWidget), GTK_SHADOW_ETCHED_IN);
    if (title) {
        // The frame references the label widget, and m_pTitle keeps the wrapper so that
        // SetMnemonic can reach it.
        m_pTitle = std::make_unique<xLabel>(nullptr, title);
        gtk_frame_set_label_widget(GTK_FRAME(m_pWidget), m_pTitle->GetWidget());
    }
}
xFrame::~xFrame() = default;
void xFrame::SetMnemonic(xWidget* target)
{
    if (m_pTitle)
        m_pTitle->SetMnemonic(target);
}

// ---------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------

namespace {
gboolean windowEventCb(GtkWidget*, GdkEvent* ev, gpointer self)
{
    // Because the fallback is TRUE, an exception during a delete event keeps the window open.
    return Guard("window event", TRUE, [&]() -> gboolean {
        auto* w = static_cast<xWidget*>(self);
        switch (ev->type) {
        case GDK_DELETE:
            // A nonzero OnDelete stops the window from closing.
            return w->OnDelete() != 0;
        case GDK_FOCUS_CHANGE:
            // FALSE lets GTK's own focus handling run.
            w->OnFocusChange(ev->focus_change.in);
            return FALSE;
        default:
            return TRUE;
        }
    });
}
void windowDestroyCb(GtkWidget*, gpointer self)
{
    GuardVoid("window destroy", [&] { static_cast<xWidget*>(self)->OnDestroy(); });
}
}  // namespace

xWindow::xWindow(xWindow* parent) : xBin(parent, xNO_ID)
{
    Attach(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_signal_connect(m_pWidget, "delete-event", G_CALLBACK(windowEventCb), this);
    g_signal_connect(m_pWidget, "destroy", G_CALLBACK(windowDestroyCb), this);
}
// Used by subclasses such as xDialog that attach their own window widget.
xWindow::xWindow(xWindow* parent, NoWidget) : xBin(parent, xNO_ID) {}
// A window wrapper owns its top-level window.
xWindow::~xWindow() { Destroy(); }

void xWindow::SetWindowText(const char* text) { gtk_window_set_title(GetWindow(), text ? text : ""); }
void xWindow::SetPosition(GtkWindowPosition pos) { gtk_window_set_position(GetWindow(), pos); }
void xWindow::SetResizable(int resizable) { gtk_window_set_resizable(GetWindow(), resizable != 0); }
void xWindow::SetIcon(unsigned short imageId)
{
    xImage probe(nullptr);
    probe.SetImage(imageId);
    // Only a pixbuf-backed image can become the icon; the window keeps its own reference, so the
    // temporary wrapper may go.
    GdkPixbuf* pb = gtk_image_get_storage_type(GTK_IMAGE(probe.GetWidget())) == GTK_IMAGE_PIXBUF
                        ? gtk_image_get_pixbuf(GTK_IMAGE(probe.GetWidget()))
                        : nullptr;
    if (pb)
        gtk_window_set_icon(GetWindow(), pb);
}
void xWindow::OnCreate() {}

// ---------------------------------------------------------------------------
// Simple widgets
// ---------------------------------------------------------------------------

xLabel::xLabel(xWidget* parent, const char* text) : xWidget(parent, xNO_ID)
{
    Attach(gtk_label_new(nullptr));
    // Plain text: a language file's markup characters are shown as they are.
    gtk_label_set_text_with_mnemonic(GTK_LABEL(m_pWidget), text ? text : "");
}
void xLabel::SetWindowText(const char* text)
{
    gtk_label_set_text_with_mnemonic(GTK_LABEL(m_pWidget), text ? text : "");
}
void xLabel::SetAlignment(float x, float y) { gtk_misc_set_alignment(GTK_MISC(m_pWidget), x, y); }
void xLabel::SetMnemonic(xWidget* target)
{
    // The target decides which widget receives focus; for a list box, that is its tree view.
    gtk_label_set_mnemonic_widget(GTK_LABEL(m_pWidget), target ? target->GetMnemonicWidget() : nullptr);
}
// GTK returns the text without the mnemonic underscore.
std::string xLabel::GetWindowText() const { return gtk_label_get_text(GTK_LABEL(m_pWidget)); }

xImage::xImage(xWidget* parent) : xWidget(parent, xNO_ID) { Attach(gtk_image_new()); }
void xImage::SetImage(unsigned short imageId)
{
    // The table keeps the image; the GtkImage takes its own reference.
    GdkPixbuf* pb = rc_load_Pixbuf(imageId);
    // An id that loads nothing clears the image.
    if (pb)
        gtk_image_set_from_pixbuf(GTK_IMAGE(m_pWidget), pb);
    else
        gtk_image_clear(GTK_IMAGE(m_pWidget));
}
void xImage::SetImage(GdkPixbuf* pixbuf) { gtk_image_set_from_pixbuf(GTK_IMAGE(m_pWidget), pixbuf); }
void xImage::SetStock(const char* stockId, GtkIconSize size)
{
    gtk_image_set_from_stock(GTK_IMAGE(m_pWidget), stockId, size);
}

xProgressBar::xProgressBar(xWidget* parent, unsigned id) : xWidget(parent, id) { Attach(gtk_progress_bar_new()); }

// ---------------------------------------------------------------------------
// Buttons
// ---------------------------------------------------------------------------

namespace {
void clickedCb(GtkButton*, gpointer self)
{
    GuardVoid("clicked", [&] { static_cast<xButtonBase*>(self)->OnClicked(); });
}
}  // namespace

void xButtonBase::ConnectClicked() { g_signal_connect(m_pWidget, "clicked", G_CALLBACK(clickedCb), this); }
void xButtonBase::SetWindowText(const char* text)
{
    gtk_button_set_label(GTK_BUTTON(m_pWidget), text ? text : "");
}
void xButtonBase::SetImage(unsigned short imageId)
{
    if (m_pImage)
        m_pImage->SetImage(imageId);
}
void xButtonBase::OnClicked()
{
    if (m_pParent)
        m_pParent->OnNofityBtnClicked(m_nID);
}

xButton::xButton(xWidget* parent, unsigned id, const char* text, unsigned short imageId, const char* stockId)
    : xButtonBase(parent, id)
{
    // Either an image id or a stock id switches to a button with an image child.
    const bool image = imageId != 0 || stockId != nullptr;
    if (!image) {
        Attach(gtk_button_new_with_mnemonic(text ? text : ""));
    } else {
        Attach(gtk_button_new());
        m_pImage = std::make_unique<xImage>(nullptr);
        if (stockId)
            m_pImage->SetStock(stockId, GTK_ICON_SIZE_BUTTON);
        else
            m_pImage->SetImage(imageId);
        if (text) {
            // The local box and label wrappers drop their references at the end of this scope,
            // while the button holds the box and the box holds both children. m_pImage is kept so
            // that SetImage can change the picture later.
            xBox box(0, 0, 2);
            box.AppendChild(m_pImage.get(), 0, 0, 0);
            xLabel label(nullptr, text);
            box.AppendChild(&label, 0, 0, 0);
            gtk_container_add(GTK_CONTAINER(m_pWidget), box.GetWidget());
        } else {
            gtk_container_add(GTK_CONTAINER(m_pWidget), m_pImage->GetWidget());
        }
    }
    // Called after Attach in every constructor, because the signal is connected to the widget
    // attached at that moment.
    ConnectClicked();
}

xStockButton::xStockButton(xWidget* parent, unsigned id, const char* stockId) : xButtonBase(parent, id)
{
    Attach(gtk_button_new_from_stock(stockId));
    ConnectClicked();
}

xToggleButton::xToggleButton(xWidget* parent, unsigned id, const char* text) : xButtonBase(parent, id)
{
    Attach(gtk_toggle_button_new_with_mnemonic(text ? text : ""));
    ConnectClicked();
}
void xToggleButton::OnClicked()
{
    // Set only while SetCheck runs, so a change made in code does not reach the parent.
    if (!m_guard)
        xButtonBase::OnClicked();
}
void xToggleButton::SetCheck(int check)
{
    m_guard = true;
    // GTK emits clicked when the state changes, and OnClicked ignores it while m_guard is set.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_pWidget), check != 0);
    m_guard = false;
}
int xToggleButton::GetCheck() const
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m_pWidget)) ? xTRUE : xFALSE;
}

xCheckBox::xCheckBox(xWidget* parent, unsigned id, const char* text) : xButtonBase(parent, id)
{
    Attach(gtk_check_button_new_with_mnemonic(text ? text : ""));
    ConnectClicked();
}
xCheckBox::xCheckBox(xWidget* parent, unsigned id, NoWidget) : xButtonBase(parent, id) {}
void xCheckBox::SetCheck(int check)
{
    // Unlike xToggleButton, a change made here is passed on to the parent as a click.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_pWidget), check != 0);
}
int xCheckBox::GetCheck() const
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m_pWidget)) ? xTRUE : xFALSE;
}

xRadioBox::xRadioBox(xWidget* parent, unsigned id, const char* text, xRadioBox* group)
    : xCheckBox(parent, id, NoWidget{})
{
    // The first button of a group passes no group and starts a new one; later buttons join its
    // group.
    GtkRadioButton* g = group ? GTK_RADIO_BUTTON(group->GetWidget()) : nullptr;
    // The NoWidget base left no widget, so this is the only Attach.
    Attach(gtk_radio_button_new_with_mnemonic_from_widget(g, text ? text : ""));
    ConnectClicked();
}

// ---------------------------------------------------------------------------
// Tab pages and the application
// ---------------------------------------------------------------------------

xTabBase::xTabBase(xNoteBook* parent, const char* title, unsigned id) : xWidget(parent, id), m_pBook(parent)
{
    if (title) {
        m_pLab = std::make_unique<xLabel>(nullptr, title);
        // The label is only created and centred here; it is not placed in any notebook, and GetLab
        // hands it out.
        gtk_misc_set_alignment(GTK_MISC(m_pLab->GetWidget()), 0.5f, 0.5f);
    }
}
xTabBase::~xTabBase() = default;
xLabel* xTabBase::GetLab() { return m_pLab.get(); }
int xTabBase::IsShow()
{
    if (!m_pWidget || !m_pBook)
        return xFALSE;
    // A page counts as shown while the notebook contains its widget.
    return gtk_notebook_page_num(m_pBook->GetNotebook(), m_pWidget) >= 0 ? xTRUE : xFALSE;
}
void xTabBase::SetActive()
{
    int n = gtk_notebook_page_num(m_pBook->GetNotebook(), m_pWidget);
    if (n >= 0)
        gtk_notebook_set_current_page(m_pBook->GetNotebook(), n);
}
void xTabBase::SetWindowText(const char* text)
{
    if (m_pLab)
        m_pLab->SetWindowText(text);
}
void xTabBase::OnInitDialog() {}
void xTabBase::OnActive() {}
int xTabBase::OnApply() { return xTRUE; }
void xTabBase::OnOK() {}
void xTabBase::OnReset() {}
void xTabBase::OnCancel() {}
int xTabBase::BeforePrinterChange(const char*) { return 3; }

xApp* xApp::m_Instance = nullptr;

// The most recently constructed application becomes the instance that xGetApp returns.
xApp::xApp() { m_Instance = this; }
xApp::~xApp()
{
    delete m_pMainWnd;
    m_pMainWnd = nullptr;
    // Cleared only if no later application has replaced it.
    if (m_Instance == this)
        m_Instance = nullptr;
}
int xApp::InitInstance() { return xTRUE; }
void xApp::ExitInstance() {}
int xApp::Start(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    return InitInstance();
}
void xApp::DestroyCb(GtkWidget*, gpointer self)
{
    GuardVoid("app destroy", [&] {
        auto* app = static_cast<xApp*>(self);
        xWindow* w = app->m_pMainWnd;
        // Cleared before the delete so that Run and the destructor do not delete the window again.
        app->m_pMainWnd = nullptr;
        delete w;
        app->ExitInstance();
        // Ends the gtk_main call in Run, which then finds no main window left.
        gtk_main_quit();
    });
}
void xApp::Run()
{
    // Without a main window, the loop never starts.
    if (!m_pMainWnd)
        return;
    g_signal_connect(m_pMainWnd->GetWidget(), "destroy", G_CALLBACK(DestroyCb), this);
    gtk_main();
    // Left through gtk_main_quit with the window still there: it goes now,
    // before main returns, and the application ends as if it had closed.
    if (xWindow* w = m_pMainWnd) {
        m_pMainWnd = nullptr;
        // The destroy handler is disconnected first, so deleting the window here does not run
        // DestroyCb a second time.
        if (w->GetWidget())
            g_signal_handlers_disconnect_matched(w->GetWidget(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        delete w;
        ExitInstance();
    }
}

// Null before any xApp exists and after it is destroyed.
xApp* xGetApp() { return xApp::m_Instance; }
