// Command line of the scan application and the word tables sent to the
// backend (replaced in place by their translations before use).
#pragma once

#include <cstddef>
#include <cstdint>

#include "scanjob.h"

struct Paper_Sizes {
    const char* name;
    float width;
    float length;
    uint32_t supportedPaperFlag;
};

constexpr int kPaperCount = 17;

extern const char* scan_mode_list[3];    // "Black and White", "Grayscale", "Color"
extern const char* duplex_list[3];       // "None", "Flip on Long Edge", "Flip on Short Edge"
extern const char* paper_source_list[2]; // "Flatbed", "Document Feeder"
extern const char* user_define_word;     // "User Define"
extern Paper_Sizes paper_sizes[kPaperCount];

// 0 valid; 1 invalid parameters; 2 destination "cloud"; 3 mixed size.
int initPushParam(QuilDXR_PushScan_DEV* job, int argc, char** argv);

// Words chosen by the job's codes.
const char* scanModeWord(const PUSHSCANPARAM& p);
const char* duplexWord(char chADF);
int bitsPerPixelFor(const PUSHSCANPARAM& p);

// Bounded copy into a fixed field of `size` bytes (at least 1) that always
// terminates.
void copyField(char* dst, size_t size, const char* src);
