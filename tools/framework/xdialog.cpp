/*
 * Wraps a modal GTK dialog and builds message boxes on top of GTK message dialogs. Each button
 * added through AddButton carries its response value as object data under kResponseKey. A click
 * passes that value to OnBeforeResponse, and only a nonzero answer lets EndDialog emit the
 * response that ends the gtk_dialog_run inside DoModel. DoModel then releases the content wrapper,
 * destroys the dialog and reports the result to OnEndDialog. xMessageBox maps the type bits to a
 * button set and a message icon, and returns one of those button ids.
 */
#include "xguard.h"
#include "xwidgets.h"

#include <vector>

namespace {
const char kResponseKey[] = "my-xdialog-response-data";

void dialogButtonCb(GtkButton* button, gpointer self)
{
    GuardVoid("dialog button", [&] {
        auto* dlg = static_cast<xDialog*>(self);
        auto* stored = static_cast<int*>(g_object_get_data(G_OBJECT(button), kResponseKey));
        // A button with no stored value, such as one added directly through GTK, reports -1.
        int response = stored ? *stored : -1;
        // A zero return vetoes the click and leaves the dialog running.
        if (dlg->OnBeforeResponse(response))
            dlg->EndDialog(response);
    });
}
}  // namespace

// The NoWidget base skips creating a plain top-level window, because the dialog widget is attached
// here instead.
xDialog::xDialog(xWindow* parent) : xWindow(parent, NoWidget{})
{
    GtkWindow* owner = parent ? parent->GetWindow() : nullptr;
    Attach(gtk_dialog_new_with_buttons(
        nullptr, owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_NO_SEPARATOR),
        nullptr, nullptr));
    // The content box wraps the dialog's own vbox; Attach adds a reference, which the destructor
    // drops before the dialog is destroyed.
    m_pContent = std::make_unique<xBox>(GTK_DIALOG(m_pWidget)->vbox);
}

xDialog::~xDialog()
{
    m_pContent.reset();
    Destroy();
}

GtkWidget* xDialog::AddButton(const char* button_text, int response)
{
    g_return_val_if_fail(button_text != NULL, nullptr);
    GtkWidget* button = gtk_button_new_from_stock(button_text);
    GTK_WIDGET_SET_FLAGS(button, GTK_CAN_DEFAULT);
    gtk_widget_show(button);
    // The heap copy lives as long as the button: g_free runs when the data is replaced or the
    // button is finalized.
    int* stored = g_new(int, 1);
    *stored = response;
    g_object_set_data_full(G_OBJECT(button), kResponseKey, stored, g_free);
    GtkWidget* area = GTK_DIALOG(m_pWidget)->action_area;
    gtk_box_pack_end(GTK_BOX(area), button, FALSE, TRUE, 0);
    // A help button is set apart from the others as a secondary child of the button box.
    if (response == GTK_RESPONSE_HELP)
        gtk_button_box_set_child_secondary(GTK_BUTTON_BOX(area), button, TRUE);
    g_signal_connect(button, "clicked", G_CALLBACK(dialogButtonCb), this);
    return button;
}

void xDialog::SetDefaultResponse(int response)
{
    if (!m_pWidget)
        return;
    // GTK looks only for its own response data, which AddButton's buttons
    // do not carry: they are found by ours.
    GList* children = gtk_container_get_children(GTK_CONTAINER(GTK_DIALOG(m_pWidget)->action_area));
    for (GList* c = children; c; c = c->next) {
        auto* stored = static_cast<int*>(g_object_get_data(G_OBJECT(c->data), kResponseKey));
        // Every matching button grabs the default in turn, so with duplicate responses the last
        // one in the list wins.
        if (stored && *stored == response)
            gtk_widget_grab_default(GTK_WIDGET(c->data));
    }
    g_list_free(children);
    gtk_dialog_set_default_response(GTK_DIALOG(m_pWidget), response);
}

int xDialog::OnBeforeResponse(int) { return xTRUE; }
void xDialog::OnInitDialog() {}
void xDialog::OnEndDialog(int) {}

void xDialog::EndDialog(int response)
{
    if (m_pWidget)
        gtk_dialog_response(GTK_DIALOG(m_pWidget), response);
}

int xDialog::DoModel()
{
    if (!m_pWidget)
        return 2;
    gtk_window_set_position(GetWindow(), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_widget_show_all(m_pContent->GetWidget());
    gtk_window_set_skip_taskbar_hint(GetWindow(), TRUE);
    OnInitDialog();
    // Blocks in a nested main loop until EndDialog or GTK itself emits a response.
    int response = gtk_dialog_run(GTK_DIALOG(m_pWidget));
    m_pContent.reset();
    Destroy();
    // Responses below 1, including the negative ones GTK sends when the window is closed, become
    // 2, the same value a missing widget returns.
    int result = response < 1 ? 2 : response;
    OnEndDialog(result);
    return result;
}

// ---------------------------------------------------------------------------
// Message box
// ---------------------------------------------------------------------------

namespace {
struct MbButton {
    const char* stock;
    int id;
};

std::vector<MbButton> buttonsFor(int type)
{
    // The low four bits pick the buttons; every case returns at least one, so back() in
    // xMessageBox always has an element.
    switch (type & 0x0F) {
    case MB_OKCANCEL:
        return {{GTK_STOCK_OK, IDOK}, {GTK_STOCK_CANCEL, IDCANCEL}};
    case MB_YESNOCANCEL:
        return {{GTK_STOCK_YES, IDYES}, {GTK_STOCK_NO, IDNO}, {GTK_STOCK_CANCEL, IDCANCEL}};
    case MB_YESNO:
        return {{GTK_STOCK_YES, IDYES}, {GTK_STOCK_NO, IDNO}};
    case MB_NOCANCEL:
        return {{GTK_STOCK_NO, IDNO}, {GTK_STOCK_CANCEL, IDCANCEL}};
    default:
        return {{GTK_STOCK_OK, IDOK}};
    }
}

GtkMessageType messageTypeFor(int type)
{
    // The next four bits pick the icon; an unknown value shows none.
    switch (type & 0xF0) {
    case MB_ICONERROR:
        return GTK_MESSAGE_ERROR;
    case MB_ICONQUESTION:
        return GTK_MESSAGE_QUESTION;
    case MB_ICONWARNING:
        return GTK_MESSAGE_WARNING;
    case MB_ICONINFORMATION:
        return GTK_MESSAGE_INFO;
    default:
        return GTK_MESSAGE_OTHER;
    }
}
}  // namespace

int xMessageBox(xWindow* parent, int type, const char* title, const char* text)
{
    const std::vector<MbButton> buttons = buttonsFor(type);
    // The last button's id is the default, and it is also the answer for a missing text or for any
    // response that matches no button; with MB_YESNO, closing the window returns IDNO.
    const int last = buttons.back().id;
    if (!text)
        return last;
    GtkWindow* owner = parent ? parent->GetWindow() : nullptr;
    GtkWidget* dlg = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, messageTypeFor(type),
                                            GTK_BUTTONS_NONE, "%s", text);
    // Without a title, the message box borrows the owner's window title.
    if (!title && owner)
        title = gtk_window_get_title(owner);
    if (title)
        gtk_window_set_title(GTK_WINDOW(dlg), title);
    for (const MbButton& b : buttons)
        gtk_dialog_add_button(GTK_DIALOG(dlg), b.stock, b.id);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), last);
    int response = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    for (const MbButton& b : buttons)
        if (b.id == response)
            return response;
    return last;
}
