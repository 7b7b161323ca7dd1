// The converter run on Windows, its pure parts exposed for tests.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa::win32 {

// The signature shared by GetTempPath2W and GetTempPathW.
using TempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);

// kernel32's GetTempPath2W, or null where this Windows lacks it.
TempPathFunction get_temp_path2_if_present();

// Asks preferred when present, else fallback; the answer keeps its trailing
// backslash. Fails with the system error code.
std::expected<std::wstring, DWORD> query_temp_path(TempPathFunction preferred, TempPathFunction fallback);

// The entries ("name=value") of the program's own environment block.
std::vector<std::wstring> environment_entries();

// entries without any TEMP, TMP or TMPDIR (names compared ignoring case),
// plus those three set to temp, sorted by name ignoring case as
// CreateProcessW expects, as a double-NUL-terminated block.
std::wstring child_environment_block(std::vector<std::wstring> entries, std::wstring_view temp);

// The interpreter for batch files: %ComSpec%, else cmd.exe in the system folder.
std::wstring command_interpreter();

}  // namespace corvessa::win32
