/*
 * Wraps a single-line GTK entry and forwards its text changes and focus changes to the parent
 * chain. It also adds xEntryNoWide, which filters typed or pasted text. That filter sits on the
 * insert-text signal: OnInsertText refuses anything that is not single-byte and passes the rest
 * through Filter, using the rule bits set by the constructor or by SetInputRule. It then
 * re-inserts only the characters that were accepted.
 */
#include "xguard.h"
#include "xwidgets.h"

#include <cstring>

namespace {
void changedCb(GtkEditable*, gpointer self)
{
    GuardVoid("changed", [&] { static_cast<xEntry*>(self)->OnChanged(); });
}
gboolean focusCb(GtkWidget*, GdkEventFocus* ev, gpointer self)
{
    return Guard("focus", FALSE, [&] {
        auto* e = static_cast<xEntry*>(self);
        e->OnFocusChange(ev->in);
        e->OnNofityFocusChange(e->GetID(), ev->in);
        // FALSE lets GTK's own focus handling run as well.
        return FALSE;
    });
}
}  // namespace

xEntry::xEntry(xWidget* parent, unsigned id, int widthChars) : xWidget(parent, id)
{
    Attach(gtk_entry_new());
    if (widthChars > 0)
        gtk_entry_set_width_chars(GTK_ENTRY(m_pWidget), widthChars);
    g_signal_connect(m_pWidget, "changed", G_CALLBACK(changedCb), this);
    g_signal_connect(m_pWidget, "focus-in-event", G_CALLBACK(focusCb), this);
    g_signal_connect(m_pWidget, "focus-out-event", G_CALLBACK(focusCb), this);
}

void xEntry::SetWindowText(const char* text) { gtk_entry_set_text(GTK_ENTRY(m_pWidget), text ? text : ""); }
std::string xEntry::GetWindowText() { return gtk_entry_get_text(GTK_ENTRY(m_pWidget)); }
// The entry is editable exactly when readOnly is zero.
void xEntry::SetReadOnly(int readOnly) { gtk_editable_set_editable(GTK_EDITABLE(m_pWidget), readOnly == 0); }
// A nonzero password hides the characters.
void xEntry::SetPassword(int password) { gtk_entry_set_visibility(GTK_ENTRY(m_pWidget), password == 0); }
void xEntry::SetPasswordChar(char c) { gtk_entry_set_invisible_char(GTK_ENTRY(m_pWidget), gunichar(c)); }
void xEntry::SetLimitText(int limit) { gtk_entry_set_max_length(GTK_ENTRY(m_pWidget), limit); }
int xEntry::GetLimitText() { return gtk_entry_get_max_length(GTK_ENTRY(m_pWidget)); }
void xEntry::OnChanged()
{
    if (m_pParent)
        m_pParent->OnNofityChanged(m_nID);
}

// ---------------------------------------------------------------------------

namespace {
void insertTextCb(GtkEditable*, gchar* text, gint length, gint* position, gpointer self)
{
    GuardVoid("insert-text", [&] { static_cast<xEntryNoWide*>(self)->OnInsertText(text, length, position); });
}
}  // namespace

xEntryNoWide::xEntryNoWide(xWidget* parent, unsigned id, int widthChars, unsigned rule)
    : xEntry(parent, id, widthChars), m_rule(rule)
{
    g_signal_connect(m_pWidget, "insert-text", G_CALLBACK(insertTextCb), this);
}

void xEntryNoWide::SetInputRule(unsigned rule, const char* validChars)
{
    m_rule = rule;
    m_hasValid = validChars != nullptr;
    m_valid = validChars ? validChars : "";
}

std::string xEntryNoWide::Filter(const std::string& text) const
{
    if (!(m_rule & kRuleOn))
        return text;
    std::string out;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool digit = c >= '0' && c <= '9';
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The rule bits are alternatives: a character stays if any enabled test accepts it. So
        // kNoSlash alone admits everything except '/', and kPrintable counts only when
        // SetInputRule was given a valid-character string. With kRuleOn|kDigits, "a1b2" becomes
        // "12".
        bool ok = ((m_rule & kDigits) && digit) || ((m_rule & kAlnum) && (digit || alpha)) ||
                  ((m_rule & kNoSlash) && c != '/') ||
                  ((m_rule & kValidSet) && c != 0 && m_valid.find(char(c)) != std::string::npos) ||
                  ((m_rule & kPrintable) && m_hasValid && c >= 0x21 && c <= 0x7D);
        if (ok)
            out += char(c);
    }
    return out;
}

void xEntryNoWide::OnInsertText(char* text, int length, int* position)
{
    GtkEditable* editable = GTK_EDITABLE(m_pWidget);
    if (!text) {
        gdk_display_beep(gtk_widget_get_display(m_pWidget));
        g_signal_stop_emission_by_name(editable, "insert-text");
        return;
    }
    // A negative length means the text is NUL-terminated.
    const std::string in(text, length < 0 ? strlen(text) : size_t(length));
    // Only single-byte text: a multi-byte character refuses the whole insertion.
    if (!g_utf8_validate(in.data(), gssize(in.size()), nullptr) ||
        g_utf8_strlen(in.data(), gssize(in.size())) != glong(in.size())) {
        gdk_display_beep(gtk_widget_get_display(m_pWidget));
        g_signal_stop_emission_by_name(editable, "insert-text");
        return;
    }
    const std::string kept = Filter(in);
    // Fully accepted text is left to GTK's default insertion.
    if (kept == in)
        return;
    gdk_display_beep(gtk_widget_get_display(m_pWidget));
    g_signal_stop_emission_by_name(editable, "insert-text");
    // If nothing survived, the insertion has already been stopped and only the beep remains.
    if (kept.empty())
        return;
    // Insert the accepted part without passing through this filter again.
    g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(insertTextCb), this);
    // Updates position to just past the inserted text, so the caret follows it.
    gtk_editable_insert_text(editable, kept.c_str(), gint(kept.size()), position);
    g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(insertTextCb), this);
}
