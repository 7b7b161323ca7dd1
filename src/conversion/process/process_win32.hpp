// Child processes and file lookups for the Windows platform code.
#pragma once

#include <windows.h>

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversion/process/stream_keeper.hpp"
#include "platform/system_win32.hpp"

namespace corvessa::win32 {

// A bare program name holds no folder part (no '\', '/' or ':').
bool is_bare_name(std::wstring_view program);

// PATH's entries: split at each ';' outside double quotes, the quotes
// removed, so that a quoted folder may hold a ';'. Empty entries stay.
std::vector<std::wstring> split_search_path(std::wstring_view path);

// Looks for file_name (an existing entry that is not a folder) in the
// running program's folder, the system folder, the Windows folder, then each
// absolute PATH entry; never in the current folder.
std::optional<std::wstring> find_program(std::wstring_view file_name);

struct CapturedRun {
    bool stopped = false;  // ended, or never started, on a stop request
    DWORD exit_code = 0;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// Starts application with command_line and CREATE_NO_WINDOW, stdin on the
// NUL device, stdout and stderr on two pipes read together until both end,
// then waits for the process. environment is a sorted UTF-16 block, or null
// for the program's own; working_directory is the child's current folder, or
// empty for the program's own. Each stream is kept as its keeper says. Only
// the three standard handles are inherited. The child and everything it
// starts run in a job that ends with the child, or with this program however
// it ends. A stop request ends the job at once (one made before the start
// starts nothing) and answers `stopped`. Fails with the system error code of
// the start.
std::expected<CapturedRun, DWORD> run_captured(const std::wstring& application, std::wstring command_line,
                                                const wchar_t* environment, const std::wstring& working_directory,
                                                StreamKeeper stdout_keeper = StreamKeeper::everything(),
                                                StreamKeeper stderr_keeper = StreamKeeper::everything(),
                                                const std::stop_token& stop = {});

}  // namespace corvessa::win32
