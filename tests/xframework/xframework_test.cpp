// The widget framework with real GTK on a private X server: notifications,
// dialogs, message boxes and the entry filter, driven through GTK's own
// signals, synthetic X key events and X client messages as a window manager
// would send them.
#include <gtest/gtest.h>

#include "xwidgets.h"

// After gtest: Xlib's macros (None, Bool, ...) clash with its templates.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Runs the main loop until `done` holds or `ms` passed.
bool pump(const std::function<bool()>& done, int ms = 3000)
{
    // Computes one deadline, then each round drains every pending event, checks `done`, and sleeps
    // 5 ms so the wait does not spin while the X server answers.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // The queue is emptied before `done` is tested, so the condition sees the effect of every
        // event already delivered; FALSE makes each iteration non-blocking.
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return done();
}

// What a window manager sends when the user closes a window.
void closeLikeWindowManager(GtkWidget* w)
{
    // Builds a WM_PROTOCOLS client message whose first long is the WM_DELETE_WINDOW atom, which
    // GTK turns into the window's delete-event exactly as for a real close button.
    Display* dpy = GDK_WINDOW_XDISPLAY(w->window);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = GDK_WINDOW_XID(w->window);
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    // Format 32 is required because the payload is read as longs in data.l.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With propagate False and an empty mask the event goes to the client that created the window,
    // which is this process.
    XSendEvent(dpy, ev.xclient.window, False, NoEventMask, &ev);
    // Pushes the request out now, since the caller goes straight back into the main loop to wait
    // for the result.
    XFlush(dpy);
}

// Calls `act` on the first mapped top-level dialog once one appears, from
// inside the nested main loop of a modal run.
struct DialogWatcher {
    // Polls every 20 ms from a GLib timeout, which any main loop iteration dispatches, including
    // the nested loop a modal DoModel runs, so `act` fires while the dialog is up.
    std::function<void(GtkWidget*)> act;
    guint source = 0;
    bool done = false;
    explicit DialogWatcher(std::function<void(GtkWidget*)> a) : act(std::move(a))
    {
        source = g_timeout_add(20, tick, this);
    }
    ~DialogWatcher()
    {
        // Once tick has returned FALSE, GLib has already destroyed the source, and removing the
        // stale id again would log a critical.
        if (!done)
            g_source_remove(source);
    }
    static gboolean tick(gpointer p)
    {
        auto* self = static_cast<DialogWatcher*>(p);
        // The returned list is new but does not reference its widgets, so only the list itself is
        // freed below; the loop keeps the last mapped dialog it meets.
        GList* tops = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* l = tops; l; l = l->next)
            if (GTK_IS_DIALOG(l->data) && GTK_WIDGET_MAPPED(GTK_WIDGET(l->data)))
                found = GTK_WIDGET(l->data);
        g_list_free(tops);
        // TRUE keeps the timeout alive until a dialog is mapped; FALSE after acting removes it,
        // which is why `done` is set.
        if (!found)
            return TRUE;
        self->done = true;
        self->act(found);
        return FALSE;
    }
};

// Defaulted equality lets whole vectors of notes be compared with EXPECT_EQ, and the operator<<
// below makes gtest print them on a mismatch.
struct Note {
    std::string kind;
    unsigned id;
    bool operator==(const Note&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Note& n) { return os << n.kind << "(" << n.id << ")"; }

// A window that records the notifications reaching it.
class RecordingWindow : public xWindow {
public:
    // Each handler appends in arrival order, so the tests check both which notifications came and
    // their sequence.
    std::vector<Note> notes;
    void OnNofityBtnClicked(unsigned id) override { notes.push_back({"clicked", id}); }
    void OnNofityChanged(unsigned id) override { notes.push_back({"changed", id}); }
    void OnNofitySelectChanged(unsigned id) override { notes.push_back({"select", id}); }
};

TEST(Notification, ReachesTheWindowWithTheControlId)
{
    RecordingWindow win;
    // A layout level between the controls and the window: notifications climb it.
    xWidget middle(&win, xNO_ID);
    // The box has no notification parent; packing decides only where widgets appear, not whom they
    // report to.
    xBox box(1, 0, 0);
    xButton button(&middle, 42, "_Go");
    xEntry entry(&middle, 7);
    xListBox list(&win, 55, "A", "B", "C");
    list.AddString2("a0", "b0", "c0");
    list.AddString2("a1", "b1", "c1");
    box.AppendChild(&button, 0, 0, 0);
    box.AppendChild(&entry, 0, 0, 0);
    box.AppendChild(&list, 1, 1, 0);
    win.AppendChild(&box);
    win.ShowAll();
    // The simulated click needs a realized, mapped window and a valid allocation, so the test
    // waits for the map first.
    ASSERT_TRUE(pump([&] { return GTK_WIDGET_MAPPED(button.GetWidget()); }));

    // A real pointer click on the button, through the X server.
    GtkWidget* b = button.GetWidget();
    // GtkButton draws on its parent's GdkWindow, so the allocation is in that window's
    // coordinates; with x 10 and width 60 the press lands at x 40, the button's centre.
    gdk_test_simulate_button(b->window, b->allocation.x + b->allocation.width / 2,
                             b->allocation.y + b->allocation.height / 2, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    gdk_test_simulate_button(b->window, b->allocation.x + b->allocation.width / 2,
                             b->allocation.y + b->allocation.height / 2, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
    // Press and release travel through the X server and come back as events, so the click is only
    // seen after pumping.
    ASSERT_TRUE(pump([&] { return !win.notes.empty(); }));
    EXPECT_EQ(win.notes, (std::vector<Note>{{"clicked", 42}}));

    win.notes.clear();
    entry.SetWindowText("x");
    list.SetCurSel(1);
    // The cursor and the selection each report the move.
    win.notes.erase(std::unique(win.notes.begin(), win.notes.end()), win.notes.end());
    EXPECT_EQ(win.notes, (std::vector<Note>{{"changed", 7}, {"select", 55}}));
    EXPECT_EQ(list.GetCurSel(), 1);
    win.notes.clear();
    list.SetCurSel(-1);
    // No dedupe here: clearing the selection must produce exactly one select note.
    EXPECT_EQ(win.notes, (std::vector<Note>{{"select", 55}})) << "unselecting in place is reported too";
    // GetString hands back an allocated copy of column 1 of the selected row (row 1, "b1"), which
    // the caller frees with g_free.
    char* s = list.GetString(1);
    EXPECT_STREQ(s, "b1");
    g_free(s);
    EXPECT_EQ(list.GetText(0, 2), "c0");
    // Searching by text selects the matching row and returns its index, here row 0.
    EXPECT_EQ(list.SetCurSelByText("b0"), 0);
    list.SetCurSel(-1);
    EXPECT_EQ(list.GetCurSel(), -1);
    // Row 5 does not exist in a two-row list, so -1 is expected.
    EXPECT_EQ(list.SetCurSel(5), -1);
}

// Controls created with a null parent are shown and packed but have nowhere to report; the 100 ms
// pump lets any stray notification arrive before the check.
TEST(Notification, ControlWithoutParentIsSilent)
{
    RecordingWindow win;
    xBox box(1, 0, 0);
    // Inside the window on screen, but reporting to nobody.
    xButton button(nullptr, 42, "Go");
    xEntry entry(nullptr, 7);
    xCheckBox check(nullptr, 5, "Check");
    box.AppendChild(&button, 0, 0, 0);
    box.AppendChild(&entry, 0, 0, 0);
    box.AppendChild(&check, 0, 0, 0);
    win.AppendChild(&box);
    win.ShowAll();
    gtk_button_clicked(GTK_BUTTON(button.GetWidget()));
    entry.SetWindowText("typed");
    check.SetCheck(xTRUE);
    pump([] { return false; }, 100);
    EXPECT_TRUE(win.notes.empty());
}

// A check box notifies both when clicked and when SetCheck changes it, while a toggle button
// notifies only on a click; every row must still end active.
TEST(Notification, SetCheckNotifiesForACheckBoxOnly)
{
    struct Row {
        const char* what;
        bool toggle;
        bool userClick;
        size_t notes;
    } rows[] = {
        {"check box changed by SetCheck", false, false, 1},
        {"check box clicked", false, true, 1},
        {"toggle button changed by SetCheck", true, false, 0},
        {"toggle button clicked", true, true, 1},
    };
    for (const Row& r : rows) {
        RecordingWindow win;
        std::unique_ptr<xButtonBase> b;
        if (r.toggle)
            b = std::make_unique<xToggleButton>(&win, 9, "T");
        else
            b = std::make_unique<xCheckBox>(&win, 9, "C");
        win.AppendChild(b.get());
        if (r.userClick)
            gtk_button_clicked(GTK_BUTTON(b->GetWidget()));
        else if (r.toggle)
            static_cast<xToggleButton*>(b.get())->SetCheck(xTRUE);
        else
            static_cast<xCheckBox*>(b.get())->SetCheck(xTRUE);
        EXPECT_EQ(win.notes.size(), r.notes) << r.what;
        EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b->GetWidget()))) << r.what;
    }
}

// The handler throws on every click; the second click still reaching it (calls 2) shows the
// exception did not unwind through GTK's C frames or break the signal connection.
TEST(Notification, ExceptionInAHandlerStaysOnOurSide)
{
    class Throwing : public xWindow {
    public:
        int calls = 0;
        void OnNofityBtnClicked(unsigned) override
        {
            ++calls;
            throw std::runtime_error("handler failed");
        }
    } win;
    xButton button(&win, 1, "B");
    win.AppendChild(&button);
    gtk_button_clicked(GTK_BUTTON(button.GetWidget()));
    gtk_button_clicked(GTK_BUTTON(button.GetWidget()));
    EXPECT_EQ(win.calls, 2);
}

// A weak reference flags the moment the GtkWidget is finalized, so each row checks that the
// wrapper really releases the widget, whether or not it was destroyed first or packed.
TEST(Ownership, DestroyAndDeleteFreeTheWidget)
{
    struct Row {
        const char* what;
        bool destroy;
        bool packed;
    } rows[] = {
        {"unpacked label deleted", false, false},
        {"unpacked label destroyed, then deleted", true, false},
        {"packed label destroyed", true, true},
    };
    for (const Row& r : rows) {
        bool finalized = false;
        xWindow win;
        auto* label = new xLabel(nullptr, "x");
        g_object_weak_ref(G_OBJECT(label->GetWidget()),
                          [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
        if (r.packed)
            win.AppendChild(label);
        if (r.destroy) {
            label->Destroy();
            // Destroy drops the wrapper's widget pointer, so the later delete has nothing left to
            // free twice.
            EXPECT_EQ(label->GetWidget(), nullptr) << r.what;
        }
        delete label;
        EXPECT_TRUE(finalized) << r.what;
    }
    // A layout wrapper may go as soon as its children are packed.
    xWindow win;
    auto* box = new xBox(1, 0, 0);
    win.AppendChild(box);
    GtkWidget* gbox = box->GetWidget();
    delete box;
    EXPECT_TRUE(GTK_IS_BOX(gtk_bin_get_child(GTK_BIN(win.GetWidget()))));
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(win.GetWidget())), gbox);
}

// ---------------------------------------------------------------------------
// Dialogs
// ---------------------------------------------------------------------------

class TestDialog : public xDialog {
public:
    using xDialog::xDialog;
    // `refuse` counts how many OnBeforeResponse calls say no: with 1, the post-decrement gives 1 >
    // 0, so the first call refuses, then 0 > 0 accepts the second.
    int inits = 0, ended = -1, refuse = 0;
    std::vector<int> asked;
    void OnInitDialog() override { ++inits; }
    void OnEndDialog(int r) override { ended = r; }
    int OnBeforeResponse(int r) override
    {
        asked.push_back(r);
        return refuse-- > 0 ? xFALSE : xTRUE;
    }
};

// Closing by the window manager and a negative response id are both expected to end as 2;
// OnInitDialog runs once and OnEndDialog sees the same result DoModel returns.
TEST(Dialog, DoModelResults)
{
    struct Row {
        const char* what;
        int press;  // response of the button to press, 0: close the window
        int refuseFirst;
        int result;
    } rows[] = {
        {"closed by the window manager", 0, 0, 2},
        {"OK pressed", 1, 0, 1},
        {"Cancel pressed", 2, 0, 2},
        {"a refused OK keeps it open until pressed again", 1, 1, 1},
        {"a negative response id becomes 2", -5, 0, 2},
    };
    for (const Row& r : rows) {
        xWindow owner;
        owner.ShowAll();
        TestDialog dlg(&owner);
        dlg.refuse = r.refuseFirst;
        GtkWidget* ok = dlg.AddButton(GTK_STOCK_OK, 1);
        GtkWidget* cancel = dlg.AddButton(GTK_STOCK_CANCEL, 2);
        GtkWidget* odd = dlg.AddButton(GTK_STOCK_HELP, -5);
        // Any press value other than 1 or 2 targets the help button, whose response is -5.
        GtkWidget* target = r.press == 1 ? ok : r.press == 2 ? cancel : odd;
        // With one refusal planned, two clicks are queued in the same tick; the first is refused
        // and the second ends the dialog.
        int presses = r.refuseFirst + 1;
        DialogWatcher w([&](GtkWidget* d) {
            if (r.press == 0) {
                closeLikeWindowManager(d);
            } else {
                for (int i = 0; i < presses; ++i)
                    gtk_button_clicked(GTK_BUTTON(target));
            }
        });
        EXPECT_EQ(dlg.DoModel(), r.result) << r.what;
        EXPECT_EQ(dlg.inits, 1) << r.what;
        EXPECT_EQ(dlg.ended, r.result) << r.what;
        // After DoModel the dialog's widget is gone.
        EXPECT_EQ(dlg.GetWidget(), nullptr) << r.what;
        if (r.press != 0) {
            // Only button presses go through OnBeforeResponse here; each press is recorded with
            // the pressed response.
            EXPECT_EQ(dlg.asked, std::vector<int>(size_t(presses), r.press)) << r.what;
        }
    }
}

TEST(Dialog, DefaultResponseMakesItsButtonTheDefault)
{
    for (int response : {1, 2}) {
        xWindow owner;
        TestDialog dlg(&owner);
        GtkWidget* ok = dlg.AddButton(GTK_STOCK_OK, 1);
        GtkWidget* cancel = dlg.AddButton(GTK_STOCK_CANCEL, 2);
        dlg.SetDefaultResponse(response);
        // The window's default_widget must be the button added with that response.
        EXPECT_EQ(GTK_WINDOW(dlg.GetWidget())->default_widget, response == 1 ? ok : cancel) << response;
    }
}

TEST(Dialog, NullStockIdGivesNoButton)
{
    xWindow owner;
    TestDialog dlg(&owner);
    EXPECT_EQ(dlg.AddButton(nullptr, 1), nullptr);
}

// As the rows show, the high hex digit of `type` picks the icon and the low one the button set;
// unknown codes fall back to a plain OK. `onClose` is both the result of closing the box and the
// response of its default button.
struct MbRow {
    const char* what;
    int type;
    GtkMessageType messageType;
    std::vector<std::string> buttons;  // stock ids in order
    int onClose;
};

TEST(MessageBox, EachTypeShowsItsButtonsAndReturnsTheDefaultWhenClosed)
{
    const MbRow rows[] = {
        {"error, OK", 0x10, GTK_MESSAGE_ERROR, {"gtk-ok"}, 1},
        {"question, OK Cancel", 0x21, GTK_MESSAGE_QUESTION, {"gtk-ok", "gtk-cancel"}, 2},
        {"warning, Yes No Cancel", 0x33, GTK_MESSAGE_WARNING, {"gtk-yes", "gtk-no", "gtk-cancel"}, 2},
        {"information, Yes No", 0x44, GTK_MESSAGE_INFO, {"gtk-yes", "gtk-no"}, 7},
        {"no icon, No Cancel", 0x06, GTK_MESSAGE_OTHER, {"gtk-no", "gtk-cancel"}, 2},
        {"information, plain OK", 0x40, GTK_MESSAGE_INFO, {"gtk-ok"}, 1},
        {"unknown button code 2", 0x52, GTK_MESSAGE_OTHER, {"gtk-ok"}, 1},
        {"unknown button code 5", 0x05, GTK_MESSAGE_OTHER, {"gtk-ok"}, 1},
    };
    for (const MbRow& r : rows) {
        xWindow owner;
        owner.SetWindowText("Owner Title");
        owner.ShowAll();
        // Starts at -1 so a box whose type was never read fails the comparison.
        GtkMessageType seenType = GtkMessageType(-1);
        std::vector<std::string> seen;
        std::string title, text;
        int defaultResponse = 0;
        DialogWatcher w([&](GtkWidget* d) {
            g_object_get(d, "message-type", &seenType, nullptr);
            title = gtk_window_get_title(GTK_WINDOW(d));
            char* t = nullptr;
            g_object_get(d, "text", &t, nullptr);
            text = t ? t : "";
            g_free(t);
            GList* kids = gtk_container_get_children(GTK_CONTAINER(GTK_DIALOG(d)->action_area));
            for (GList* l = kids; l; l = l->next) {
                seen.push_back(gtk_button_get_label(GTK_BUTTON(l->data)));
                if (GTK_WIDGET_HAS_DEFAULT(GTK_WIDGET(l->data)))
                    defaultResponse = gtk_dialog_get_response_for_widget(GTK_DIALOG(d), GTK_WIDGET(l->data));
            }
            g_list_free(kids);
            // Packed at the end of the action area: the list runs right to left.
            std::reverse(seen.begin(), seen.end());
            closeLikeWindowManager(d);
        });
        // A "%" in a text (a translated one, say) is shown, never interpreted.
        EXPECT_EQ(xMessageBox(&owner, r.type, nullptr, "100% %s %n done"), r.onClose) << r.what;
        EXPECT_EQ(seenType, r.messageType) << r.what;
        EXPECT_EQ(seen, r.buttons) << r.what;
        EXPECT_EQ(defaultResponse, r.onClose) << r.what;
        EXPECT_EQ(title, "Owner Title") << r.what;
        EXPECT_EQ(text, "100% %s %n done") << r.what;
    }
}

TEST(MessageBox, PressedButtonIsReturned)
{
    xWindow owner;
    // The watcher answers only the first box it finds, with IDNO.
    DialogWatcher w([&](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), IDNO); });
    EXPECT_EQ(xMessageBox(&owner, 0x23, "Title", "Save?"), IDNO);
    // The watcher has already fired, so nothing answers this box; a null text is expected to
    // return IDCANCEL without waiting.
    EXPECT_EQ(xMessageBox(&owner, 0x23, "Title", nullptr), IDCANCEL);
}

// ---------------------------------------------------------------------------
// Entry filter
// ---------------------------------------------------------------------------

const char kPcNameSet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&\\().-_{}";

// The three ways text reaches an entry: key events through X, a clipboard paste, and an
// input-method style insert signal.
enum class How { Typed, Pasted, Committed };

struct FilterRow {
    const char* what;
    unsigned rule;
    const char* valid;
    int limit;
    How how;
    const char* input;
    const char* expected;
};

// Types ASCII text key by key through the X server.
void typeKeys(GtkWidget* entry, const char* text)
{
    // Each ASCII byte becomes a keyval; upper-case letters and the listed punctuation get Shift,
    // as they do when typed for real. Coordinates of -1 place no pointer, which key events do not
    // need.
    for (const char* p = text; *p; ++p) {
        guint keyval = gdk_unicode_to_keyval(guchar(*p));
        GdkModifierType mods = GdkModifierType(0);
        if (g_ascii_isupper(*p) || strchr("!@#$%^&(){}_", *p))
            mods = GDK_SHIFT_MASK;
        gdk_test_simulate_key(entry->window, -1, -1, keyval, mods, GDK_KEY_PRESS);
        gdk_test_simulate_key(entry->window, -1, -1, keyval, mods, GDK_KEY_RELEASE);
    }
}

TEST(EntryNoWide, FilterRefusesFromTypingAndPaste)
{
    // The PC-name rule, used with the valid set and a limit of 15: "0123456789abcdefg" has 17
    // characters, so "0123456789abcde" is kept.
    const unsigned pc = 0x1020;
    const FilterRow rows[] = {
        {"typed blank and slash refused", pc, kPcNameSet, 15, How::Typed, "ab c/d", "abcd"},
        {"typed valid punctuation kept", pc, kPcNameSet, 15, How::Typed, "a.b-c_d(1)", "a.b-c_d(1)"},
        {"16th character refused", pc, kPcNameSet, 15, How::Typed, "0123456789abcdefg", "0123456789abcde"},
        {"pasted letters keep, slash dropped", 0x1010, nullptr, 0, How::Pasted, "ab/cd", "abcd"},
        {"pasted blanks and slash into the PC name", pc, kPcNameSet, 15, How::Pasted, "my pc/one", "mypcone"},
        {"pasted non-ASCII refuses the whole paste", pc, kPcNameSet, 15, How::Pasted, "ab\xc3\xa9" "cd", ""},
        {"committed multi-byte character refused", pc, kPcNameSet, 15, How::Committed, "\xc3\xa9", ""},
        {"multi-byte refused even without filtering", 0, nullptr, 0, How::Committed, "\xe3\x81\x82", ""},
        {"no filter bit: everything single-byte kept", 0x0020, "a", 0, How::Pasted, "a b/c", "a b/c"},
        {"digits only", 0x1001, nullptr, 0, How::Pasted, "a1b2", "12"},
        {"letters and digits", 0x1002, nullptr, 0, How::Pasted, "a-1 B", "a1B"},
        {"printable range with a valid set", 0x10001000, "", 0, How::Pasted, "a ~}|", "a}|"},
        {"printable range without a valid set", 0x10001000, nullptr, 0, How::Pasted, "a ~", ""},
    };
    for (const FilterRow& r : rows) {
        xWindow win;
        xEntryNoWide entry(&win, 2, 12, r.rule);
        // SetInputRule is called only when there is a valid set or the printable bit; otherwise
        // the constructor's rule stands, and the printable row with a null set is expected to
        // refuse everything.
        if (r.valid || r.rule & xEntryNoWide::kPrintable)
            entry.SetInputRule(r.rule, r.valid);
        if (r.limit)
            entry.SetLimitText(r.limit);
        win.AppendChild(&entry);
        win.ShowAll();
        ASSERT_TRUE(pump([&] { return GTK_WIDGET_MAPPED(entry.GetWidget()); }));
        // Focus makes the simulated key events go to this entry.
        gtk_widget_grab_focus(entry.GetWidget());
        GtkWidget* e = entry.GetWidget();
        switch (r.how) {
        case How::Typed:
            typeKeys(e, r.input);
            break;
        case How::Pasted: {
            // A real paste through the clipboard selection.
            GtkClipboard* cb = gtk_widget_get_clipboard(e, GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(cb, r.input, -1);
            gtk_editable_paste_clipboard(GTK_EDITABLE(e));
            break;
        }
        case How::Committed:
            // What an input method delivers for a composed character.
            g_signal_emit_by_name(e, "insert-at-cursor", r.input);
            break;
        }
        const std::string want = r.expected;
        // An empty expectation cannot end the wait early, so it only pumps 300 ms, giving a
        // refused paste time to arrive; the emptiness test keeps the wait from stopping before
        // text appears.
        pump([&] { return entry.GetWindowText() == want && !want.empty(); }, want.empty() ? 300 : 3000);
        EXPECT_EQ(entry.GetWindowText(), want) << r.what;
    }
}

TEST(TabPages, ShowAndActivate)
{
    class Page : public xTabBase {
    public:
        // The xBox wrapper goes out of scope right after Attach, relying on the attached GtkBox
        // outliving it, as the ownership test checks.
        Page(xNoteBook* book, const char* title) : xTabBase(book, title, 100)
        {
            xBox box(1, 0, 0);
            Attach(box.GetWidget());
        }
    };
    class Book : public xNoteBook {
    public:
        std::vector<unsigned> switched;
        Book() : xNoteBook(nullptr, 1) {}
        void OnSwitchPage(unsigned page) override { switched.push_back(page); }
    };
    xWindow win;
    Book book;
    // `hidden` is created but never appended, so it must report not shown.
    Page first(&book, "First"), second(&book, "Second"), hidden(&book, "Hidden");
    book.AppendPage(&first, first.GetLab());
    book.AppendPage(&second, second.GetLab());
    win.AppendChild(&book);
    win.ShowAll();
    EXPECT_TRUE(first.IsShow());
    EXPECT_FALSE(hidden.IsShow());
    second.SetActive();
    EXPECT_EQ(gtk_notebook_get_current_page(book.GetNotebook()), 1);
    first.SetActive();
    EXPECT_EQ(gtk_notebook_get_current_page(book.GetNotebook()), 0);
    // OnSwitchPage receives the page index; activating the first page again records 0.
    EXPECT_EQ(book.switched.back(), 0u);
    second.SetWindowText("Renamed");
    EXPECT_STREQ(gtk_notebook_get_tab_label_text(book.GetNotebook(), second.GetWidget()), "Renamed");
}

TEST(HelpTip, StaysOnScreen)
{
    struct Row {
        int x, w, screen, want;
    } rows[] = {{100, 50, 1024, 100}, {1000, 50, 1024, 974}, {10, 2000, 1024, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(xHelpTip::ClampX(r.x, r.w, r.screen), r.want) << r.x << "," << r.w;

    xWindow win;
    xButton anchor(&win, 1, "anchor");
    win.AppendChild(&anchor);
    win.ShowAll();
    ASSERT_TRUE(pump([&] { return GTK_WIDGET_MAPPED(anchor.GetWidget()); }));
    xHelpTip tip(&anchor, "Some help", 0, GTK_STOCK_DIALOG_INFO);
    tip.Show(xTRUE);
    EXPECT_TRUE(GTK_WIDGET_VISIBLE(tip.GetWidget()));
    // The tip carries the name "gtk-tooltips", so themes style it like GTK's own tooltips.
    EXPECT_STREQ(gtk_widget_get_name(tip.GetWidget()), "gtk-tooltips");
    // The timeout handler, called directly here, hides the tip.
    tip.OnTimeout();
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(tip.GetWidget()));
}

TEST(HelpTip, WithoutParentShowsItsText)
{
    xHelpTip tip(nullptr, "Some help");
    tip.Show(xTRUE);
    EXPECT_TRUE(GTK_WIDGET_VISIBLE(tip.GetWidget()));
    EXPECT_TRUE(GTK_WIDGET_VISIBLE(gtk_bin_get_child(GTK_BIN(tip.GetWidget()))));
}

// GLib criticals and warnings logged while it lives.
struct CriticalCount {
    // Installs one handler per domain for both criticals and warnings, each counting into the same
    // object.
    static constexpr const char* kDomains[] = {"GLib-GObject", "Gtk", "GLib"};
    int count = 0;
    guint handlers[std::size(kDomains)] = {};
    CriticalCount()
    {
        for (size_t i = 0; i < std::size(kDomains); ++i)
            handlers[i] = g_log_set_handler(kDomains[i], GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                            count1, this);
    }
    // Removes the handlers so later tests get GLib's normal logging again.
    ~CriticalCount()
    {
        for (size_t i = 0; i < std::size(kDomains); ++i)
            g_log_remove_handler(kDomains[i], handlers[i]);
    }
    static void count1(const gchar*, GLogLevelFlags, const gchar*, gpointer p) { ++static_cast<CriticalCount*>(p)->count; }
};

// The window's widgets are destroyed first, then at scope exit the list wrapper is destroyed after
// its GtkWidget is already gone; this must not log a single critical or warning.
TEST(ListBox, OutlivingItsDestroyedWindowIsQuiet)
{
    CriticalCount criticals;
    {
        xWindow win;
        xListBox list(&win, 55, "A", "B", "C");
        win.AppendChild(&list);
        win.Destroy();
    }
    EXPECT_EQ(criticals.count, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    // gtk_init runs first so it removes its own options, such as the display, before gtest parses
    // the rest; it needs a reachable X display.
    gtk_init(&argc, &argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
