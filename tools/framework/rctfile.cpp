/*
 * Reads the tool's language file into a map of sections, each mapping a string number to a
 * heap-allocated std::string. Load clears, opens the first regular file along a search path built
 * from LANG, and parses it line by line. A "[string]" or "[dlgN]" header starts a section, and
 * "N=text" or "DialogInfo=text" lines go into the current one after DecodeString. Both classes own
 * what their CMapWordToPtr values point to and delete it in Clear before emptying the map, which
 * frees only its own entries.
 */
#include "rctfile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbglog.h"
#include "langdata.h"

namespace {

constexpr uint32_t kMaxNumber = 65535;

// Copies at most `size` bytes; a source that does not fit is cut and
// terminated in the last byte.
void my_strlcpy(char* dst, const char* src, size_t size)
{
    if (size == 0)
        return;
    size_t n = strnlen(src, size);
    // A source that fits is copied with its terminator. A longer one is cut: "en_US.UTF-8" with
    // size 6 becomes "en_US".
    memcpy(dst, src, n < size ? n + 1 : size);
    if (n >= size)
        dst[size - 1] = '\0';
}

// Leading decimal digits of `p` after blanks: false when there are none or
// the number is above 65535.
bool readNumber(const char* p, uint16_t* out)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    uint32_t v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        // The limit is checked after every digit, so v never exceeds 655359 and cannot wrap.
        // "65536" is refused, while "070" gives 70.
        if (v > kMaxNumber)
            return false;
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

// Section number of a header name, or false for a header that is ignored.
bool sectionNumber(const std::string& name, uint16_t* out)
{
    // The "string" section is stored as section 0.
    if (strcasecmp(name.c_str(), "string") == 0) {
        *out = 0;
        return true;
    }
    // readNumber stops at the first non-digit, so "dlg101x" still gives section 101.
    if (name.size() > 3 && strncasecmp(name.c_str(), "dlg", 3) == 0 &&
        isdigit(static_cast<unsigned char>(name[3])))
        return readNumber(name.c_str() + 3, out);
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// CRctStrings

CRctFile::CRctStrings::~CRctStrings() { Clear(); }

int CRctFile::CRctStrings::GetCount() const { return m_strings.GetCount(); }

void CRctFile::CRctStrings::Clear()
{
    POSITION pos = m_strings.GetStartPosition();
    while (pos) {
        uint16_t id;
        void* text;
        m_strings.GetNextAssoc(pos, id, text);
        // The strings are deleted before RemoveAll, because the map itself would free only its
        // entries.
        delete static_cast<std::string*>(text);
    }
    m_strings.RemoveAll();
}

void CRctFile::CRctStrings::SetString(uint16_t id, const char* text)
{
    // A null text is stored as an empty string.
    auto copy = std::make_unique<std::string>(text ? text : "");
    // A new id gets a null slot, whose delete does nothing. A repeated id frees its old string and
    // takes the new one.
    void*& slot = m_strings[id];
    delete static_cast<std::string*>(slot);
    slot = copy.release();
}

const char* CRctFile::CRctStrings::GetString(uint16_t id) const
{
    void* text = nullptr;
    if (!m_strings.Lookup(id, text) || !text)
        return nullptr;
    return static_cast<std::string*>(text)->c_str();
}

// ---------------------------------------------------------------------------
// CRctFile

CRctFile::~CRctFile() { Clear(); }

void CRctFile::Clear()
{
    POSITION pos = m_sections.GetStartPosition();
    while (pos) {
        uint16_t dialog;
        void* section;
        m_sections.GetNextAssoc(pos, dialog, section);
        // Each section's own destructor frees its strings.
        delete static_cast<CRctStrings*>(section);
    }
    m_sections.RemoveAll();
}

CRctFile::CRctStrings* CRctFile::Section(uint16_t dialog) const
{
    void* section = nullptr;
    if (!m_sections.Lookup(dialog, section))
        return nullptr;
    return static_cast<CRctStrings*>(section);
}

const char* CRctFile::LoadDlgString(uint16_t dialog, uint16_t id) const
{
    CRctStrings* section = Section(dialog);
    return section ? section->GetString(id) : nullptr;
}

void CRctFile::Get_ll_CC(const char* lang, char ll_CC[6], char ll[3])
{
    if (!lang)
        lang = "";
    DBG("CRctFile::Get_ll_CC lang=%s \n", lang);
    // "ja_JP.UTF-8" gives "ja_JP" and "ja".
    my_strlcpy(ll_CC, lang, 6);
    my_strlcpy(ll, lang, 3);
    // Only an exact two-letter code gains a country; longer values keep their cut prefixes.
    if (strlen(lang) != 2)
        return;
    static const struct {
        const char* ll;
        const char* ll_CC;
    } kCountries[] = {
        {"cs", "cs_CZ"}, {"en", "en_US"}, {"ja", "ja_JP"}, {"sv", "sv_SE"}, {"zh", "zh_CN"},
    };
    for (const auto& c : kCountries) {
        if (strcmp(lang, c.ll) == 0) {
            my_strlcpy(ll_CC, c.ll_CC, 6);
            return;
        }
    }
    // Two letters outside the table repeat themselves in upper case, so "de" becomes "de_DE".
    ll_CC[0] = lang[0];
    ll_CC[1] = lang[1];
    ll_CC[2] = '_';
    ll_CC[3] = static_cast<char>(toupper(static_cast<unsigned char>(lang[0])));
    ll_CC[4] = static_cast<char>(toupper(static_cast<unsigned char>(lang[1])));
    ll_CC[5] = '\0';
}

std::vector<std::string> CRctFile::SearchPaths(const char* dir, const char* file, const char* lang)
{
    char ll_CC[6];
    char ll[3];
    Get_ll_CC(lang, ll_CC, ll);
    std::string d = dir;
    // LANG "fr" tries fr_FR/, fr/, en_US/ and en/, then dir itself. A null LANG leaves both codes
    // empty, so the first two candidates become dir + "/" + file.
    return {d + ll_CC + "/" + file, d + ll + "/" + file, d + "en_US/" + file, d + "en/" + file, d + file};
}

FILE* CRctFile::TryOpenRctFile(const char* dir, const char* file)
{
    for (const std::string& path : SearchPaths(dir, file, getenv("LANG"))) {
        // Non-blocking, so that a FIFO in the way cannot hold the tool up;
        // only a regular file counts as found.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
        FILE* f = ok ? fdopen(fd, "r") : nullptr;
        DBG("\tOpen RCT :'%s' %s\n", path.c_str(), f ? "Success" : "Failed");
        if (f)
            return f;
        // After a successful fdopen the FILE owns the descriptor; otherwise it is closed here
        // before the next candidate.
        if (fd >= 0)
            close(fd);
    }
    return nullptr;
}

char* CRctFile::DecodeString(char* text) { return decodeString(text); }

void CRctFile::LoadRctFile(FILE* f)
{
    std::unique_ptr<char, decltype(&free)> buf(nullptr, &free);
    size_t cap = 0;
    CRctStrings* current = nullptr;
    for (;;) {
        // getline may reallocate the buffer, so it is released for the call and taken back
        // afterwards, and the unique_ptr frees the final buffer on every exit.
        char* raw = buf.release();
        ssize_t got = getline(&raw, &cap, f);
        buf.reset(raw);
        if (got < 0)
            break;
        char* line = buf.get();
        size_t len = strlen(line);
        // Carriage returns are stripped too, so files with CRLF line ends parse the same.
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';

        if (line[0] == ';')
            continue;
        if (line[0] == '[') {
            const char* close = strchr(line + 1, ']');
            uint16_t number;
            // An unknown or malformed header is skipped and leaves current unchanged.
            if (!close || !sectionNumber(std::string(line + 1, static_cast<size_t>(close - line - 1)), &number))
                continue;
            auto section = std::make_unique<CRctStrings>();
            // A repeated header replaces its earlier section, deleting the old one and its
            // strings.
            void*& slot = m_sections[number];
            delete static_cast<CRctStrings*>(slot);
            current = section.release();
            slot = current;
            continue;
        }
        char* eq = strchr(line, '=');
        // Lines before any section header, or without '=', are skipped.
        if (!current || !eq)
            continue;
        *eq = '\0';
        uint16_t id;
        // Only DialogInfo can fill entry 0; a literal 0 is skipped. readNumber allows leading
        // blanks and ignores anything after the digits, so "12 =x" is stored under 12.
        if (strcasecmp(line, "DialogInfo") == 0)
            id = 0;
        else if (!readNumber(line, &id) || id == 0)
            continue;
        // SetString keeps its own copy, so the line buffer can be reused by the next getline.
        current->SetString(id, DecodeString(eq + 1));
    }
}

bool CRctFile::Load(const char* dir, const char* file)
{
    // Clearing first means a failed open leaves no sections behind.
    Clear();
    FILE* f = TryOpenRctFile(dir, file);
    if (!f)
        return false;
    LoadRctFile(f);
    fclose(f);
    // Dialog sections loaded without a non-empty section 0 still make the result false.
    CRctStrings* common = Section(0);
    return common && common->GetCount() > 0;
}
