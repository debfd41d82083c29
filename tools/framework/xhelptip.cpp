/*
 * Shows a tooltip-styled popup next to a parent widget, with an optional icon and wrapped text,
 * and hides it after a delay. Show places the popup at the anchor's bottom-right corner, starts
 * the hide timer and watches the anchor's top-level window, so that losing focus or being
 * minimised hides the popup. Pointer entry stops the timer, leaving restarts it, and a
 * double-click hides the popup at once. StopTimer and DisconnectTop release the shared state in
 * m_timer, m_top and m_topHandler, and the destructor calls both before destroying the window.
 */
#include "xguard.h"
#include "xwidgets.h"

namespace {
gboolean paintCb(GtkWidget* w, GdkEventExpose*, gpointer)
{
    // Paints the theme's tooltip background over the whole popup; returning FALSE lets the
    // children draw on top.
    gtk_paint_flat_box(w->style, w->window, GTK_STATE_NORMAL, GTK_SHADOW_OUT, nullptr, w, "tooltip", 0, 0,
                       w->allocation.width, w->allocation.height);
    return FALSE;
}
gboolean crossingCb(GtkWidget*, GdkEventCrossing* ev, gpointer self)
{
    return Guard("help tip crossing", FALSE, [&] {
        static_cast<xHelpTip*>(self)->OnPointer(ev->type == GDK_ENTER_NOTIFY);
        return FALSE;
    });
}
gboolean pressCb(GtkWidget*, GdkEventButton* ev, gpointer self)
{
    return Guard("help tip press", FALSE, [&] {
        if (ev->type == GDK_2BUTTON_PRESS)
            static_cast<xHelpTip*>(self)->Show(xFALSE);
        return FALSE;
    });
}
}  // namespace

xHelpTip::xHelpTip(xWidget* parent, const char* text, unsigned short imageId, const char* stockId)
    : xBin(parent, xNO_ID)
{
    Attach(gtk_window_new(GTK_WINDOW_POPUP));
    gtk_widget_set_name(m_pWidget, "gtk-tooltips");
    gtk_window_set_type_hint(GTK_WINDOW(m_pWidget), GDK_WINDOW_TYPE_HINT_TOOLTIP);
    gtk_container_set_border_width(GTK_CONTAINER(m_pWidget), 4);
    gtk_window_set_resizable(GTK_WINDOW(m_pWidget), FALSE);
    gtk_widget_set_app_paintable(m_pWidget, TRUE);
    gtk_widget_add_events(m_pWidget, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(m_pWidget, "expose-event", G_CALLBACK(paintCb), nullptr);
    g_signal_connect(m_pWidget, "enter-notify-event", G_CALLBACK(crossingCb), this);
    g_signal_connect(m_pWidget, "leave-notify-event", G_CALLBACK(crossingCb), this);
    g_signal_connect(m_pWidget, "button-press-event", G_CALLBACK(pressCb), this);

    GtkWidget* box = gtk_hbox_new(FALSE, 4);
    if (stockId || imageId) {
        // A temporary wrapper: the box takes its own reference to the image widget, so the image
        // survives when this wrapper goes out of scope.
        xImage image(nullptr);
        if (stockId)
            image.SetStock(stockId, GTK_ICON_SIZE_BUTTON);
        else
            image.SetImage(imageId);
        gtk_box_pack_start(GTK_BOX(box), image.GetWidget(), FALSE, FALSE, 0);
    }
    m_label = gtk_label_new(text ? text : "");
    gtk_label_set_line_wrap(GTK_LABEL(m_label), TRUE);
    gtk_box_pack_start(GTK_BOX(box), m_label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_pWidget), box);
}

xHelpTip::~xHelpTip()
{
    // Removing the timer and the top-level handler first keeps either one from calling back into a
    // destroyed object.
    StopTimer();
    DisconnectTop();
    Destroy();
}

void xHelpTip::SetWindowText(const char* text) { gtk_label_set_text(GTK_LABEL(m_label), text ? text : ""); }

void xHelpTip::StopTimer()
{
    if (m_timer)
        g_source_remove(m_timer);
    m_timer = 0;
}
void xHelpTip::StartTimer()
{
    StopTimer();
    // Any pending timeout is replaced, so each call restarts the full delay.
    m_timer = g_timeout_add(kHideDelayMs, TimeoutCb, this);
}
void xHelpTip::DisconnectTop()
{
    if (m_top && m_topHandler)
        g_signal_handler_disconnect(m_top, m_topHandler);
    if (m_top)
        g_object_unref(m_top);
    m_top = nullptr;
    m_topHandler = 0;
}

gboolean xHelpTip::TimeoutCb(gpointer self)
{
    GuardVoid("help tip timeout", [&] {
        auto* tip = static_cast<xHelpTip*>(self);
        // Cleared before OnTimeout because returning FALSE below removes the source, and StopTimer
        // must not remove it a second time.
        tip->m_timer = 0;
        tip->OnTimeout();
    });
    return FALSE;
}

void xHelpTip::TopEventCb(GtkWidget*, GdkEvent* ev, gpointer self)
{
    GuardVoid("help tip top event", [&] {
        auto* tip = static_cast<xHelpTip*>(self);
        // Hides when the top-level window loses focus or is iconified or withdrawn.
        bool hide = (ev->type == GDK_FOCUS_CHANGE && !ev->focus_change.in) ||
                    (ev->type == GDK_WINDOW_STATE &&
                     (ev->window_state.new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)));
        if (hide)
            tip->Show(xFALSE);
    });
}

void xHelpTip::OnTimeout() { Show(xFALSE); }

void xHelpTip::OnPointer(int inside)
{
    // Inside the popup it stays; leaving gives it the full delay again.
    if (inside)
        StopTimer();
    else if (GTK_WIDGET_VISIBLE(m_pWidget))
        StartTimer();
}

int xHelpTip::ClampX(int x, int popupWidth, int screenWidth)
{
    // Shifts left to keep the right edge on screen, then stops at 0: x 900, width 200 and screen
    // 1024 give 824, while width 1200 gives 0.
    if (x + popupWidth > screenWidth)
        x = screenWidth - popupWidth;
    return x < 0 ? 0 : x;
}

void xHelpTip::Show(int show)
{
    if (!show) {
        StopTimer();
        DisconnectTop();
        gtk_widget_hide(m_pWidget);
        return;
    }
    StopTimer();
    GtkWidget* anchor = m_pParent ? m_pParent->GetWidget() : nullptr;
    // The top-level window is connected only once and is held by a reference until DisconnectTop.
    if (!m_top && anchor) {
        m_top = gtk_widget_get_toplevel(anchor);
        g_object_ref(m_top);
        m_topHandler = g_signal_connect(m_top, "event-after", G_CALLBACK(TopEventCb), this);
    }
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(m_pWidget)));
    StartTimer();
    if (anchor && anchor->window) {
        int x = 0, y = 0;
        gdk_window_get_origin(anchor->window, &x, &y);
        // A widget without its own GdkWindow draws in its parent's window, so its allocation
        // offset is added to that window's origin.
        if (GTK_WIDGET_NO_WINDOW(anchor)) {
            x += anchor->allocation.x;
            y += anchor->allocation.y;
        }
        x += anchor->allocation.width;
        y += anchor->allocation.height;
        GtkRequisition req;
        gtk_widget_size_request(m_pWidget, &req);
        // Only x is clamped; y stays just below the anchor.
        x = ClampX(x, req.width, gdk_screen_get_width(gtk_widget_get_screen(anchor)));
        gtk_window_move(GTK_WINDOW(m_pWidget), x, y);
    }
    gtk_widget_show(m_pWidget);
}
