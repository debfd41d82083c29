// The configuration tool's language file ("DXRTOOLS.RCT"): sections of
// numbered texts, found by the user's LANG, and the lookup of one text by
// dialog and string number.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "collections.h"

class CRctFile : public CObject {
public:
    // One section: string number to a private copy of its text.
    class CRctStrings : public CObject {
    public:
        CRctStrings() = default;
        ~CRctStrings() override;
        virtual int GetCount() const;
        virtual void Clear();
        virtual void SetString(uint16_t id, const char* text);
        // The text, or null.
        virtual const char* GetString(uint16_t id) const;

    private:
        CMapWordToPtr m_strings{10};
    };

    CRctFile() = default;
    ~CRctFile() override;
    virtual void Clear();

    // Clear, then read the first file the language search opens. True only
    // when the file has a "string" section with at least one entry; the
    // tool uses the dialog sections either way.
    bool Load(const char* dir, const char* file);
    // The text of `id` in section `dialog`, or null.
    const char* LoadDlgString(uint16_t dialog, uint16_t id) const;

    // The steps of Load, open for tests.
    // Long (at most 5 characters) and short (2) language codes of `lang`
    // (null counts as empty); a two-letter `lang` maps to a country code.
    static void Get_ll_CC(const char* lang, char ll_CC[6], char ll[3]);
    // The five candidates in search order; `dir` ends in "/".
    static std::vector<std::string> SearchPaths(const char* dir, const char* file, const char* lang);
    // The first candidate (for LANG) that opens as a regular file, or null.
    static FILE* TryOpenRctFile(const char* dir, const char* file);
    // Adds the file's sections; whole lines of any length.
    void LoadRctFile(FILE* f);
    static char* DecodeString(char* text);

private:
    CRctStrings* Section(uint16_t dialog) const;

    CMapWordToPtr m_sections{10};
};
