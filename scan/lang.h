// Localised texts: message-box texts from DXRTOOLS.RCT and the backend's
// gettext catalogue sane-quildxr.po, both chosen by LANG.
#pragma once

#include <cstddef>

#include "langdata.h"

typedef struct tagLocalLangItem {
    char* szKey;
    char* szValue;
    struct tagLocalLangItem* pNext;
} LOCAL_LANG_ITEM;

typedef struct tagLocalLang {
    int iItemCount;
    LOCAL_LANG_ITEM* pItemStart;
    LOCAL_LANG_ITEM* pItemEnd;
} LOCAL_LANG_ARR;

extern LOCAL_LANG_ARR arrLocalLang;

char* getLangFilePathPushScan();     // heap string, "" when none; caller frees
char* getLangFilePath();             // same for the backend catalogue
int checkLangFilePath(const char* path);
char* ReadPushScanLangData(const char* path);  // whole file, or null
// Text of message `id` into out (at most outSize-1 bytes); 1 found, 0 not.
int ReadLangINIData(const char* text, int id, char* out, size_t outSize);
int initLangStr();
int initLangValue();
const char* getLocalStr(const char* key);
LOCAL_LANG_ITEM* addLangItem(LOCAL_LANG_ARR* list, const char* key, const char* value);
void freeLangItem(LOCAL_LANG_ARR* list);
char* skipWhiteSpace(char* text);
char* getLineString(char* text);
