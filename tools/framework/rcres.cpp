/*
 * Looks up display texts in compiled-in tables and turns serialized pixdata streams into pixbufs.
 * Lookups binary-search tables that must be sorted as the header describes. rc_text chains the
 * language file, then the compiled-in text for LANG and then for "en", then the English default.
 * The language and image tables here are both null with a count of zero, so the compiled-in
 * lookups return null.
 */
#include "rcres.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <gdk-pixbuf/gdk-pixdata.h>
#include <mutex>
#include <strings.h>

#include "rctfile.h"

namespace {

const RcLanguage* const kNoLanguages = nullptr;
constexpr int kLanguageCount = 0;
constexpr const char* kDefaultLanguage = "en";

struct RcImage {
    uint16_t id;
    const uint8_t* data;
    size_t size;
    GdkPixbuf* pixbuf;
};
// No screen of the tool uses an image ID, so none is entered.
RcImage* const kNoImages = nullptr;
constexpr int kImageCount = 0;
std::mutex g_imageLock;

int compareNames(const char* a, const char* b)
{
    // A null name sorts after any other name and two nulls compare equal: a null against "en"
    // gives 1 - 0 = 1.
    if (!a || !b)
        return (a ? 0 : 1) - (b ? 0 : 1);
    return strcasecmp(a, b);
}

const RcLanguage* findLanguage(const RcLanguage* langs, int count, const char* lang)
{
    if (!langs || count <= 0)
        return nullptr;
    const RcLanguage* end = langs + count;
    // lower_bound returns the first entry that is not less than the name, so equality is checked
    // separately.
    const RcLanguage* it = std::lower_bound(
        langs, end, lang, [](const RcLanguage& l, const char* name) { return compareNames(l.name, name) < 0; });
    return it != end && compareNames(it->name, lang) == 0 ? it : nullptr;
}

const char* findInLanguage(const RcLanguage* l, uint16_t dialog, uint16_t id)
{
    if (!l || !l->dialogs || l->count <= 0)
        return nullptr;
    const RcDialog* dEnd = l->dialogs + l->count;
    const RcDialog* d =
        std::lower_bound(l->dialogs, dEnd, dialog, [](const RcDialog& x, uint16_t v) { return x.dialog < v; });
    // Each level checks the match and an empty string list before the inner search.
    if (d == dEnd || d->dialog != dialog || !d->strings || d->count <= 0)
        return nullptr;
    const RcString* sEnd = d->strings + d->count;
    const RcString* s = std::lower_bound(d->strings, sEnd, id, [](const RcString& x, uint16_t v) { return x.id < v; });
    return s != sEnd && s->id == id ? s->text : nullptr;
}

}  // namespace

const char* rc_find_string(const RcLanguage* langs, int count, const char* lang, uint16_t dialog, uint16_t id)
{
    return findInLanguage(findLanguage(langs, count, lang), dialog, id);
}

const char* rc_load_string(uint16_t dialog, uint16_t id)
{
    // Chosen once, on the first lookup.
    static const RcLanguage* current = findLanguage(kNoLanguages, kLanguageCount, getenv("LANG"));
    // The whole LANG value is compared, ignoring case, so a value such as "en_US.UTF-8" matches
    // only an entry of exactly that name. When both lookups find the same language, or both are
    // null, the second search is skipped.
    static const RcLanguage* fallback = findLanguage(kNoLanguages, kLanguageCount, kDefaultLanguage);
    const char* text = findInLanguage(current, dialog, id);
    if (!text && current != fallback)
        text = findInLanguage(fallback, dialog, id);
    return text;
}

GdkPixbuf* rc_pixbuf_from_stream(const uint8_t* data, size_t size)
{
    // The stream length is passed as a guint, so larger sizes are refused rather than cut.
    if (!data || size > UINT_MAX)
        return nullptr;
    GdkPixdata pixdata;
    GError* error = nullptr;
    if (!gdk_pixdata_deserialize(&pixdata, static_cast<guint>(size), data, &error)) {
        if (error)
            g_error_free(error);
        return nullptr;
    }
    // TRUE makes the pixbuf copy its pixels, so it does not depend on the stream buffer.
    GdkPixbuf* pixbuf = gdk_pixbuf_from_pixdata(&pixdata, TRUE, &error);
    if (!pixbuf && error)
        g_error_free(error);
    return pixbuf;
}

GdkPixbuf* rc_load_Pixbuf(uint16_t id)
{
    // With the empty table every id returns null here.
    if (!kNoImages || kImageCount <= 0)
        return nullptr;
    RcImage* end = kNoImages + kImageCount;
    RcImage* it = std::lower_bound(kNoImages, end, id, [](const RcImage& x, uint16_t v) { return x.id < v; });
    if (it == end || it->id != id)
        return nullptr;
    // The lock covers the check and the creation together, so two threads cannot both decode the
    // same image and overwrite each other's pointer.
    std::lock_guard<std::mutex> hold(g_imageLock);
    if (!it->pixbuf)
        it->pixbuf = rc_pixbuf_from_stream(it->data, it->size);
    return it->pixbuf;
}

const char* rc_text(const CRctFile* file, const RcText& text)
{
    // Without a language file, the lookup goes straight to the compiled-in tables.
    const char* s = file ? file->LoadDlgString(text.dialog, text.id) : nullptr;
    if (!s)
        s = rc_load_string(text.dialog, text.id);
    // The English default is the last resort, so the result is non-null whenever english is.
    return s ? s : text.english;
}
