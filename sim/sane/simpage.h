// Simulated "quildxr" scanner backend: what it accepts, what it delivers and
// what it records. Header-only so that tests can compute expected pages.
//
// Files
//   Configuration: path in $QDXR_SIM_CONF, else /etc/sane.d/quildxr-sim.conf,
//   read at init; a missing file means every default. One "key=value" per
//   line, blanks around both trimmed, "#" starts a comment line, unknown keys
//   are recorded as "conf-bad <line>". Keys (may repeat where a page is named):
//     sheets=N              sheets in the feeder (default 1); a sheet gives two
//                           pages unless the duplex option is "None"
//     fail_start=P:STATUS   sane_start of page P returns STATUS once; the page
//                           stays in the feeder (a later start delivers it)
//     fail_read=P:L:STATUS  the read of line L (0-based) of page P returns
//                           STATUS, and so does every later read of that page
//     short_page=P:N        page P ends (SANE_STATUS_EOF) after N lines,
//                           although its parameters announce the full height
//     long_page=P:N         page P delivers N lines more than its parameters
//                           announce before it ends
//     depth0=P              sane_get_parameters reports depth 0 for page P
//     init_status=STATUS    sane_init returns STATUS
//     open_status=STATUS    sane_open returns STATUS
//     option_status=N:STATUS  setting option N returns STATUS (value not taken)
//     device=NAME           sane_open of any other name gives SANE_STATUS_INVAL
//                           (empty or absent: any name)
//     accept_words=PATH     language mode: a gettext .po catalogue; every
//                           word with a non-empty msgstr is offered only in
//                           that translation, the others stay English
//     start_delay_ms=N      sane_start sleeps N ms first
//     read_delay_us=N       every sane_read sleeps N us first
//     page_ms=N             each page takes N ms: line y is not handed out
//                           before y/lines of that time has passed
//     eof_stamp=PATH        after the last line of each page, PATH holds that
//                           moment (CLOCK_MONOTONIC, nanoseconds, one line)
//   USB device: for a device name "libusb:BBB:DDD" the first sane_start opens
//   the device file $USB_DEVFS_PATH/BBB/DDD (default /dev/bus/usb/BBB/DDD)
//   read-write and sane_close closes it, so that the device is busy for the
//   whole job, as with the real backend.
//   STATUS is a number (0..11) or a name: GOOD, UNSUPPORTED, CANCELLED,
//   DEVICE_BUSY, INVAL, EOF, JAMMED, NO_DOCS, COVER_OPEN, IO_ERROR, NO_MEM,
//   ACCESS_DENIED (with or without the prefix SANE_STATUS_).
//
//   Record: path in $QDXR_SIM_RECORD, else /tmp/quildxr-sim.record; one line
//   appended per call (file opened and closed each time). Statuses are decimal
//   numbers; pages count from 1 over the whole job (each duplex side is one).
//     init <status> <form> <library path>   form: plain | underscore | std
//     exit
//     get_devices <status>
//     open <status> <full device name>       (name: rest of the line)
//     close
//     option <n> <status> <value>     SET_VALUE; value: decimal for integer
//                                     options, the string as given (rest of
//                                     the line) for options 3, 5 and 7
//     option-get <n> <status>         GET_VALUE
//     option-auto <n> <status>        SET_AUTO (always refused, INVAL)
//     start <page> <status>           NO_DOCS: page is the one past the last
//     params <page> <format> <pixels_per_line> <lines> <bytes_per_line> <depth>
//                                     page 0: asked before the first start
//     params-error <status>           bad handle or null pointer
//     read-eof <page> <lines delivered>
//     read-error <page> <line> <status>
//     read-idle <status>              read with no page started
//     cancel
//     set_io_mode <non_blocking> <status>
//     get_select_fd <status>
//     usb-open <path> <errno>         0 when the device file was opened
//     usb-close
//
// Options (numbers of Quillmont_Option), defaults in brackets:
//   3 mode        "Black and White", "Grayscale", "Color" [Color]
//   4 resolution  100..1200 dpi [200]
//   5 duplex      "None", "Flip on Long Edge", "Flip on Short Edge" [None]
//   7 paper       the 17 names of the paper table [A4]
//   13 brightness, 14 contrast  1..5 [3] (accepted and recorded; they do not
//                 change the page content)
//   Out-of-range numbers and words not offered give SANE_STATUS_INVAL and
//   leave the value unchanged. 1 (preview) is a bool, 8-11 (area) are read-only.
//
// Page format: width = round(width_mm * dpi / 25.4), lines likewise from the
// length; Color: SANE_FRAME_RGB, depth 8, 3 bytes per pixel (R, G, B);
// Grayscale: SANE_FRAME_GRAY, depth 8, 1 byte; Black and White:
// SANE_FRAME_GRAY, depth 1, bytes per line ceil(width/8), most significant
// bit first, set bit = black, padding bits 0. One sane_read returns at most
// the rest of the current line, so a read of bytes_per_line bytes gives
// exactly one line.
#pragma once

#include <cmath>
#include <cstring>

namespace qdxrsim {

enum Mode { kModeLineart = 0, kModeGray = 1, kModeColor = 2 };

struct SimPaper {
    const char* name;
    double widthMm;
    double lengthMm;
};

inline constexpr SimPaper kPapers[17] = {
    {"A4", 210, 297},           {"Letter", 215.9, 279.4},     {"Legal", 215.9, 355.6},
    {"B5(ISO)", 176, 250},      {"B5(JIS)", 182, 257},        {"16K", 195, 270},
    {"8.5\"x13\"", 215.9, 330.2}, {"A5", 148, 210},           {"8.5\"x13.4\"", 215.9, 340.36},
    {"B6(ISO)", 125, 176},      {"B6(JIS)", 128, 182},        {"A6-R", 148, 105},
    {"Long Paper", 210, 297},   {"A5-R", 210, 148},           {"B6-R(ISO)", 176, 125},
    {"B6-R(JIS)", 182, 128},    {"A6", 105, 148}};

inline constexpr const char* kModeWords[3] = {"Black and White", "Grayscale", "Color"};
inline constexpr const char* kDuplexWords[3] = {"None", "Flip on Long Edge", "Flip on Short Edge"};

inline int simPixels(double mm, int dpi) { return static_cast<int>(std::lround(mm * dpi / 25.4)); }

inline int simBytesPerLine(int mode, int width)
{
    if (mode == kModeColor)
        return width * 3;
    if (mode == kModeGray)
        return width;
    return (width + 7) / 8;
}

// One 8-bit sample (channel 0..2 in colour, 0 in gray): a diagonal gradient
// shifted by the page number, with `page` black bars of 8x16 pixels at the
// top left so that a page can be told by eye.
inline int simPixel(int page, int x, int y, int channel)
{
    if (y < 16 && x < 16 * page && x % 16 < 8)
        return 0;
    return (x + 2 * y + 37 * page + 85 * channel) & 0xff;
}

// Black and white: black where the gray sample is dark.
inline bool simBlack(int page, int x, int y) { return simPixel(page, x, y, 0) < 128; }

// Line y of `page` in the wire format of `mode`; out holds
// simBytesPerLine(mode, width) bytes.
inline void simLine(int page, int y, int mode, int width, unsigned char* out)
{
    if (mode == kModeColor) {
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                out[3 * x + c] = static_cast<unsigned char>(simPixel(page, x, y, c));
    } else if (mode == kModeGray) {
        for (int x = 0; x < width; ++x)
            out[x] = static_cast<unsigned char>(simPixel(page, x, y, 0));
    } else {
        memset(out, 0, static_cast<size_t>((width + 7) / 8));
        for (int x = 0; x < width; ++x)
            if (simBlack(page, x, y))
                out[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    }
}

}  // namespace qdxrsim
