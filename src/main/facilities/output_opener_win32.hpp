// The Windows output opener's calls into the shell, replaceable so that a
// test records them instead of starting an application or Explorer.
#pragma once

#include <windows.h>
// After windows.h, which it builds on.
#include <shlobj.h>

#include <functional>
#include <memory>

#include "main/bridge/output_opener.hpp"

namespace corvessa {

struct ShellLaunch {
    // ShellExecuteW(nullptr, verb, file, nullptr, nullptr, SW_SHOWNORMAL); a
    // failure answers 32 or less with the reason in GetLastError().
    std::function<HINSTANCE(const wchar_t* verb, const wchar_t* file)> execute;
    // SHOpenFolderAndSelectItems(item, 0, nullptr, 0): item's folder shown
    // with item selected.
    std::function<HRESULT(PCIDLIST_ABSOLUTE item)> open_folder_and_select;
};

// The shell's own functions.
ShellLaunch system_shell_launch();

// Main thread, with COM started on it.
std::unique_ptr<OutputOpener> make_output_opener(ShellLaunch launch);

}  // namespace corvessa
