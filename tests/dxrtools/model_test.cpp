// The model text of a found scanner: suffixes removed, cut to its field.
#include "dxrtools_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Underscore suffixes are stripped from the model as the rows show, then vendor and model are
// joined by one blank inside a 256-byte field. A 255-character vendor fills the field, so the
// blank and the model are dropped and the text stays terminated.
TEST(ModelText, SuffixesAndField)
{
    const std::string v255(255, 'v');
    struct Row {
        const char* what;
        std::string vendor, model, want;
    } rows[] = {
        {"one suffix", "Quillmont", "MF20_X", "Quillmont MF20"},
        {"two suffixes", "Quillmont", "DXR_A_B", "Quillmont DXR"},
        {"no suffix", "Quillmont", "DXR-5000", "Quillmont DXR-5000"},
        {"final underscore goes alone", "Quillmont", "MF20_", "Quillmont MF20"},
        {"double underscore removed together", "Q", "A__B", "Q AB"},
        {"empty model", "Q", "", "Q "},
        {"vendor filling the field: cut, never past it", v255, "MF20", v255},
    };
    for (const Row& r : rows) {
        char out[256];
        // Filling with 'z' first makes a missing terminator show up as trailing z's in the
        // compared string.
        memset(out, 'z', sizeof out);
        BuildModelText(out, sizeof out, r.vendor.c_str(), r.model.c_str());
        EXPECT_EQ(std::string(out), r.want) << r.what;
    }
}
