// The scan application's job record and the page records every part of the
// scan application works on.
#pragma once

#include <cstdint>

#include "qdxr_sane.h"

// Numeric push-scan parameters: the 24-byte record a device sends with a
// push-scan event, rebuilt by the scan application from its command line.
#pragma pack(push, 1)
typedef struct tagPUSHSCANPARAM {
    uint8_t ScanType;
    uint8_t Brightness;
    uint8_t Contrast;
    uint8_t PaperSize;
    uint16_t Resolution_X;
    uint16_t Resolution_Y;
    uint8_t AppCode;
    uint8_t FileType;
    uint8_t adf;
    uint8_t pswd[8];
    uint8_t MixSizeMode;
    uint8_t Reserved[4];
} PUSHSCANPARAM;
#pragma pack(pop)
static_assert(sizeof(PUSHSCANPARAM) == 24, "push-scan record is 24 bytes");

enum { FILETYPE_RAW = 0, FILETYPE_TIFF = 1, FILETYPE_JPEG = 2, FILETYPE_BMP = 3 };

// Command-line words of the push-scan job: the -app word is entry
// (AppCode - 1) modulo 16 and the -fileFormat word entry 5 + FileType
// modulo 16. The scan application carries out kScanAppWordsHandled words
// from kScanAppWords and as many from kScanFormatWords.
inline constexpr const char* kScanWords[10] = {"file", "viewer", "ocr", "email", "cloud",
                                               "tiff", "pdf",    "jpeg", "bmp",   "raw"};
inline constexpr unsigned kScanWordCount = 10;
inline constexpr unsigned kScanAppWords = 0;
inline constexpr unsigned kScanFormatWords = 5;
inline constexpr unsigned kScanWordsHandled = 4;

// TIFF compression codes used in the file list.
enum { QDXR_COMPRESSION_NONE = 1, QDXR_COMPRESSION_G4 = 4, QDXR_COMPRESSION_LZW = 5, QDXR_COMPRESSION_JPEG = 7 };

struct ImageFileList {
    int nFileType;
    int nCompression;
    char filePath[512];
    ImageFileList* next;
};

// One page in memory: one heap line per entry, null where no line arrived.
struct DataContainer {
    unsigned char** LineArray;
    int semid;
    int CurLineReady;
    int StartLineReady;
};

// Page description handed to the writers.
struct Image_info {
    int image_width;
    int image_height;
    int depth;
    int channels;
    double resolution_x;
    double resolution_y;
    double gamma, brightness, contrast;
    double gamma_r, gamma_g, gamma_b;
    double brightness_r, brightness_g, brightness_b;
    double contrast_r, contrast_g, contrast_b;
    int threshold;
    int reduce_to_lineart;
    int enable_color_management;
    int cms_function;
    int cms_intent;
    int cms_bpc;
    char icm_profile[4096];
};

class JobWriter;

struct QuilDXR_PushScan_DEV {
    SANE_Handle handle;
    int resolution;
    int width;
    int length;
    SANE_Parameters params;
    DataContainer m_UserData;
    unsigned int dwLineSize;
    unsigned int dwImageLength;
    int wBitsPerPixel;
    PUSHSCANPARAM pushParam;
    char iPaperID;
    char appCode[8];
    char fileType[8];
    char chADF;
    char strOCRPath[512];
    char strDstFolderPath[512];
    char strDstFilePath[512];
    char devicename[64];
    int nPages;
    ImageFileList* pImageFileList;
    // The first file of this job that could not be written in full ("" while
    // none): the job then fails instead of handing on a cut-short file.
    char strWriteFailed[512];
    // Writes the pages while they arrive (scan application only); null
    // before the first page and after the job's file is done.
    JobWriter* pJobWriter;
};

// Allocates a zero-filled job record; null when memory is exhausted.
QuilDXR_PushScan_DEV* GetPushScanDev();
