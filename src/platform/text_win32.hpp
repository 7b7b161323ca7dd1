// Text helpers of the Windows platform code: the interface speaks UTF-8, the
// system speaks UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvessa::win32 {

// Strict: nullopt for bytes that are not UTF-8, so that a path or an argument
// is never silently altered on its way to the system.
std::optional<std::wstring> widen(std::string_view utf8);

// Each unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

bool has_lone_surrogate(std::wstring_view utf16);
std::wstring replace_lone_surrogates(std::wstring_view utf16);

// Removes the Unicode White_Space characters from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view utf8);

// Lower-cases with the invariant locale's Unicode case table.
std::wstring lower_case(std::wstring_view text);

// The text after the last '.' of a file name; none when the name has no '.',
// when that '.' is its first character, or when the name is "..".
std::optional<std::wstring_view> file_extension(std::wstring_view name);

}  // namespace corvessa::win32
