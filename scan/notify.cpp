/*
 * Shows a job's progress as one desktop notification over D-Bus. A process-wide State holds the
 * connection, whether the service reads markup, the notification id and the job's texts. The first
 * show connects once, within the time limit, and asks for the service's capabilities. Each Notify
 * passes the stored id, so later messages replace the earlier one. Any failed or late call drops
 * the connection, and later calls do nothing until noticeEnd resets the state for the next job.
 * Expected order: noticeStart, noticePage per page, noticeDone or noticeFailed, then noticeEnd.
 */
#include "notify.h"

#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbglog.h"

namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kAppName[] = "QuillmontDXRscan";

// Urgency byte values of the notification hint: 1 normal, 2 critical.
enum Urgency : guchar { kNormal = 1, kCritical = 2 };

struct State {
    GDBusConnection* conn = nullptr;
    bool tried = false;
    bool markup = false;  // the service reads the body as markup
    // 0 asks the service for a new notification; the id it returns makes later calls replace it.
    guint32 id = 0;       // the job's notification once shown
    NoticeTexts texts;
};

State& state()
{
    static State s;
    return s;
}

// done is set by the connect callback and late by the timer; the wait ends at whichever comes
// first.
struct ConnectWait {
    GDBusConnection* conn = nullptr;
    bool done = false;
    bool late = false;
};

void onConnected(GObject*, GAsyncResult* res, gpointer data)
{
    auto* w = static_cast<ConnectWait*>(data);
    GError* err = nullptr;
    w->conn = g_dbus_connection_new_for_address_finish(res, &err);
    if (err) {
        DBG("notification bus: %s\n", err->message);
        g_error_free(err);
    }
    w->done = true;
}

gboolean onLate(gpointer data)
{
    static_cast<ConnectWait*>(data)->late = true;
    return G_SOURCE_REMOVE;
}

// A bus that accepts the connection but never completes the handshake must
// not hold up the job either: the connection gets the same time as a call.
GDBusConnection* connectWithin(const std::string& address, int ms)
{
    // Static: a connection given up on may still complete after return.
    static ConnectWait w;
    // Reset so flags from an earlier attempt cannot end this wait at once.
    w = ConnectWait{};
    // A private context, made thread default, dispatches the connect callback and the timer only
    // inside this wait, independent of any other main loop.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GCancellable* cancel = g_cancellable_new();
    GSource* timer = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(timer, onLate, &w, nullptr);
    g_source_attach(timer, ctx);
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, onConnected, &w);
    while (!w.done && !w.late)
        g_main_context_iteration(ctx, TRUE);
    if (!w.done) {
        DBG("notification bus did not answer within %d ms\n", ms);
        // The cancelled connect may still call back later; that is why w is static.
        g_cancellable_cancel(cancel);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return w.done ? w.conn : nullptr;
}

void dropBus(State& s)
{
    if (s.conn)
        g_object_unref(s.conn);
    s.conn = nullptr;
}

// A call to the service within the time limit; null (and no more calls)
// when it failed or came too late.
GVariant* call(State& s, const char* method, GVariant* args, const char* replyType)
{
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(s.conn, kService, kPath, kService, method, args,
                                              G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                              QDXR_NOTICE_TIMEOUT_MS, nullptr, &err);
    if (!r) {
        DBG("notification %s: %s\n", method, err ? err->message : "?");
        if (err)
            g_error_free(err);
        // After dropBus, connected() finds tried set and conn null, so it returns false and no
        // further calls are made.
        dropBus(s);
    }
    return r;
}

// Only one connection attempt per job; tried is cleared again only by noticeEnd.
bool connected()
{
    State& s = state();
    if (s.tried)
        return s.conn != nullptr;
    s.tried = true;
    const std::string address = noticeBusAddress();
    if (address.empty()) {
        DBG("no session bus for notifications\n");
        return false;
    }
    s.conn = connectWithin(address, QDXR_NOTICE_TIMEOUT_MS);
    if (!s.conn)
        return false;
    GVariant* caps = call(s, "GetCapabilities", nullptr, "(as)");
    if (!caps)
        return false;
    GVariantIter* it = nullptr;
    g_variant_get(caps, "(as)", &it);
    const gchar* cap;
    while (g_variant_iter_loop(it, "&s", &cap))
        if (strcmp(cap, "body-markup") == 0)
            s.markup = true;
    g_variant_iter_free(it);
    g_variant_unref(caps);
    return true;
}

// Texts from a language file or file names need not be UTF-8, which the
// bus demands.
std::string valid(const std::string& text, bool escapeMarkup)
{
    // Invalid UTF-8 bytes are replaced, so the bus accepts the string.
    gchar* v = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    std::string out;
    if (escapeMarkup) {
        gchar* e = g_markup_escape_text(v, -1);
        out = e;
        g_free(e);
    } else {
        out = v;
    }
    g_free(v);
    return out;
}

void show(const std::string& summary, const std::string& body, Urgency urgency, const char* category)
{
    if (!connected())
        return;
    State& s = state();
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(QDXR_NOTICE_DESKTOP_ENTRY));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgency));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(category));
    const std::string sum = valid(summary, false);
    const std::string text = valid(body, s.markup);
    // Arguments: app name, id to replace, no icon, summary, body, no actions, hints, and -1 for
    // the service's default expiry.
    GVariant* args = g_variant_new("(susssasa{sv}i)", kAppName, s.id, "", sum.c_str(), text.c_str(), nullptr,
                                   &hints, -1);
    GVariant* r = call(s, "Notify", args, "(u)");
    if (!r)
        return;
    g_variant_get(r, "(u)", &s.id);
    g_variant_unref(r);
}

}  // namespace

std::string noticeBusAddress()
{
    const char* env = getenv("DBUS_SESSION_BUS_ADDRESS");
    // An autolaunch address is refused because connecting to it could start a bus.
    if (env && *env && !strstr(env, "autolaunch:"))
        return env;
    const char* run = getenv("XDG_RUNTIME_DIR");
    if (!run || run[0] != '/')
        return "";
    const std::string path = std::string(run) + "/bus";
    struct stat st;
    // lstat does not follow a symlink; only a socket owned by the current user is used.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != getuid())
        return "";
    // The path is escaped for D-Bus address syntax.
    gchar* escaped = g_dbus_address_escape_value(path.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// For example, "Page %s" with {"3"} gives "Page 3", and "%s of %s" with {"3"} gives "3 of ".
std::string noticeFill(const std::string& text, std::initializer_list<std::string> values)
{
    std::string out;
    auto next = values.begin();
    size_t from = 0;
    for (size_t at; (at = text.find("%s", from)) != std::string::npos; from = at + 2) {
        out += text.substr(from, at - from);
        if (next != values.end())
            out += *next++;
    }
    return out + text.substr(from);
}

void noticeStart(const NoticeTexts& texts)
{
    state().texts = texts;
    show(texts.start, "", kNormal, "transfer");
}

// Runs only while a connection exists, so a page never triggers the first connection attempt.
void noticePage(int page)
{
    const State& s = state();
    if (s.conn)
        show(s.texts.start, noticeFill(s.texts.page, {std::to_string(page)}), kNormal, "transfer");
}

void noticeDone(const std::string& summary, const std::string& body)
{
    show(summary, body, kNormal, "transfer.complete");
}

void noticeFailed(const std::string& summary, const std::string& body)
{
    show(summary, body, kCritical, "transfer.error");
}

// Clearing tried and id lets the next job connect again and start a new notification.
void noticeEnd()
{
    State& s = state();
    dropBus(s);
    s.id = 0;
    s.tried = false;
}
