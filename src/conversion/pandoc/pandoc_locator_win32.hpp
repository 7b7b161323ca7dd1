// The steps of the converter search on Windows, exposed for tests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa::win32 {

// The first line of `where`'s output (UTF-8, invalid sequences replaced),
// white space trimmed; nullopt when that leaves nothing.
std::optional<std::string> first_where_line(std::string_view output);

// A variable read as Unicode text: nullopt when missing or not valid UTF-16.
std::optional<std::wstring> unicode_environment_variable(const wchar_t* name);

// LOCALAPPDATA, else USERPROFILE (or nothing) followed by \AppData\Local.
std::wstring local_data_folder(const std::optional<std::wstring>& user_profile,
                               const std::optional<std::wstring>& local_app_data);

// The three install places, in the order they are tried.
std::array<std::wstring, 3> known_places(const std::wstring& local_data);

// Two levels below each entry of packages whose name holds "pandoc" in any
// case: the first file (or folder) with the extension "exe" whose name holds
// "pandoc", joined with backslashes, unpaired surrogates replaced.
std::optional<std::wstring> scan_winget_packages(const std::wstring& packages);

}  // namespace corvessa::win32
