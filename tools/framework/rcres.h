// Texts and images compiled into the configuration tool, and the lookup
// that puts a language file, the compiled-in tables and the English default
// in order.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct _GdkPixbuf GdkPixbuf;
class CRctFile;

// Compiled-in texts: languages sorted by name (ignoring case; a null name
// sorts last), their dialogs sorted by number, their strings by number.
struct RcString {
    uint16_t id;
    const char* text;
};
struct RcDialog {
    uint16_t dialog;
    const RcString* strings;
    int count;
};
struct RcLanguage {
    const char* name;
    const RcDialog* dialogs;
    int count;
};

// The text of (dialog, id) in language `lang` of the table, or null.
const char* rc_find_string(const RcLanguage* langs, int count, const char* lang, uint16_t dialog, uint16_t id);
// The compiled-in text in LANG's language, else in "en", or null. The
// program ships no compiled-in languages.
const char* rc_load_string(uint16_t dialog, uint16_t id);

// An image from a serialized GdkPixdata stream (pixels copied), or null for
// a stream that does not decode. The caller owns the reference.
GdkPixbuf* rc_pixbuf_from_stream(const uint8_t* data, size_t size);
// The compiled-in image `id`, made on first use and kept by the table (do
// not unref), or null.
GdkPixbuf* rc_load_Pixbuf(uint16_t id);

// A text the tool shows, with the English default written where it is used.
struct RcText {
    uint16_t dialog;
    uint16_t id;
    const char* english;
};
// The language file's text, else the compiled-in one, else the default.
const char* rc_text(const CRctFile* file, const RcText& text);
