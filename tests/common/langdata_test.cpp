/*
 * Checks that decodeString turns backslash escapes back into characters: \n, \r and \t become
 * control characters, any other escaped character stands for itself, and a trailing lone backslash
 * is dropped.
 */
#include <gtest/gtest.h>

#include <string>

#include "langdata.h"

namespace {

struct EscapeCase {
    const char* what;
    const char* in;
    const char* out;
};

const EscapeCase kEscapes[] = {
    {"line feed between two words", "one\\ntwo", "one\ntwo"},
    {"carriage return and tab", "a\\rb\\tc", "a\rb\tc"},
    {"double backslash is one", "a\\\\n", "a\\n"},
    {"other character keeps only the character", "\\\"q\\\"", "\"q\""},
    {"backslash at the end is dropped", "end\\", "end"},
    {"lone backslash", "\\", ""},
    {"no escapes", "plain text", "plain text"},
};

TEST(DecodeString, Table)
{
    for (const EscapeCase& c : kEscapes) {
        // Copied into a writable buffer because decodeString takes a char* and returns the decoded
        // text, which is what is compared.
        std::string buf = c.in;
        EXPECT_STREQ(decodeString(buf.data()), c.out) << c.what;
    }
}

}  // namespace
