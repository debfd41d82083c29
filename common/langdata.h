// What the scan application and the configuration tool share about the
// language files: the folder they are installed in and the escapes of
// their values.
#pragma once

#define QDXR_LANG_DATA_DIR "/usr/local/share/quillmont/scanner/data/"

// In place: "\\" a backslash, "\n" line feed, "\r" carriage return, "\t"
// tab; a backslash before any other character is dropped and the character
// kept; a backslash at the very end is dropped. Returns `text`.
char* decodeString(char* text);
