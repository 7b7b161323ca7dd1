#include "conversion/pandoc/pandoc_runner_win32.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/process/command_line_win32.hpp"
#include "conversion/process/process_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa {
namespace win32 {
namespace {

struct EnvironmentStringsDeleter {
    void operator()(wchar_t* block) const noexcept { FreeEnvironmentStringsW(block); }
};

// The name of an entry; entries such as "=C:=C:\dir" begin with '='.
std::wstring_view entry_name(std::wstring_view entry) {
    const auto equals = entry.find(L'=', 1);
    return entry.substr(0, equals);
}

int compare_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

PandocRun start_failure(std::string text) {
    PandocRun run;
    run.start_error = std::move(text);
    return run;
}

// CreateProcessW would also search the current folder; this search does not.
// As the system's own search does, a name that has the extension already is
// searched as it is.
std::optional<std::wstring> find_bare_program(std::wstring name) {
    if (!ends_with_ignoring_ascii_case(name, L".exe")) name += L".exe";
    return find_program(name);
}

}  // namespace

TempPathFunction get_temp_path2_if_present() {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (!kernel32) return nullptr;
    // Windows 11 and Server 2022 have it; older systems and Wine 8 do not.
    // https://learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-gettemppath2w
    const FARPROC found = GetProcAddress(kernel32, "GetTempPath2W");
    return reinterpret_cast<TempPathFunction>(reinterpret_cast<void (*)()>(found));
}

std::expected<std::wstring, DWORD> query_temp_path(TempPathFunction preferred, TempPathFunction fallback) {
    const TempPathFunction query = preferred ? preferred : fallback;
    if (!query) return std::unexpected(static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD length = query(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) return std::unexpected(GetLastError());
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(static_cast<std::size_t>(length) + 1);
    }
}

std::vector<std::wstring> environment_entries() {
    const std::unique_ptr<wchar_t, EnvironmentStringsDeleter> block(GetEnvironmentStringsW());
    std::vector<std::wstring> entries;
    if (!block) return entries;
    for (const wchar_t* entry = block.get(); *entry != L'\0';) {
        std::wstring text(entry);
        entry += text.size() + 1;
        entries.push_back(std::move(text));
    }
    return entries;
}

std::wstring child_environment_block(std::vector<std::wstring> entries, std::wstring_view temp) {
    static constexpr std::wstring_view replaced[] = {L"TEMP", L"TMP", L"TMPDIR"};
    std::erase_if(entries, [](const std::wstring& entry) {
        return std::ranges::any_of(replaced, [&](std::wstring_view name) {
            return compare_ignoring_case(entry_name(entry), name) == CSTR_EQUAL;
        });
    });
    for (const auto name : replaced) entries.push_back(std::wstring(name) + L"=" + std::wstring(temp));
    // "All strings in the environment block must be sorted alphabetically by
    // name. The sort is case-insensitive, Unicode order, without regard to locale."
    // https://learn.microsoft.com/windows/win32/procthread/changing-environment-variables
    std::ranges::stable_sort(entries, [](const std::wstring& a, const std::wstring& b) {
        return compare_ignoring_case(entry_name(a), entry_name(b)) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

std::wstring command_interpreter() {
    if (auto comspec = environment_variable(L"ComSpec"); comspec && !comspec->empty()) return std::move(*comspec);
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
    std::wstring system = length > 0 && length <= MAX_PATH ? std::wstring(folder, length) : L"C:\\Windows\\System32";
    return system + L"\\cmd.exe";
}

}  // namespace win32

std::string temp_directory() {
    const auto path = win32::query_temp_path(win32::get_temp_path2_if_present(), &GetTempPathW);
    return path ? win32::narrow(*path) : std::string();
}

bool program_found_by_name(const std::string& name) {
    const auto wide = win32::widen(name);
    return wide && win32::is_bare_name(*wide) && wide->find(L'\0') == std::wstring::npos &&
           win32::find_bare_program(*wide).has_value();
}

PandocRun run_pandoc(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    if (options.stop.stop_requested()) {
        PandocRun stopped;
        stopped.stopped = true;
        return stopped;
    }
    const auto wide_program = win32::widen(program);
    if (!wide_program) return win32::start_failure("程序路径不是有效的 UTF-8");
    std::vector<std::wstring> wide_args;
    wide_args.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto wide = win32::widen(args[i]);
        if (!wide) return win32::start_failure("第 " + std::to_string(i + 1) + " 个参数不是有效的 UTF-8");
        wide_args.push_back(std::move(*wide));
    }
    if (wide_program->find(L'\0') != std::wstring::npos) return win32::start_failure("程序路径含有空字符");
    const auto working_directory = win32::widen(options.working_directory);
    if (!working_directory) return win32::start_failure("工作文件夹路径不是有效的 UTF-8");
    if (working_directory->find(L'\0') != std::wstring::npos) {
        return win32::start_failure("工作文件夹路径含有空字符");
    }

    std::wstring executable = *wide_program;
    if (win32::is_bare_name(executable)) {
        auto found = win32::find_bare_program(executable);
        if (!found) return win32::start_failure(std::string(kProgramNotFound));
        executable = std::move(*found);
    }
    // What the system will run; the batch-file check must see the same.
    auto resolved = win32::resolved_program_path(executable);
    if (!resolved) return win32::start_failure(std::move(resolved.error()));
    executable = std::move(*resolved);
    if (!working_directory->empty() && !win32::is_bare_name(*wide_program)) {
        // A relative path names a file below our own folder, also when the
        // converter (or cmd.exe for a batch file) runs in another one.
        auto full = win32::full_path(executable);
        if (!full) return win32::start_failure(win32::system_error_text(full.error()));
        executable = std::move(*full);
    }

    std::wstring application;
    std::expected<std::wstring, std::string> command_line;
    if (win32::is_batch_file(executable)) {
        // CreateProcessW would hand a batch file to cmd.exe with the C runtime's
        // quoting, which cmd.exe does not honour; it gets escaping of its own.
        application = win32::command_interpreter();
        command_line = win32::batch_command_line(executable, wide_args);
    } else {
        application = executable;
        command_line = win32::crt_command_line(executable, wide_args);
    }
    if (!command_line) return win32::start_failure(std::move(command_line.error()));

    const auto temp = win32::query_temp_path(win32::get_temp_path2_if_present(), &GetTempPathW);
    if (!temp) return win32::start_failure(win32::system_error_text(temp.error()));
    const std::wstring environment = win32::child_environment_block(win32::environment_entries(), *temp);

    auto run = win32::run_captured(
        application, std::move(*command_line), environment.c_str(), *working_directory,
        options.keep_stdout ? StreamKeeper::everything() : StreamKeeper::nothing(),
        StreamKeeper::bounded(options.stderr_limit), options.stop);
    if (!run) return win32::start_failure(win32::system_error_text(run.error()));
    PandocRun outcome;
    outcome.stopped = run->stopped;
    outcome.exit_code = run->exit_code;
    outcome.stdout_bytes = std::move(run->stdout_bytes);
    outcome.stderr_bytes = std::move(run->stderr_bytes);
    return outcome;
}

}  // namespace corvessa

namespace corvessa {

// Each converter's job object is made with it; nothing to prepare.
void prepare_converter_start() noexcept {}

}  // namespace corvessa
