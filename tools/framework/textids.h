// Every text the configuration tool shows: its dialog and string number in
// the language file, and the English written where it is used.
#pragma once

#include "rcres.h"

// The tool's language file, in the language-data folder.
#define QDXR_TOOLS_RCT_FILE "DXRTOOLS.RCT"

namespace rctext {

// Each entry names a dialog section and a string number. rc_text reads entry 10 of section
// [dlg100], and the English text applies when neither the file nor a table has it.
inline constexpr RcText kWindowTitle{100, 10, "Quillmont DXR Tools"};

// Entries 111 to 127 all come from section 101, so a language file needs a [dlg101] header above
// them.
inline constexpr RcText kTabGeneral{101, 111, "General"};
inline constexpr RcText kScanFrame{101, 113, "Scan"};
inline constexpr RcText kSaveTo{101, 114, "Save to:"};
inline constexpr RcText kSaveToBrowse{101, 116, "Browse..."};
inline constexpr RcText kOcrFrame{101, 119, "OCR setting"};
inline constexpr RcText kOcrPath{101, 121, "OCR Path:"};
// kOcrBrowse shares its English with kSaveToBrowse but has its own number, so a language file can
// word the two buttons differently.
inline constexpr RcText kOcrBrowse{101, 123, "Browse..."};
inline constexpr RcText kSelectFile{101, 124, "Select File"};
inline constexpr RcText kSelectFolder{101, 125, "Select Folder"};
inline constexpr RcText kOcrPathMissing{101, 126, "OCR Path : The specified path doesn't exist."};
inline constexpr RcText kSaveToMissing{101, 127, "Save to : The specified path doesn't exist."};

inline constexpr RcText kTabNetwork{102, 211, "Network"};
inline constexpr RcText kListUpFrame{102, 212, "PC name list up on device"};
// The frame and the check box share their English but read separate entries, 212 and 213.
inline constexpr RcText kListUpCheck{102, 213, "PC name list up on device"};
inline constexpr RcText kPcName{102, 214, "PC name:"};
inline constexpr RcText kDeviceFrame{102, 215, "Configure Network Device"};
inline constexpr RcText kColumnModel{102, 216, "Model Name"};
inline constexpr RcText kColumnMachine{102, 217, "Machine Name"};
inline constexpr RcText kColumnAddress{102, 218, "IP Address"};
inline constexpr RcText kSearch{102, 219, "Search"};
inline constexpr RcText kConfigure{102, 220, "Configure..."};

// Section 103 holds this single entry.
inline constexpr RcText kSearching{103, 311, "Searching online devices..."};

inline constexpr RcText kRegistering{104, 411, "Registering this PC on the scanners..."};
inline constexpr RcText kUnregistering{104, 412, "Removing this PC from the scanners..."};
// The texts in section 104 are looked up one entry at a time, so each can be translated on its
// own.
inline constexpr RcText kRegisterFailed{104, 413, "This PC is not listed on these scanners:"};
inline constexpr RcText kRefused{104, 414, "refused"};
inline constexpr RcText kNoAnswer{104, 415, "no answer"};

}  // namespace rctext
