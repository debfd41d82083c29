/*
 * Loads localised texts chosen by LANG. Message-box texts come from a key=value file that is read
 * whole and searched by number. Catalogue entries come from a gettext .po file, parsed line by
 * line into the global list arrLocalLang. getLocalStr looks a key up in that list. initLangValue
 * then points the shared word tables (paper names, sources, duplex, modes, user word) at the
 * translations. initLangStr must run before initLangValue. Freeing arrLocalLang first points the
 * tables back at the saved English words, because the translations it holds are what they point
 * to.
 */
#include "lang.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbglog.h"
#include "params.h"

// Starts empty: no items and no head or tail; addLangItem links new items at pItemEnd.
LOCAL_LANG_ARR arrLocalLang = {0, nullptr, nullptr};

namespace {

// Size of the msgid, msgstr and line buffers; a catalogue text longer than 1023 bytes is cut there
// by appendBounded.
constexpr size_t kCatalogueBuf = 1024;

// The first existing of data/<ll_CC>/<file> and data/<ll>/<file>, or "".
char* findLangFile(const char* file)
{
    const char* lang = getenv("LANG");
    // An empty LANG means the same as an unset one: no language chosen.
    if (lang && *lang) {
        // %.*s keeps at most this many leading characters of LANG: "de_DE.UTF-8" tries "de_DE" and
        // then "de". A LANG shorter than the cut, such as "C", yields the same name twice. No
        // separator is put after QDXR_LANG_DATA_DIR.
        const size_t cuts[2] = {5, 2};
        for (size_t cut : cuts) {
            char path[512];
            int n = snprintf(path, sizeof path, "%s%.*s/%s", QDXR_LANG_DATA_DIR, static_cast<int>(cut), lang, file);
            // A path cut short by snprintf (n of 512 or more) is skipped rather than checked.
            if (n > 0 && static_cast<size_t>(n) < sizeof path && checkLangFilePath(path)) {
                DBG("%s: %s\n", __func__, path);
                return strdup(path);
            }
        }
    }
    // A heap "" instead of null lets callers always test *path and always free the result.
    return strdup("");
}

// Appends src to the catalogue buffer, cut to what still fits.
void appendBounded(char* buf, const char* src)
{
    // With used 1000, room is 23, so a 40-byte src adds only its first 23 bytes and the buffer
    // stays terminated.
    size_t used = strnlen(buf, kCatalogueBuf - 1);
    size_t room = kCatalogueBuf - 1 - used;
    size_t n = strnlen(src, room);
    memcpy(buf + used, src, n);
    buf[used + n] = '\0';
}

void setBounded(char* buf, const char* src)
{
    buf[0] = '\0';
    appendBounded(buf, src);
}

// An entry needs both texts. The .po header (empty msgid) and untranslated entries (empty msgstr)
// are dropped. Both buffers are cleared so the next entry starts empty.
void completeEntry(char* msgid, char* msgstr)
{
    if (!msgid[0] || !msgstr[0])
        return;
    decodeString(msgid);
    decodeString(msgstr);
    if (!addLangItem(&arrLocalLang, msgid, msgstr))
        DBG("%s: malloc Error\n", __func__);
    msgid[0] = '\0';
    msgstr[0] = '\0';
}

// Every word initLangValue translates, in its order. The English forms are
// kept so that the tables can be translated again, or put back when the
// list their translations point into is freed.
constexpr int kWordCount = kPaperCount + 2 + 3 + 3 + 1;
// English words in wordSlots order, filled once by initLangValue.
const char* g_englishWords[kWordCount];
// Once set, translation always starts from the saved English, not from table pointers that may
// already hold translations.
bool g_englishSaved = false;

// Collects the address of each table pointer in the fixed order; i ends at kWordCount, so the
// table sizes and kWordCount must agree.
void wordSlots(const char** slots[kWordCount])
{
    int i = 0;
    for (int p = 0; p < kPaperCount; ++p)
        slots[i++] = &paper_sizes[p].name;
    for (auto& w : paper_source_list)
        slots[i++] = &w;
    for (auto& w : duplex_list)
        slots[i++] = &w;
    for (auto& w : scan_mode_list)
        slots[i++] = &w;
    slots[i++] = &user_define_word;
}

// Does nothing before initLangValue has saved the English words.
void restoreEnglishWords()
{
    if (!g_englishSaved)
        return;
    const char** slots[kWordCount];
    wordSlots(slots);
    for (int i = 0; i < kWordCount; ++i)
        *slots[i] = g_englishWords[i];
}

}  // namespace

char* getLangFilePathPushScan() { return findLangFile("DXRTOOLS.RCT"); }

char* getLangFilePath() { return findLangFile("sane-quildxr.po"); }

// Existence is tested by opening for reading: 1 when the file opens, 0 for null or an unopenable
// path.
int checkLangFilePath(const char* path)
{
    if (!path)
        return 0;
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    fclose(f);
    return 1;
}

// Returns the whole file as a heap, NUL-terminated string the caller frees. Short reads and EINTR
// are retried. A file that shrinks ends at EOF, and the text is terminated at the bytes actually
// read.
char* ReadPushScanLangData(const char* path)
{
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        DBG("%s: Lang File open Error\n", __func__);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) {
        DBG("%s: fstat Error\n", __func__);
        close(fd);
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // One extra byte for the terminator; an empty file still yields "".
    char* text = static_cast<char*>(malloc(size + 1));
    if (!text) {
        DBG("%s: malloc Error\n", __func__);
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, text + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A directory, for instance: nothing usable.
            DBG("%s: read Error %d\n", __func__, errno);
            free(text);
            close(fd);
            return nullptr;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    text[got] = '\0';
    close(fd);
    return text;
}

// For id 12 the needle is "\n12=", matched without regard to case. The leading newline anchors it
// to a line start, so it cannot match inside "112=". The value runs to the next newline, so a '\r'
// before it stays in the value. With outSize 0 nothing is written, yet 1 is still returned.
int ReadLangINIData(const char* text, int id, char* out, size_t outSize)
{
    if (!text)
        return 0;
    char needle[32];
    snprintf(needle, sizeof needle, "\n%d=", id);
    const char* hit = strcasestr(text, needle);
    if (!hit)
        return 0;
    const char* value = hit + strlen(needle);
    const char* end = strchr(value, '\n');
    size_t n = end ? static_cast<size_t>(end - value) : strlen(value);
    if (outSize > 0) {
        if (n > outSize - 1)
            n = outSize - 1;
        memcpy(out, value, n);
        out[n] = '\0';
    }
    return 1;
}

char* skipWhiteSpace(char* text)
{
    while (*text && isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

// Edits in place. It drops an opening quote, the trailing blanks and then one more character. For
// example `"Scan"\n` becomes `Scan`, and `""` becomes "".
char* getLineString(char* text)
{
    if (*text == '"')
        ++text;
    size_t len = strlen(text);
    while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1])))
        --len;
    // len-1 is the last non-blank character, normally the closing quote.
    if (len <= 1)
        text[0] = '\0';
    else
        text[len - 1] = '\0';
    return text;
}

// Key and value are copied. If any allocation fails, everything allocated so far is freed, the
// list is left unchanged and null is returned.
LOCAL_LANG_ITEM* addLangItem(LOCAL_LANG_ARR* list, const char* key, const char* value)
{
    if (!list || !key || !value)
        return nullptr;
    auto* item = static_cast<LOCAL_LANG_ITEM*>(malloc(sizeof(LOCAL_LANG_ITEM)));
    if (!item)
        return nullptr;
    item->szKey = strdup(key);
    item->szValue = strdup(value);
    item->pNext = nullptr;
    if (!item->szKey || !item->szValue) {
        free(item->szKey);
        free(item->szValue);
        free(item);
        return nullptr;
    }
    if (list->pItemEnd)
        list->pItemEnd->pNext = item;
    else
        list->pItemStart = item;
    list->pItemEnd = item;
    list->iItemCount++;
    return item;
}

// Frees every item and resets the list to empty, so it can be filled again.
void freeLangItem(LOCAL_LANG_ARR* list)
{
    if (!list)
        return;
    // The word tables point into this list's strings.
    if (list == &arrLocalLang)
        restoreEnglishWords();
    LOCAL_LANG_ITEM* item = list->pItemStart;
    while (item) {
        LOCAL_LANG_ITEM* next = item->pNext;
        free(item->szKey);
        free(item->szValue);
        free(item);
        item = next;
    }
    list->iItemCount = 0;
    list->pItemStart = nullptr;
    list->pItemEnd = nullptr;
}

// Always returns 0. Without a catalogue the list stays empty and getLocalStr hands back its keys.
int initLangStr()
{
    freeLangItem(&arrLocalLang);
    char* path = getLangFilePath();
    if (!path || !*path) {
        free(path);
        return 0;
    }
    FILE* f = fopen(path, "r");
    if (!f) {
        DBG("%s: Lang File open Error\n", path);
        free(path);
        return 0;
    }
    free(path);

    char msgid[kCatalogueBuf] = "";
    char msgstr[kCatalogueBuf] = "";
    char line[kCatalogueBuf];
    // state records what continuation lines (lines starting with a quote) are appended to.
    int state = 0;  // 0 outside an entry, 1 in a msgid, 2 in a msgstr
    // A line longer than the buffer arrives in pieces; each piece is taken
    // as a line of its own.
    while (fgets(line, sizeof line, f)) {
        char* p = skipWhiteSpace(line);
        // Any line not starting with a quote ends a multi-line text, so a finished msgstr is
        // stored before the line is looked at further.
        if (*p != '"') {
            if (state == 2)
                completeEntry(msgid, msgstr);
            state = 0;
        }
        if (strncmp(p, "msgid", 5) == 0) {
            state = 1;
            setBounded(msgid, getLineString(skipWhiteSpace(p + 5)));
            // A new msgid clears the old msgstr, so a msgid without a msgstr of its own takes
            // nothing from the entry before it.
            msgstr[0] = '\0';
        } else if (strncmp(p, "msgstr", 6) == 0) {
            // A msgstr with no msgid before it is ignored.
            if (msgid[0]) {
                state = 2;
                setBounded(msgstr, getLineString(skipWhiteSpace(p + 6)));
            }
        } else if (state == 1) {
            appendBounded(msgid, getLineString(p));
        } else if (state == 2) {
            appendBounded(msgstr, getLineString(p));
        }
    }
    // The last entry has no following line to close it, so it is stored here.
    if (state == 2)
        completeEntry(msgid, msgstr);
    fclose(f);

    DBG("%s: %d items\n", __func__, arrLocalLang.iItemCount);
    for (LOCAL_LANG_ITEM* item = arrLocalLang.pItemStart; item; item = item->pNext)
        DBG("%s: msgid \"%s\"\n", __func__, item->szKey);
    return 0;
}

// Linear search in list order: the first of duplicate keys wins. An unknown key returns the key
// itself, so callers always get printable text.
const char* getLocalStr(const char* key)
{
    if (!key)
        return key;
    for (LOCAL_LANG_ITEM* item = arrLocalLang.pItemStart; item; item = item->pNext)
        if (strcmp(item->szKey, key) == 0)
            return item->szValue;
    return key;
}

// The tables end up pointing into arrLocalLang strings; a word without a translation keeps its
// English pointer.
int initLangValue()
{
    const char** slots[kWordCount];
    wordSlots(slots);
    if (!g_englishSaved) {
        for (int i = 0; i < kWordCount; ++i)
            g_englishWords[i] = *slots[i];
        g_englishSaved = true;
    }
    for (int i = 0; i < kWordCount; ++i)
        *slots[i] = getLocalStr(g_englishWords[i]);
    return 0;
}
