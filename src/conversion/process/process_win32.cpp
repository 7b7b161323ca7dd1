#include "conversion/process/process_win32.hpp"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/text_win32.hpp"

namespace corvessa::win32 {
namespace {

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const noexcept { DeleteProcThreadAttributeList(list); }
};

// Calls query(buffer, size) -> length until the answer fits; empty on failure.
template <typename Query>
std::optional<std::wstring> query_string(Query query) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = query(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(static_cast<std::size_t>(length) + 1);
    }
}

// Relative to the current folder: none of "\...", "/...", "X:\...".
bool is_relative(std::wstring_view path) {
    if (path.empty()) return true;
    if (path.front() == L'\\' || path.front() == L'/') return false;
    return !(path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/'));
}

bool is_program_file(const std::wstring& path) {
    const auto attributes = attributes_following_links(path);
    return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string read_all(HANDLE pipe, StreamKeeper keeper) {
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        DWORD read = 0;
        // ERROR_BROKEN_PIPE is the normal end: every writer has closed.
        if (!ReadFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) break;
        keeper.add(std::string_view(chunk.data(), read));
    }
    return keeper.take();
}

struct SignalEvent {
    HANDLE event;
    void operator()() const noexcept { SetEvent(event); }
};

}  // namespace


bool is_bare_name(std::wstring_view program) {
    return program.find_first_of(L"\\/:") == std::wstring_view::npos;
}

std::vector<std::wstring> split_search_path(std::wstring_view path) {
    std::vector<std::wstring> entries(1);
    bool quoted = false;
    for (const wchar_t c : path) {
        if (c == L'"') {
            quoted = !quoted;
        } else if (c == L';' && !quoted) {
            entries.emplace_back();
        } else {
            entries.back() += c;
        }
    }
    return entries;
}

std::optional<std::wstring> find_program(std::wstring_view file_name) {
    std::vector<std::wstring> folders;
    if (auto folder = module_folder()) folders.push_back(std::move(*folder));
    if (auto folder = query_string([](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); })) {
        folders.push_back(std::move(*folder));
    }
    if (auto folder = query_string([](wchar_t* b, DWORD n) { return GetWindowsDirectoryW(b, n); })) {
        folders.push_back(std::move(*folder));
    }
    if (const auto path = environment_variable(L"PATH")) {
        for (auto& entry : split_search_path(*path)) {
            // A relative entry such as "." would search the current folder after all.
            if (!is_relative(entry)) folders.push_back(std::move(entry));
        }
    }
    for (auto& folder : folders) {
        if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
        folder += file_name;
        if (is_program_file(folder)) return std::move(folder);
    }
    return std::nullopt;
}

std::expected<CapturedRun, DWORD> run_captured(const std::wstring& application, std::wstring command_line,
                                                const wchar_t* environment, const std::wstring& working_directory,
                                                StreamKeeper stdout_keeper, StreamKeeper stderr_keeper,
                                                const std::stop_token& stop) {
    // Set by a stop request; waited on beside the converter.
    UniqueHandle stop_event;
    std::optional<std::stop_callback<SignalEvent>> on_stop;
    if (stop.stop_possible()) {
        stop_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop_event) return std::unexpected(GetLastError());
        on_stop.emplace(stop, SignalEvent{stop_event.get()});
    }
    if (stop.stop_requested()) {
        CapturedRun stopped;
        stopped.stopped = true;
        return stopped;
    }
    // Everything is made non-inheritable and only the child's ends are then
    // marked, so that no other child started meanwhile gets our read ends.
    UniqueHandle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    if (!null_input) return std::unexpected(GetLastError());

    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return std::unexpected(GetLastError());
    UniqueHandle stdout_read(read_end);
    UniqueHandle stdout_write(write_end);
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return std::unexpected(GetLastError());
    UniqueHandle stderr_read(read_end);
    UniqueHandle stderr_write(write_end);
    for (const HANDLE handle : {null_input.get(), stdout_write.get(), stderr_write.get()}) {
        if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            return std::unexpected(GetLastError());
        }
    }

    // Only these three handles reach the child, so that no other child started
    // meanwhile keeps a pipe open and delays its end of file.
    // https://devblogs.microsoft.com/oldnewthing/20111216-00/?p=8873
    HANDLE inherited[] = {null_input.get(), stdout_write.get(), stderr_write.get()};
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto* raw_list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!InitializeProcThreadAttributeList(raw_list, 1, 0, &list_size)) return std::unexpected(GetLastError());
    const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter> list(raw_list);
    if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                   nullptr, nullptr)) {
        return std::unexpected(GetLastError());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = stdout_write.get();
    startup.StartupInfo.hStdError = stderr_write.get();
    startup.lpAttributeList = list.get();

    // The converter and everything it starts live in a job that the system
    // ends when its last handle closes: ours, when the run is over, or by the
    // system when this program ends in any way, a crash or a kill included.
    // The process starts suspended, so that it starts nothing outside the
    // job before it is in it.
    // https://learn.microsoft.com/windows/win32/procthread/job-objects
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return std::unexpected(GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return std::unexpected(GetLastError());
    }

    DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        const_cast<wchar_t*>(environment),
                        working_directory.empty() ? nullptr : working_directory.c_str(), &startup.StartupInfo,
                        &started)) {
        return std::unexpected(GetLastError());
    }
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get()) || ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const DWORD error = GetLastError();
        TerminateProcess(process.get(), error);
        return std::unexpected(error);
    }
    // Our copies of the child's ends must go, or the pipes never report their end.
    null_input.reset();
    stdout_write.reset();
    stderr_write.reset();

    CapturedRun run;
    {
        // A read end is closed as soon as its reading stops, so that a child
        // can never block on a pipe that nobody reads any more.
        std::jthread drain_stdout([&] {
            run.stdout_bytes = read_all(stdout_read.get(), std::move(stdout_keeper));
            stdout_read.reset();
        });
        std::jthread drain_stderr([&] {
            run.stderr_bytes = read_all(stderr_read.get(), std::move(stderr_keeper));
            stderr_read.reset();
        });
        const HANDLE awaited[] = {process.get(), stop_event.get()};
        const DWORD woke = WaitForMultipleObjects(stop_event ? 2 : 1, awaited, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0 + 1) {
            // The converter and everything it started end together.
            TerminateJobObject(job.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
            run.stopped = true;
        } else if (woke != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &run.exit_code)) {
            // An exit status that cannot be read must never pass for success.
            run.exit_code = UINT32_MAX;
        }
        // Whatever the converter left running would hold the pipes open; what
        // it wrote before it ended stays readable.
        TerminateJobObject(job.get(), 1);
    }
    return run;
}

}  // namespace corvessa::win32
