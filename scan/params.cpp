/*
 * Holds the English word tables and the paper-size table shared with the language code, which
 * points them at translations in place. It also parses the push-scan command line into a job.
 * initPushParam fills defaults and then reads option/value pairs; it fails unless a device, an
 * application and a file format are all given. The word and bit-depth helpers map the parsed scan
 * mode and duplex setting to table entries and pixel depths.
 */
#include "params.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dbglog.h"

const char* scan_mode_list[3] = {"Black and White", "Grayscale", "Color"};
const char* duplex_list[3] = {"None", "Flip on Long Edge", "Flip on Short Edge"};
const char* paper_source_list[2] = {"Flatbed", "Document Feeder"};
const char* user_define_word = "User Define";

// Each entry has a name, two sizes and its own single-bit flag, 1u shifted by the entry's index.
Paper_Sizes paper_sizes[kPaperCount] = {
    {"A4", 210.0f, 297.0f, 1u << 0},
    {"Letter", 215.9f, 279.4f, 1u << 1},
    {"Legal", 215.9f, 355.6f, 1u << 2},
    {"B5(ISO)", 176.0f, 250.0f, 1u << 3},
    {"B5(JIS)", 182.0f, 257.0f, 1u << 4},
    {"16K", 195.0f, 270.0f, 1u << 5},
    {"8.5\"x13\"", 215.9f, 330.2f, 1u << 6},
    {"A5", 148.0f, 210.0f, 1u << 7},
    {"8.5\"x13.4\"", 215.9f, 340.36f, 1u << 8},
    {"B6(ISO)", 125.0f, 176.0f, 1u << 9},
    {"B6(JIS)", 128.0f, 182.0f, 1u << 10},
    {"A6-R", 148.0f, 105.0f, 1u << 11},
    {"Long Paper", 210.0f, 297.0f, 1u << 12},
    {"A5-R", 210.0f, 148.0f, 1u << 13},
    {"B6-R(ISO)", 176.0f, 125.0f, 1u << 14},
    {"B6-R(JIS)", 182.0f, 128.0f, 1u << 15},
    {"A6", 105.0f, 148.0f, 1u << 16},
};

namespace {

const char* const interfaceList[] = {"usb", "network"};

// True when `word` is one of the first `n` words of `list`.
bool inList(const char* const* list, size_t n, const char* word)
{
    for (size_t i = 0; i < n; ++i)
        if (strcmp(list[i], word) == 0)
            return true;
    return false;
}

// atoi's reading: blanks, a sign, digits; no digits reads as 0.
long number(const char* s) { return strtol(s, nullptr, 10); }

}  // namespace

// Copies at most size-1 bytes and always terminates; size must be at least 1.
void copyField(char* dst, size_t size, const char* src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Returns 0 on success, 1 for a bad or missing option or value, 2 for the app "cloud", and 3 for a
// nonzero mixSizeMode.
int initPushParam(QuilDXR_PushScan_DEV* job, int argc, char** argv)
{
    PUSHSCANPARAM& p = job->pushParam;
    memset(&p, 0, sizeof p);
    p.ScanType = 3;
    p.Brightness = 3;
    p.Contrast = 3;
    p.PaperSize = 0;
    p.Resolution_X = 200;
    p.Resolution_Y = 200;
    job->chADF = 0;

    bool haveDevice = false, haveApp = false, haveFormat = false;
    // The value tokens an option needs must exist; a missing value is an error.
    auto values = [&](int i, int n) { return i + n < argc; };

    // Starts at index 0, so argv[0] is also examined; tokens that match no option are skipped
    // silently.
    for (int i = 0; i < argc; ++i) {
        const char* opt = argv[i];
        if (strcasecmp(opt, "-u") == 0) {
            if (!values(i, 2))
                return 1;
            // Option names match case-insensitively, but the interface must be exactly "usb" or
            // "network".
            if (!inList(interfaceList, 2, argv[i + 1]))
                return 1;
            copyField(job->devicename, sizeof job->devicename, argv[i + 2]);
            haveDevice = true;
            i += 2;
        } else if (strcasecmp(opt, "-pushscan") == 0) {
            if (!values(i, 1))
                return 1;
            i += 1;
        } else if (strcasecmp(opt, "-app") == 0) {
            if (!values(i, 1))
                return 1;
            const char* v = argv[i + 1];
            if (strcmp(v, "cloud") == 0)
                return 2;
            // The application word must be one of kScanWordsHandled entries of kScanWords starting
            // at kScanAppWords.
            if (!inList(kScanWords + kScanAppWords, kScanWordsHandled, v))
                return 1;
            copyField(job->appCode, sizeof job->appCode, v);
            haveApp = true;
            i += 1;
        } else if (strcasecmp(opt, "-fileFormat") == 0) {
            if (!values(i, 1))
                return 1;
            const char* v = argv[i + 1];
            if (!inList(kScanWords + kScanFormatWords, kScanWordsHandled, v))
                return 1;
            copyField(job->fileType, sizeof job->fileType, v);
            haveFormat = true;
            i += 1;
        } else if (strcasecmp(opt, "-mixSizeMode") == 0) {
            if (!values(i, 1))
                return 1;
            p.MixSizeMode = static_cast<uint8_t>(number(argv[i + 1]));
            if (p.MixSizeMode != 0)
                return 3;
            i += 1;
        } else {
            struct NumOpt {
                const char* name;
                uint8_t* u8;
                uint16_t* u16;
            };
            // Values are parsed with strtol and narrowed by the cast, so "-xdpi 70000" stores
            // 70000 - 65536 = 4464.
            const NumOpt numeric[] = {
                {"-brightness", &p.Brightness, nullptr}, {"-contrast", &p.Contrast, nullptr},
                {"-xdpi", nullptr, &p.Resolution_X},     {"-ydpi", nullptr, &p.Resolution_Y},
                {"-scanMode", &p.ScanType, nullptr},     {"-paperId", &p.PaperSize, nullptr},
                {"-duplex", &p.adf, nullptr},
            };
            for (const NumOpt& o : numeric) {
                if (strcasecmp(opt, o.name) != 0)
                    continue;
                if (!values(i, 1))
                    return 1;
                long v = number(argv[i + 1]);
                if (o.u8)
                    *o.u8 = static_cast<uint8_t>(v);
                else
                    *o.u16 = static_cast<uint16_t>(v);
                // The paper table has 17 entries; nothing may be read past it.
                if (o.u8 == &p.PaperSize && (v < 0 || v >= kPaperCount))
                    return 1;
                i += 1;
                break;
            }
        }
    }

    if (!haveDevice || !haveApp || !haveFormat)
        return 1;
    // Only adf values 1 and 2 survive into chADF; anything else means no duplex.
    job->chADF = (p.adf == 1) ? 1 : (p.adf == 2) ? 2 : 0;
    DBG("devicename=%s app=%s format=%s mode=%d res=%d paper=%d adf=%d\n", job->devicename, job->appCode,
        job->fileType, p.ScanType, p.Resolution_X, p.PaperSize, job->chADF);
    return 0;
}

// Returns the current table pointer, which is the translated word once initLangValue has run.
const char* scanModeWord(const PUSHSCANPARAM& p)
{
    // Only the low four bits count: 0 is black and white, 2 is grayscale, and anything else, such
    // as the default 3, is colour.
    switch (p.ScanType & 0x0f) {
    case 0: return scan_mode_list[0];
    case 2: return scan_mode_list[1];
    default: return scan_mode_list[2];
    }
}

const char* duplexWord(char chADF)
{
    // 1 asks for short-edge binding, 2 for long-edge binding.
    switch (chADF) {
    case 1: return duplex_list[2];
    case 2: return duplex_list[1];
    default: return duplex_list[0];
    }
}

// Uses the same mode mapping as scanModeWord: 1 bit, 8 bits or 24 bits per pixel.
int bitsPerPixelFor(const PUSHSCANPARAM& p)
{
    switch (p.ScanType & 0x0f) {
    case 0: return 1;
    case 2: return 8;
    default: return 24;
    }
}
