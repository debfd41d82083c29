// Simulated "quildxr" scanner backend (stand-in for the vendor's library).
// Built once per exported name form, selected by QDXR_SIM_NAMES:
//   0 sane_quildxr_<op>, 1 _sane_quildxr_<op>, 2 sane_<op>.
// Everything but the 13 entry points is hidden, and the entry points are
// never called from inside, so the host's own sane_* cannot interpose.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "qdxr_sane.h"
#include "simpage.h"

using namespace qdxrsim;

namespace {

#if QDXR_SIM_NAMES == 0
// kForm goes into the "init" record line, so a test can tell which name form of the library was
// loaded.
constexpr const char* kForm = "plain";
#elif QDXR_SIM_NAMES == 1
constexpr const char* kForm = "underscore";
#else
constexpr const char* kForm = "std";
#endif

// These limits are checked by setInt and also published in the option descriptors' ranges.
constexpr int kMinDpi = 100;
constexpr int kMaxDpi = 1200;
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 5;

// One injected fault from the configuration. Pages are numbered from 1, since nextPage starts at
// 1.
struct PageFault {
    int page;
    int line;  // fail_read only
    int value; // status, or line count for short_page
};

// Filled by readConfig from key=value lines. Scalar keys keep the last value given. List keys add
// one entry per line.
struct Config {
    int sheets = 1;
    std::vector<PageFault> failStart;
    std::vector<PageFault> failRead;
    std::vector<PageFault> shortPage;
    std::vector<PageFault> longPage;
    std::vector<int> depth0;
    std::vector<std::pair<int, int>> optionStatus;
    int initStatus = SANE_STATUS_GOOD;
    int openStatus = SANE_STATUS_GOOD;
    std::string device;
    std::string acceptWords;
    int startDelayMs = 0;
    int readDelayUs = 0;
    int pageMs = 0;
    std::string eofStamp;
};

// The single simulated device. open allows one handle at a time, and the scan fields track the
// page being read.
struct Device {
    bool open = false;
    std::string name;
    int mode = kModeColor;
    int resolution = 200;
    int duplex = 0;
    int paper = 0;
    int brightness = 3;
    int contrast = 3;
    // Scan state.
    int nextPage = 1;     // page the next successful start delivers
    int page = 0;         // page being read, 0 when none
    int line = 0;         // next line of the page
    int lineOffset = 0;   // bytes of that line already delivered
    int pageLines = 0;    // lines this page delivers before EOF
    timespec pageStart{}; // when the page started, for page_ms
    // Once a read fault fires, every later read on the page returns it, until endPage clears it at
    // the next start or cancel.
    SANE_Status readFault = SANE_STATUS_GOOD;
    std::vector<int> usedFailStart;  // one-shot start faults already given
    // Frozen at start, and reported by get_parameters while a page is active.
    SANE_Parameters params{};
    // Holds exactly one generated line, which simRead hands out in pieces of up to the caller's
    // max.
    std::vector<unsigned char> lineBuf;
};

// Both are reset by simInit. simExit resets the device only.
Config g_conf;
Device g_dev;
// Offered words: English, or their translations in language mode.
std::string g_modeWords[3];
std::string g_duplexWords[3];
// The sizes 3, 3 and 17 match the entries copied from kModeWords, kDuplexWords and kPapers in
// setupWords.
std::string g_paperWords[17];
// The value reported for OPT_NUM_OPTS.
SANE_Word g_numOptions = OPT_NUM_OPTIONS;

// ---- record ---------------------------------------------------------------

void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends one line per call and opens and closes the file each time, so it works at any point,
// even before init or after exit. The text is clipped to 1022 characters before the newline: a
// 2000-character message writes 1023 bytes.
void record(const char* fmt, ...)
{
    const char* path = getenv("QDXR_SIM_RECORD");
    if (!path || !*path)
        path = "/tmp/quildxr-sim.record";
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof line - 2 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, len);
    (void)w;
    close(fd);
}

// ---- configuration -------------------------------------------------------

const char* const kStatusNames[] = {"GOOD",    "UNSUPPORTED", "CANCELLED", "DEVICE_BUSY",
                                    "INVAL",   "EOF",         "JAMMED",    "NO_DOCS",
                                    "COVER_OPEN", "IO_ERROR",  "NO_MEM",    "ACCESS_DENIED"};

// Accepts decimal only, and only when the whole string parses and the value is within ±1e9. "",
// "12x" and "0x10" are rejected; "-1" is accepted.
bool parseInt(const std::string& s, int* out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno || *end || v < -1000000000L || v > 1000000000L)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Accepts a status number from 0 to SANE_STATUS_ACCESS_DENIED, or a name, without regard to case
// and with an optional "SANE_STATUS_" prefix. kStatusNames is indexed by status value, so
// "sane_status_jammed" gives 6. A number out of range is rejected without trying the names.
bool parseStatus(std::string s, int* out)
{
    if (parseInt(s, out))
        return *out >= 0 && *out <= SANE_STATUS_ACCESS_DENIED;
    if (strncasecmp(s.c_str(), "SANE_STATUS_", 12) == 0)
        s.erase(0, 12);
    for (int i = 0; i <= SANE_STATUS_ACCESS_DENIED; ++i)
        if (strcasecmp(s.c_str(), kStatusNames[i]) == 0) {
            *out = i;
            return true;
        }
    return false;
}

// Keeps empty fields: "3:" gives {"3", ""} and "3" gives {"3"}. Key checks use the part count to
// reject malformed values.
std::vector<std::string> splitColon(const std::string& s)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t c = s.find(':', pos);
        parts.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (c == std::string::npos)
            return parts;
        pos = c + 1;
    }
}

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool applyKey(const std::string& key, const std::string& val)
{
    std::vector<std::string> p = splitColon(val);
    int a = 0, b = 0, c = 0;
    if (key == "sheets")
        return parseInt(val, &g_conf.sheets) && g_conf.sheets >= 0;
    if (key == "fail_start") {
        if (p.size() != 2 || !parseInt(p[0], &a) || !parseStatus(p[1], &b))
            return false;
        g_conf.failStart.push_back({a, 0, b});
        return true;
    }
    if (key == "fail_read") {
        if (p.size() != 3 || !parseInt(p[0], &a) || !parseInt(p[1], &b) || !parseStatus(p[2], &c))
            return false;
        g_conf.failRead.push_back({a, b, c});
        return true;
    }
    if (key == "short_page") {
        if (p.size() != 2 || !parseInt(p[0], &a) || !parseInt(p[1], &b) || b < 0)
            return false;
        g_conf.shortPage.push_back({a, 0, b});
        return true;
    }
    if (key == "long_page") {
        if (p.size() != 2 || !parseInt(p[0], &a) || !parseInt(p[1], &b) || b < 0)
            return false;
        g_conf.longPage.push_back({a, 0, b});
        return true;
    }
    if (key == "page_ms")
        return parseInt(val, &g_conf.pageMs) && g_conf.pageMs >= 0;
    if (key == "eof_stamp") {
        g_conf.eofStamp = val;
        return true;
    }
    if (key == "depth0") {
        if (!parseInt(val, &a))
            return false;
        g_conf.depth0.push_back(a);
        return true;
    }
    if (key == "option_status") {
        if (p.size() != 2 || !parseInt(p[0], &a) || !parseStatus(p[1], &b))
            return false;
        g_conf.optionStatus.push_back({a, b});
        return true;
    }
    if (key == "init_status")
        return parseStatus(val, &g_conf.initStatus);
    if (key == "open_status")
        return parseStatus(val, &g_conf.openStatus);
    if (key == "device") {
        g_conf.device = val;
        return true;
    }
    if (key == "accept_words") {
        g_conf.acceptWords = val;
        return true;
    }
    if (key == "start_delay_ms")
        return parseInt(val, &g_conf.startDelayMs) && g_conf.startDelayMs >= 0;
    if (key == "read_delay_us")
        return parseInt(val, &g_conf.readDelayUs) && g_conf.readDelayUs >= 0;
    return false;
}

// Restores the defaults first, so each init reads the file afresh, and a missing file means pure
// defaults. Keys and values are trimmed around the first '='. Blank lines and lines starting with
// '#' are skipped.
void readConfig()
{
    g_conf = Config();
    const char* path = getenv("QDXR_SIM_CONF");
    if (!path || !*path)
        path = "/etc/sane.d/quildxr-sim.conf";
    FILE* f = fopen(path, "re");
    if (!f)
        return;
    std::string line;
    int ch;
    bool more = true;
    while (more) {
        line.clear();
        while ((ch = fgetc(f)) != EOF && ch != '\n')
            line.push_back(static_cast<char>(ch));
        // A last line without a newline is still processed. The loop ends only after the line in
        // which EOF was seen.
        more = ch != EOF;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos || !applyKey(trim(t.substr(0, eq)), trim(t.substr(eq + 1))))
            record("conf-bad %s", t.c_str());
    }
    fclose(f);
}

// ---- language mode -------------------------------------------------------

// Text between the first and the last double quote, escapes decoded.
std::string poString(const std::string& s)
{
    // Escapes \n, \t and \r are decoded, and any other escaped character stands for itself. With
    // fewer than two quotes the result is empty.
    size_t b = s.find('"');
    size_t e = s.rfind('"');
    if (b == std::string::npos || e <= b)
        return std::string();
    std::string out;
    for (size_t i = b + 1; i < e; ++i) {
        char ch = s[i];
        if (ch == '\\' && i + 1 < e) {
            char n = s[++i];
            out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// msgid -> msgstr of every entry with a non-empty translation.
std::vector<std::pair<std::string, std::string>> readCatalogue(const char* path)
{
    // A small state machine. Quoted continuation lines are appended to the current msgid or
    // msgstr. A new msgid, or any other line (blank, comment, or an unknown keyword), ends the
    // entry. Entries with an empty msgid or msgstr are skipped. A missing file yields no entries,
    // so the words stay in English.
    std::vector<std::pair<std::string, std::string>> items;
    FILE* f = fopen(path, "re");
    if (!f)
        return items;
    std::string id, str, line;
    int state = 0;  // 0 outside, 1 msgid, 2 msgstr
    auto flush = [&] {
        if (state == 2 && !id.empty() && !str.empty())
            items.emplace_back(id, str);
        id.clear();
        str.clear();
        state = 0;
    };
    int ch;
    bool more = true;
    while (more) {
        line.clear();
        while ((ch = fgetc(f)) != EOF && ch != '\n')
            line.push_back(static_cast<char>(ch));
        more = ch != EOF;
        std::string t = trim(line);
        // A msgstr counts only right after a msgid. A stray msgstr is ignored.
        if (t.compare(0, 6, "msgstr") == 0) {
            if (state == 1) {
                state = 2;
                str = poString(t.substr(6));
            }
        } else if (t.compare(0, 5, "msgid") == 0) {
            flush();
            state = 1;
            id = poString(t.substr(5));
        } else if (!t.empty() && t[0] == '"') {
            if (state == 1)
                id += poString(t);
            else if (state == 2)
                str += poString(t);
        } else {
            flush();
        }
    }
    flush();
    fclose(f);
    return items;
}

// Starts from the English words on every init, then replaces each word that exactly matches a
// msgid. When ids repeat, the first entry wins.
void setupWords()
{
    for (int i = 0; i < 3; ++i) {
        g_modeWords[i] = kModeWords[i];
        g_duplexWords[i] = kDuplexWords[i];
    }
    for (int i = 0; i < 17; ++i)
        g_paperWords[i] = kPapers[i].name;
    if (g_conf.acceptWords.empty())
        return;
    auto items = readCatalogue(g_conf.acceptWords.c_str());
    auto translate = [&](std::string& w) {
        for (const auto& [id, str] : items)
            if (id == w) {
                w = str;
                return;
            }
    };
    for (auto& w : g_modeWords)
        translate(w);
    for (auto& w : g_duplexWords)
        translate(w);
    for (auto& w : g_paperWords)
        translate(w);
}

// The match is exact and case-sensitive. In language mode only the translated words are accepted,
// not the English ones.
int findWord(const std::string* words, int count, const char* value)
{
    for (int i = 0; i < count; ++i)
        if (words[i] == value)
            return i;
    return -1;
}

// ---- option descriptors --------------------------------------------------

const SANE_Range kDpiRange = {kMinDpi, kMaxDpi, 1};
const SANE_Range kLevelRange = {kMinLevel, kMaxLevel, 1};
// A quant of 0 means no step size. These options are read-only and only report the paper's extent.
const SANE_Range kAreaRange = {0, 400, 0};
// These null-terminated lists point into the g_*Words strings. setupWords must therefore run
// before setupDescriptors, and the words must not change while the descriptors are in use.
SANE_String_Const g_modeList[4];
SANE_String_Const g_duplexList[4];
SANE_String_Const g_paperList[18];
SANE_Option_Descriptor g_desc[OPT_NUM_OPTIONS];

// The capability bits are written as numbers: 1 is software-selectable and 4 is
// software-detectable.
constexpr SANE_Int kCapSoft = 1 | 4;  // SOFT_SELECT | SOFT_DETECT
constexpr SANE_Int kCapReadOnly = 4;  // SOFT_DETECT

// Fills g_desc in order of the OPT_ indices. Group entries carry only a title and the group type.
void setupDescriptors()
{
    for (int i = 0; i < 3; ++i) {
        g_modeList[i] = g_modeWords[i].c_str();
        g_duplexList[i] = g_duplexWords[i].c_str();
    }
    g_modeList[3] = g_duplexList[3] = nullptr;
    for (int i = 0; i < 17; ++i)
        g_paperList[i] = g_paperWords[i].c_str();
    g_paperList[17] = nullptr;

    auto group = [](int n, const char* title) {
        g_desc[n] = SANE_Option_Descriptor{};
        g_desc[n].name = "";
        g_desc[n].title = title;
        g_desc[n].desc = "";
        g_desc[n].type = SANE_TYPE_GROUP;
    };
    auto opt = [](int n, const char* name, SANE_Value_Type type, SANE_Unit unit, SANE_Int size,
                  SANE_Int cap) {
        g_desc[n] = SANE_Option_Descriptor{};
        g_desc[n].name = name;
        g_desc[n].title = name;
        g_desc[n].desc = name;
        g_desc[n].type = type;
        g_desc[n].unit = unit;
        g_desc[n].size = size;
        g_desc[n].cap = cap;
    };
    opt(OPT_NUM_OPTS, "", SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), kCapReadOnly);
    opt(OPT_PREVIEW, "preview", SANE_TYPE_BOOL, SANE_UNIT_NONE, sizeof(SANE_Word), kCapSoft);
    group(OPT_MODE_GROUP, "Scan Mode");
    auto strOpt = [&](int n, const char* name, const SANE_String_Const* list, int count) {
        SANE_Int longest = 0;
        for (int i = 0; i < count; ++i)
            longest = std::max<SANE_Int>(longest, static_cast<SANE_Int>(strlen(list[i]) + 1));
        opt(n, name, SANE_TYPE_STRING, SANE_UNIT_NONE, longest, kCapSoft);
        g_desc[n].constraint_type = SANE_CONSTRAINT_STRING_LIST;
        g_desc[n].constraint.string_list = list;
    };
    strOpt(OPT_MODE, "mode", g_modeList, 3);
    opt(OPT_RESOLUTION, "resolution", SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word), kCapSoft);
    g_desc[OPT_RESOLUTION].constraint_type = SANE_CONSTRAINT_RANGE;
    g_desc[OPT_RESOLUTION].constraint.range = &kDpiRange;
    strOpt(OPT_DUPLEX, "duplex", g_duplexList, 3);
    group(OPT_GEOMETRY_GROUP, "Geometry");
    strOpt(OPT_PAPER_SIZE, "paper-size", g_paperList, 17);
    const char* area[4] = {"tl-x", "tl-y", "br-x", "br-y"};
    for (int i = 0; i < 4; ++i) {
        opt(OPT_TL_X + i, area[i], SANE_TYPE_INT, SANE_UNIT_MM, sizeof(SANE_Word), kCapReadOnly);
        g_desc[OPT_TL_X + i].constraint_type = SANE_CONSTRAINT_RANGE;
        g_desc[OPT_TL_X + i].constraint.range = &kAreaRange;
    }
    group(OPT_ENHANCEMENT_GROUP, "Enhancement");
    opt(OPT_BRIGHTNESS, "brightness", SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), kCapSoft);
    g_desc[OPT_BRIGHTNESS].constraint_type = SANE_CONSTRAINT_RANGE;
    g_desc[OPT_BRIGHTNESS].constraint.range = &kLevelRange;
    opt(OPT_CONTRAST, "contrast", SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), kCapSoft);
    g_desc[OPT_CONTRAST].constraint_type = SANE_CONSTRAINT_RANGE;
    g_desc[OPT_CONTRAST].constraint.range = &kLevelRange;
}

// ---- scanning ------------------------------------------------------------

int pagesInJob() { return g_conf.sheets * (g_dev.duplex == 0 ? 1 : 2); }

// Returns the first entry for the page. Later entries for the same page are ignored, unlike
// depth0, where any matching entry applies.
const PageFault* findFault(const std::vector<PageFault>& list, int page)
{
    for (const auto& f : list)
        if (f.page == page)
            return &f;
    return nullptr;
}

// Derives the geometry from the current options. Page 0 is the preview that get_parameters uses
// outside a page. A depth0 entry changes only the depth the parameters report.
SANE_Parameters computeParams(int page)
{
    SANE_Parameters p{};
    const SimPaper& paper = kPapers[g_dev.paper];
    p.pixels_per_line = simPixels(paper.widthMm, g_dev.resolution);
    p.lines = simPixels(paper.lengthMm, g_dev.resolution);
    p.bytes_per_line = simBytesPerLine(g_dev.mode, p.pixels_per_line);
    p.format = g_dev.mode == kModeColor ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    // Lineart has depth 1; gray and color have depth 8.
    p.depth = g_dev.mode == kModeLineart ? 1 : 8;
    p.last_frame = SANE_TRUE;
    for (int d : g_conf.depth0)
        if (d == page)
            p.depth = 0;
    return p;
}

// Clears the per-page read state but not nextPage, so a start after a cancel moves on to the next
// page.
void endPage()
{
    g_dev.page = 0;
    g_dev.line = 0;
    g_dev.lineOffset = 0;
    g_dev.readFault = SANE_STATUS_GOOD;
}

// ---- the operations --------------------------------------------------------

SANE_Status simInit(SANE_Int* version, SANE_Auth_Callback)
{
    // The order matters: the words depend on the configuration, and the descriptors point at the
    // words. The configured init status is returned even though setup has completed.
    readConfig();
    setupWords();
    setupDescriptors();
    g_dev = Device();
    if (version)
        *version = SANE_VERSION_CODE(1, 0, 1);
    Dl_info info{};
    const char* self = "?";
    // dladdr on a function of this library yields the path it was loaded from, for the record.
    if (dladdr(reinterpret_cast<void*>(&readConfig), &info) && info.dli_fname)
        self = info.dli_fname;
    record("init %d %s %s", g_conf.initStatus, kForm, self);
    return static_cast<SANE_Status>(g_conf.initStatus);
}

void simExit()
{
    g_dev = Device();
    record("exit");
}

SANE_Status simGetDevices(const SANE_Device*** list, SANE_Bool)
{
    // One static device. The list stays valid for the life of the process.
    static const SANE_Device dev = {"libusb:001:002", "Quillmont", "DXR simulated", "sheetfed scanner"};
    static const SANE_Device* devs[] = {&dev, nullptr};
    if (list)
        *list = devs;
    record("get_devices %d", SANE_STATUS_GOOD);
    return SANE_STATUS_GOOD;
}

SANE_Status simOpen(SANE_String_Const name, SANE_Handle* h)
{
    // Checks in order. Null arguments give INVAL, and an open handle gives DEVICE_BUSY. After that
    // the configured open status applies, and the device-name restriction is checked only when
    // that status is GOOD. With device=libusb:001:005, opening libusb:001:002 gives INVAL.
    SANE_Status st = static_cast<SANE_Status>(g_conf.openStatus);
    if (!name || !h)
        st = SANE_STATUS_INVAL;
    else if (g_dev.open)
        st = SANE_STATUS_DEVICE_BUSY;
    else if (st == SANE_STATUS_GOOD && !g_conf.device.empty() && g_conf.device != name)
        st = SANE_STATUS_INVAL;
    record("open %d %s", st, name ? name : "(null)");
    if (st != SANE_STATUS_GOOD)
        return st;
    g_dev.open = true;
    // The name is kept so that holdUsbDevice can map it to a device file.
    g_dev.name = name;
    *h = &g_dev;
    return SANE_STATUS_GOOD;
}

// Only the address of g_dev counts as a handle, and only while it is open.
bool validHandle(SANE_Handle h) { return h == &g_dev && g_dev.open; }

// A "libusb:BBB:DDD" device is held open by its device file while the job
// scans, as the real backend does, so that the push-scan daemon lets go.
int g_usbFd = -1;

// Maps "libusb:001:002" to ROOT/001/002. Names containing '/' or ".." are refused, so the path
// stays under the root. The file is opened only once, until close releases it. A failed open is
// recorded with its errno and does not stop the scan.
void holdUsbDevice()
{
    if (g_usbFd >= 0 || g_dev.name.compare(0, 7, "libusb:") != 0)
        return;
    std::string rest = g_dev.name.substr(7);
    size_t colon = rest.find(':');
    if (colon == std::string::npos || rest.find('/') != std::string::npos || rest.find("..") != std::string::npos)
        return;
    const char* root = getenv("USB_DEVFS_PATH");
    std::string path = std::string(root && *root ? root : "/dev/bus/usb") + "/" + rest.substr(0, colon) + "/" +
                       rest.substr(colon + 1);
    g_usbFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    record("usb-open %s %d", path.c_str(), g_usbFd >= 0 ? 0 : errno);
}

void releaseUsbDevice()
{
    if (g_usbFd < 0)
        return;
    close(g_usbFd);
    g_usbFd = -1;
    record("usb-close");
}

// The USB file is released even when the handle is not valid.
void simClose(SANE_Handle h)
{
    record("close");
    if (validHandle(h)) {
        endPage();
        g_dev.open = false;
    }
    releaseUsbDevice();
}

const SANE_Option_Descriptor* simGetOptionDescriptor(SANE_Handle h, SANE_Int n)
{
    if (!validHandle(h) || n < 0 || n >= OPT_NUM_OPTIONS)
        return nullptr;
    return &g_desc[n];
}

// Called only for string options, so any option other than mode and duplex here is the paper size.
SANE_Status setString(int n, const char* value)
{
    if (n == OPT_MODE) {
        int i = findWord(g_modeWords, 3, value);
        if (i < 0)
            return SANE_STATUS_INVAL;
        g_dev.mode = i;
    } else if (n == OPT_DUPLEX) {
        int i = findWord(g_duplexWords, 3, value);
        if (i < 0)
            return SANE_STATUS_INVAL;
        g_dev.duplex = i;
    } else {
        int i = findWord(g_paperWords, 17, value);
        if (i < 0)
            return SANE_STATUS_INVAL;
        g_dev.paper = i;
    }
    return SANE_STATUS_GOOD;
}

// Preview accepts 0 or 1 but stores nothing, and getValue always reports false. Read-only and
// group options fall to the default case and give INVAL.
SANE_Status setInt(int n, SANE_Word v)
{
    int* target = nullptr;
    int lo = 0, hi = 0;
    switch (n) {
    case OPT_RESOLUTION: target = &g_dev.resolution; lo = kMinDpi; hi = kMaxDpi; break;
    case OPT_BRIGHTNESS: target = &g_dev.brightness; lo = kMinLevel; hi = kMaxLevel; break;
    case OPT_CONTRAST: target = &g_dev.contrast; lo = kMinLevel; hi = kMaxLevel; break;
    case OPT_PREVIEW: return v == 0 || v == 1 ? SANE_STATUS_GOOD : SANE_STATUS_INVAL;
    default: return SANE_STATUS_INVAL;
    }
    if (v < lo || v > hi)
        return SANE_STATUS_INVAL;
    *target = v;
    return SANE_STATUS_GOOD;
}

bool isStringOption(int n) { return n == OPT_MODE || n == OPT_DUPLEX || n == OPT_PAPER_SIZE; }

// The caller's buffer is as large as the descriptor's size. Strings are cut to size - 1 characters
// plus a NUL: with size 10, a 12-character word comes back as 9 characters.
SANE_Status getValue(int n, void* value)
{
    auto putStr = [&](const std::string& s) {
        // The caller's buffer holds the descriptor's size.
        size_t max = static_cast<size_t>(g_desc[n].size);
        size_t len = std::min(s.size(), max - 1);
        memcpy(value, s.data(), len);
        static_cast<char*>(value)[len] = '\0';
    };
    SANE_Word* w = static_cast<SANE_Word*>(value);
    switch (n) {
    case OPT_NUM_OPTS: *w = g_numOptions; break;
    case OPT_PREVIEW: *w = SANE_FALSE; break;
    case OPT_MODE: putStr(g_modeWords[g_dev.mode]); break;
    case OPT_RESOLUTION: *w = g_dev.resolution; break;
    case OPT_DUPLEX: putStr(g_duplexWords[g_dev.duplex]); break;
    case OPT_PAPER_SIZE: putStr(g_paperWords[g_dev.paper]); break;
    case OPT_TL_X: case OPT_TL_Y: *w = 0; break;
    case OPT_BR_X: *w = static_cast<SANE_Word>(std::lround(kPapers[g_dev.paper].widthMm)); break;
    case OPT_BR_Y: *w = static_cast<SANE_Word>(std::lround(kPapers[g_dev.paper].lengthMm)); break;
    case OPT_BRIGHTNESS: *w = g_dev.brightness; break;
    case OPT_CONTRAST: *w = g_dev.contrast; break;
    default: return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_GOOD;
}

// info is cleared first. Every action other than get or set is refused. For a set, the value is
// recorded before it is applied, and a string is read for at most 256 bytes. An injected option
// status skips the set altogether.
SANE_Status simControlOption(SANE_Handle h, SANE_Int n, SANE_Action action, void* value, SANE_Int* info)
{
    if (info)
        *info = 0;
    if (action == SANE_ACTION_GET_VALUE) {
        SANE_Status st = SANE_STATUS_INVAL;
        if (validHandle(h) && value && n >= 0 && n < OPT_NUM_OPTIONS)
            st = getValue(n, value);
        record("option-get %d %d", n, st);
        return st;
    }
    if (action != SANE_ACTION_SET_VALUE) {
        record("option-auto %d %d", n, SANE_STATUS_INVAL);
        return SANE_STATUS_INVAL;
    }
    SANE_Status st = SANE_STATUS_GOOD;
    std::string shown;
    if (!validHandle(h) || !value || n < 0 || n >= OPT_NUM_OPTIONS) {
        st = SANE_STATUS_INVAL;
        shown = value ? "?" : "(null)";
    } else if (isStringOption(n)) {
        // Bounded view of the caller's string for the record.
        const char* s = static_cast<const char*>(value);
        shown.assign(s, strnlen(s, 256));
    } else {
        char num[16];
        snprintf(num, sizeof num, "%d", *static_cast<const SANE_Word*>(value));
        shown = num;
    }
    if (st == SANE_STATUS_GOOD) {
        // When several entries name the same option, the last one wins. A configured GOOD lets the
        // set go ahead.
        for (const auto& [opt, status] : g_conf.optionStatus)
            if (opt == n)
                st = static_cast<SANE_Status>(status);
    }
    if (st == SANE_STATUS_GOOD) {
        if (isStringOption(n))
            st = setString(n, static_cast<const char*>(value));
        else
            st = setInt(n, *static_cast<const SANE_Word*>(value));
        // Mode, resolution and paper change computeParams, so the caller is told to reload the
        // parameters.
        if (st == SANE_STATUS_GOOD && info && (n == OPT_MODE || n == OPT_RESOLUTION || n == OPT_PAPER_SIZE))
            *info = 4;  // SANE_INFO_RELOAD_PARAMS
    }
    record("option %d %d %s", n, st, shown.c_str());
    return st;
}

SANE_Status simGetParameters(SANE_Handle h, SANE_Parameters* params)
{
    if (!validHandle(h) || !params) {
        record("params-error %d", SANE_STATUS_INVAL);
        return SANE_STATUS_INVAL;
    }
    *params = g_dev.page ? g_dev.params : computeParams(0);
    record("params %d %d %d %d %d %d", g_dev.page, params->format, params->pixels_per_line,
           params->lines, params->bytes_per_line, params->depth);
    return SANE_STATUS_GOOD;
}

// The USB file is held before the start delay. endPage discards any unfinished page. When nextPage
// is past the job, NO_DOCS comes back, and it keeps coming back, because nextPage does not
// advance.
SANE_Status simStart(SANE_Handle h)
{
    if (!validHandle(h)) {
        record("start 0 %d", SANE_STATUS_INVAL);
        return SANE_STATUS_INVAL;
    }
    holdUsbDevice();
    if (g_conf.startDelayMs > 0)
        usleep(static_cast<useconds_t>(g_conf.startDelayMs) * 1000);
    endPage();
    int page = g_dev.nextPage;
    if (page > pagesInJob()) {
        record("start %d %d", page, SANE_STATUS_NO_DOCS);
        return SANE_STATUS_NO_DOCS;
    }
    // Each fail_start entry fires once per init. Failing does not advance nextPage, so the next
    // start retries the same page. With sheets=2, duplex on and fail_start=3:JAMMED, the third
    // start returns JAMMED and the fourth delivers page 3.
    for (size_t i = 0; i < g_conf.failStart.size(); ++i) {
        const PageFault& f = g_conf.failStart[i];
        bool used = false;
        for (int u : g_dev.usedFailStart)
            used = used || u == static_cast<int>(i);
        if (f.page == page && !used) {
            g_dev.usedFailStart.push_back(static_cast<int>(i));
            record("start %d %d", page, f.value);
            return static_cast<SANE_Status>(f.value);
        }
    }
    g_dev.page = page;
    g_dev.nextPage = page + 1;
    g_dev.params = computeParams(page);
    g_dev.pageLines = g_dev.params.lines;
    // short_page caps the line count and long_page then adds to it. With 2339 lines, short_page
    // 100 and long_page 5, the page delivers 105 lines.
    if (const PageFault* s = findFault(g_conf.shortPage, page))
        g_dev.pageLines = std::min(g_dev.pageLines, s->value);
    if (const PageFault* l = findFault(g_conf.longPage, page))
        g_dev.pageLines += l->value;
    clock_gettime(CLOCK_MONOTONIC, &g_dev.pageStart);
    // The real line width, whatever depth the parameters claim.
    g_dev.lineBuf.assign(static_cast<size_t>(simBytesPerLine(g_dev.mode, g_dev.params.pixels_per_line)), 0);
    record("start %d %d", page, SANE_STATUS_GOOD);
    return SANE_STATUS_GOOD;
}

// page_ms: line y is due y/lines of the way through the page's time, as a
// scanner's motor delivers it; the absolute deadline keeps sleeps from
// adding up.
void keepPace()
{
    if (g_conf.pageMs <= 0 || g_dev.params.lines <= 0)
        return;
    long long ns = static_cast<long long>(g_conf.pageMs) * 1000000LL * g_dev.line / g_dev.params.lines;
    timespec due = g_dev.pageStart;
    due.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    due.tv_nsec += static_cast<long>(ns % 1000000000LL);
    if (due.tv_nsec >= 1000000000L) {
        due.tv_sec += 1;
        due.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

// eof_stamp: the CLOCK_MONOTONIC time (ns) of the last line the page
// delivered, overwritten per page, for timing what follows it.
void stampLastLine()
{
    // "we" truncates the file, so it holds only the most recent page's stamp.
    if (g_conf.eofStamp.empty())
        return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    FILE* f = fopen(g_conf.eofStamp.c_str(), "we");
    if (!f)
        return;
    fprintf(f, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    fclose(f);
}

// Checks run in order: arguments, an active page, the read delay, the sticky fault, end of page,
// pacing, then injected faults. EOF repeats until the next start or cancel. A max of 0 returns
// GOOD with no bytes.
SANE_Status simRead(SANE_Handle h, SANE_Byte* data, SANE_Int max, SANE_Int* len)
{
    if (len)
        *len = 0;
    if (!validHandle(h) || !data || !len || max < 0) {
        record("read-idle %d", SANE_STATUS_INVAL);
        return SANE_STATUS_INVAL;
    }
    if (g_dev.page == 0) {
        record("read-idle %d", SANE_STATUS_INVAL);
        return SANE_STATUS_INVAL;
    }
    if (g_conf.readDelayUs > 0)
        usleep(static_cast<useconds_t>(g_conf.readDelayUs));
    if (g_dev.readFault != SANE_STATUS_GOOD) {
        record("read-error %d %d %d", g_dev.page, g_dev.line, g_dev.readFault);
        return g_dev.readFault;
    }
    if (g_dev.line >= g_dev.pageLines) {
        record("read-eof %d %d", g_dev.page, g_dev.line);
        return SANE_STATUS_EOF;
    }
    if (g_dev.lineOffset == 0)
        keepPace();
    // Faults are checked only at the start of a line and after pacing, so the error arrives when
    // that line would have been due.
    for (const auto& f : g_conf.failRead)
        if (f.page == g_dev.page && f.line == g_dev.line && g_dev.lineOffset == 0) {
            g_dev.readFault = static_cast<SANE_Status>(f.value);
            record("read-error %d %d %d", g_dev.page, g_dev.line, f.value);
            return g_dev.readFault;
        }
    int bpl = static_cast<int>(g_dev.lineBuf.size());
    // A line is generated once, when its first byte is needed.
    if (g_dev.lineOffset == 0)
        simLine(g_dev.page, g_dev.line, g_dev.mode, g_dev.params.pixels_per_line, g_dev.lineBuf.data());
    // With 5100 bytes per line and a max of 4096, one read returns 4096 bytes and the next returns
    // 1004 bytes, which completes the line.
    int n = std::min(max, bpl - g_dev.lineOffset);
    memcpy(data, g_dev.lineBuf.data() + g_dev.lineOffset, static_cast<size_t>(n));
    *len = n;
    g_dev.lineOffset += n;
    if (g_dev.lineOffset >= bpl) {
        g_dev.lineOffset = 0;
        ++g_dev.line;
        // The stamp is written when the final byte of the last line is handed out. A page with no
        // lines never stamps.
        if (g_dev.line == g_dev.pageLines)
            stampLastLine();
    }
    return SANE_STATUS_GOOD;
}

// Ends the page but keeps the handle open, the USB file held, and nextPage unchanged.
void simCancel(SANE_Handle h)
{
    record("cancel");
    if (validHandle(h))
        endPage();
}

SANE_Status simSetIoMode(SANE_Handle h, SANE_Bool nb)
{
    // Only blocking I/O is offered.
    SANE_Status st = !validHandle(h) ? SANE_STATUS_INVAL : nb ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
    record("set_io_mode %d %d", nb, st);
    return st;
}

// Marked maybe_unused because QDXR_SIM_OMIT_SELECT_FD can drop its exported wrapper.
[[maybe_unused]] SANE_Status simGetSelectFd(SANE_Handle h, SANE_Int* fd)
{
    (void)fd;
    SANE_Status st = validHandle(h) ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_INVAL;
    record("get_select_fd %d", st);
    return st;
}

}  // namespace

#if QDXR_SIM_NAMES == 0
// The exported prefix chosen by QDXR_SIM_NAMES, which matches the kForm recorded at init.
#define SIM_ENTRY(op) sane_quildxr_##op
#elif QDXR_SIM_NAMES == 1
#define SIM_ENTRY(op) _sane_quildxr_##op
#else
#define SIM_ENTRY(op) sane_##op
#endif
// extern "C" keeps the names unmangled, and default visibility exports these wrappers.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

// Each wrapper only forwards to its sim* function. Code inside the library calls the sim*
// functions directly, never these exported names.
SIM_EXPORT SANE_Status SIM_ENTRY(init)(SANE_Int* v, SANE_Auth_Callback cb) { return simInit(v, cb); }
SIM_EXPORT void SIM_ENTRY(exit)(void) { simExit(); }
SIM_EXPORT SANE_Status SIM_ENTRY(get_devices)(const SANE_Device*** l, SANE_Bool local) { return simGetDevices(l, local); }
SIM_EXPORT SANE_Status SIM_ENTRY(open)(SANE_String_Const n, SANE_Handle* h) { return simOpen(n, h); }
SIM_EXPORT void SIM_ENTRY(close)(SANE_Handle h) { simClose(h); }
SIM_EXPORT const SANE_Option_Descriptor* SIM_ENTRY(get_option_descriptor)(SANE_Handle h, SANE_Int n) { return simGetOptionDescriptor(h, n); }
SIM_EXPORT SANE_Status SIM_ENTRY(control_option)(SANE_Handle h, SANE_Int n, SANE_Action a, void* v, SANE_Int* i) { return simControlOption(h, n, a, v, i); }
SIM_EXPORT SANE_Status SIM_ENTRY(get_parameters)(SANE_Handle h, SANE_Parameters* p) { return simGetParameters(h, p); }
SIM_EXPORT SANE_Status SIM_ENTRY(start)(SANE_Handle h) { return simStart(h); }
SIM_EXPORT SANE_Status SIM_ENTRY(read)(SANE_Handle h, SANE_Byte* d, SANE_Int m, SANE_Int* l) { return simRead(h, d, m, l); }
SIM_EXPORT void SIM_ENTRY(cancel)(SANE_Handle h) { simCancel(h); }
SIM_EXPORT SANE_Status SIM_ENTRY(set_io_mode)(SANE_Handle h, SANE_Bool nb) { return simSetIoMode(h, nb); }
#ifndef QDXR_SIM_OMIT_SELECT_FD
SIM_EXPORT SANE_Status SIM_ENTRY(get_select_fd)(SANE_Handle h, SANE_Int* fd) { return simGetSelectFd(h, fd); }
#endif
