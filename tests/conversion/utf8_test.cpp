#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvessa {
namespace {

using namespace std::string_literals;

TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain ascii\n", "plain ascii\n"},
        {"\0mid\0"s, "\0mid\0"s},
        {"é 文 𝄞 \xF4\x8F\xBF\xBF", "é 文 𝄞 \xF4\x8F\xBF\xBF"},
        {"a\x80z", "a" + r + "z"},  // lone continuation
        {"\x80\x80", r + r},        // each is its own subpart
        {"\xE6\x96x", r + "x"},     // truncated 3-byte
        {"\xF0\x9F\x98", r},        // truncated 4-byte at the end
        {"\xF0\x9F\x98"
         "a",
         r + "a"},                            // truncated 4-byte before ASCII
        {"\xC0\x80", r + r},                  // overlong NUL
        {"\xC1\xBF", r + r},                  // overlong two-byte
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte
        {"\xE0\x9F\xBF", r + r + r},          // overlong, last of range
        {"\xED\xA0\x80", r + r + r},          // surrogate D800
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},     // U+D7FF is fine
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF5\x80", r + r},                  // lead byte never valid
        {"\xFF", r},                          //
        {"\xFE\xFF", r + r},                  //
        {"\xE6\x96\xE6\x96\x87", r + "文"},   // cut short by a new lead
        {"ok \xFF \xE4\xBD \xE4\xBD\xA0", "ok " + r + " " + r + " 你"},  // mixed
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(decode_utf8_lossy(bytes), text) << testing::PrintToString(bytes);
        // Valid exactly when nothing had to be replaced.
        EXPECT_EQ(is_valid_utf8(bytes), bytes == text) << testing::PrintToString(bytes);
    }
}

}  // namespace
}  // namespace corvessa
