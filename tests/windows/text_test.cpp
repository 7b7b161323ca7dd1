/*
 * Checks the Win32 text helpers and the parsing of the first line of `where` output. `widen` turns
 * UTF-8 into UTF-16 and gives an empty result for any malformed input. `narrow` and
 * `first_where_line` instead replace bad code units with U+FFFD.
 */
#include <gtest/gtest.h>

#include <string>

#include "conversion/pandoc/pandoc_locator_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::win32 {
namespace {

TEST(Text, WidenIsStrict) {
    EXPECT_EQ(widen("a文😀").value(), L"a文\U0001F600");
    EXPECT_EQ(widen("").value(), L"");
    // The length is passed explicitly so that the embedded NUL is part of the input, and widen
    // must keep it in the result.
    EXPECT_EQ(widen(std::string("a\0b", 3)).value(), std::wstring(L"a\0b", 3));
    EXPECT_FALSE(widen("\xff"));
    EXPECT_FALSE(widen("\xc0\xaf"));          // overlong
    EXPECT_FALSE(widen("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(widen("\xf4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(widen("\xe6\x96"));          // cut short
}

TEST(Text, NarrowReplacesLoneSurrogates) {
    EXPECT_EQ(narrow(L"a文\U0001F600"), "a文😀");
    // A lone high surrogate between other characters becomes one U+FFFD, and its neighbours are
    // kept.
    EXPECT_EQ(narrow(std::wstring{L'a', wchar_t(0xD800), L'b'}), "a\uFFFDb");
    EXPECT_EQ(narrow(std::wstring{wchar_t(0xDC00)}), "\uFFFD");
    EXPECT_TRUE(has_lone_surrogate(std::wstring{wchar_t(0xD83D)}));
    EXPECT_FALSE(has_lone_surrogate(L"\U0001F600"));
    EXPECT_EQ(replace_lone_surrogates(std::wstring{L'x', wchar_t(0xDFFF)}), L"x\uFFFD");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space(" \t\u3000\u00a0C:\\a b\u2028\u0085\r "), "C:\\a b");
    // Only leading and trailing White_Space is removed, so the string is unchanged here.
    EXPECT_EQ(trim_white_space("\u200b x"), "\u200b x");  // ZERO WIDTH SPACE is not White_Space
    EXPECT_EQ(trim_white_space("  "), "");
    EXPECT_EQ(trim_white_space("文"), "文");
}

TEST(Text, LowerCasesBeyondAscii) {
    EXPECT_EQ(lower_case(L"PanDOC-Ä-Ω-Ж"), L"pandoc-ä-ω-ж");
    EXPECT_EQ(lower_case(L""), L"");
}

TEST(Text, FileExtensionRule) {
    EXPECT_EQ(file_extension(L"pandoc.exe"), std::optional<std::wstring_view>(L"exe"));
    EXPECT_EQ(file_extension(L"a.b.EXE"), std::optional<std::wstring_view>(L"EXE"));
    // A trailing dot gives an empty extension, which differs from having no extension.
    EXPECT_EQ(file_extension(L"pandoc."), std::optional<std::wstring_view>(L""));
    EXPECT_FALSE(file_extension(L"pandoc"));
    // A dot that is the first character does not begin an extension, so dotfile-style names have
    // none.
    EXPECT_FALSE(file_extension(L".exe"));
    EXPECT_FALSE(file_extension(L".."));
}

TEST(WhereOutput, FirstLineTrimmed) {
    EXPECT_EQ(first_where_line("C:\\a\\pandoc.exe\r\nC:\\b\\pandoc.exe\r\n"), "C:\\a\\pandoc.exe");
    EXPECT_EQ(first_where_line("  C:\\a b\\pandoc.exe \t\r\n"), "C:\\a b\\pandoc.exe");
    EXPECT_EQ(first_where_line("C:\\only"), "C:\\only");
    EXPECT_EQ(first_where_line("C:\\x\r\r\n"), "C:\\x");  // one CR removed, the other is white space
    // An invalid byte becomes U+FFFD here, while widen would reject the whole input.
    EXPECT_EQ(first_where_line("C:\\\xff.exe\n"), "C:\\\uFFFD.exe");
    EXPECT_FALSE(first_where_line(""));
    // Only the first line counts, so an empty first line gives no result even when a later line
    // holds a path.
    EXPECT_FALSE(first_where_line("\nC:\\a\\pandoc.exe\n"));
    EXPECT_FALSE(first_where_line(" \r\n"));
}

}  // namespace
}  // namespace corvessa::win32
