/*
 * Checks legacy_text_to_utf8 on UTF-16 led by its byte order mark in either byte order, including
 * surrogate pairs. The bytes r take the place of each unit that cannot be decoded. It also checks
 * that is_text_source accepts the listed lowercase keys of text formats and refuses the rest.
 */
#include "conversion/text/text_encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvessa {
namespace {

using namespace std::string_literals;

TEST(LegacyText, Utf16WithItsMarkIsDecodedEitherWay) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xFF\xFE", ""},
        {"\xFF\xFE#\0 \0\x1A\x4F\xAE\x8B\n\0"s, "# 会议\n"},
        {"\xFE\xFF\0#\0 \x4F\x1A\x8B\xAE\0\n"s, "# 会议\n"},
        {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},  // a surrogate pair: U+1F600
        {"\xFF\xFE\x3D\xD8x\0"s, r + "x"},                  // a lone high surrogate
        {"\xFF\xFE\x00\xDEx\0"s, r + "x"},                  // a lone low surrogate
        {"\xFF\xFEx\0y"s, "x" + r},                         // an odd last byte
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(legacy_text_to_utf8(bytes), text) << testing::PrintToString(bytes);
    }
}

TEST(LegacyText, OnlyTextSourcesAreRead) {
    for (const char* key : {"md", "markdown", "txt", "html", "latex", "tex", "rst", "org", "csv", "mediawiki", "json"}) {
        EXPECT_TRUE(is_text_source(key)) << key;
    }
    // Upper-case and shortened spellings and the empty key are refused like the binary formats.
    for (const char* key : {"docx", "odt", "epub", "rtf", "pdf", "", "MD", "htm"}) {
        EXPECT_FALSE(is_text_source(key)) << key;
    }
}

}  // namespace
}  // namespace corvessa
