#include "console.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "conversion/process_win32.hpp"
#include "conversion/text_win32.hpp"
#include "conversion/utf8.hpp"

namespace corvessa {

std::expected<std::vector<std::string>, UsageError> program_arguments(int, char**) {
    // main's argv is in the ANSI code page, which cannot hold every file
    // name; the system's own command line is UTF-16.
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::unexpected(UsageError{"无法读取命令行"});
    }
    std::vector<std::string> args;
    bool valid = true;
    for (int i = 1; i < count; ++i) {
        if (win32::has_lone_surrogate(wide[i])) valid = false;
        args.push_back(win32::narrow(wide[i]));
    }
    LocalFree(wide);
    if (!valid) {
        // Replaced characters would name a different file.
        return std::unexpected(UsageError{"参数不是有效的 Unicode 文本"});
    }
    return args;
}

namespace {

bool usable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

class StandardStream {
public:
    StandardStream() = default;
    explicit StandardStream(HANDLE handle) : handle_(handle) {
        DWORD mode = 0;
        console_ = usable(handle) && GetConsoleMode(handle, &mode);
    }

    void write(std::string_view utf8) const {
        if (!usable(handle_) || utf8.empty()) return;
        if (console_) {
            // A console shows UTF-16 whatever its code page is.
            const std::wstring text =
                win32::widen(utf8).value_or(win32::widen(decode_utf8_lossy(utf8)).value_or(L"\uFFFD"));
            std::wstring_view rest = text;
            while (!rest.empty()) {
                DWORD written = 0;
                const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
                if (!WriteConsoleW(handle_, rest.data(), chunk, &written, nullptr) || written == 0) return;
                rest.remove_prefix(written);
            }
            return;
        }
        // A file or pipe gets the UTF-8 bytes, as a script reading it expects.
        while (!utf8.empty()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(utf8.size(), 1 << 20));
            if (!WriteFile(handle_, utf8.data(), chunk, &written, nullptr) || written == 0) return;
            utf8.remove_prefix(written);
        }
    }

private:
    HANDLE handle_ = nullptr;
    bool console_ = false;
};

class Win32Console final : public Console {
public:
    Win32Console() {
        // Handles the parent redirected stay as they are; the console is
        // needed for the others, and for Ctrl+C to reach this process at all.
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        const bool out_given = usable(out);
        const bool err_given = usable(err);
        if (AttachConsole(ATTACH_PARENT_PROCESS) && (!out_given || !err_given)) {
            console_output_.reset(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                              0, nullptr));
        }
        out_ = StandardStream(out_given ? out : console_output_.get());
        err_ = StandardStream(err_given ? err : console_output_.get());
    }

    void out(std::string_view utf8) override { out_.write(utf8); }
    void err(std::string_view utf8) override { err_.write(utf8); }

private:
    win32::UniqueHandle console_output_;
    StandardStream out_;
    StandardStream err_;
};

// SetConsoleCtrlHandler takes a bare function, called on a thread of its
// own, so what it reaches must be found without an argument and outlive any
// one InterruptStop: one record for the process, holding a share of the
// current registration's stop source.
struct ConsoleEvents {
    std::mutex lock;
    std::optional<std::stop_source> source;
    int status = 0;
    HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // lives as long as the process
};

ConsoleEvents& console_events() {
    static ConsoleEvents events;
    return events;
}

BOOL WINAPI on_console_event(DWORD type) {
    ConsoleEvents& events = console_events();
    std::stop_source source;
    {
        const std::lock_guard held(events.lock);
        if (!events.source) return FALSE;
        if (events.status == 0) events.status = kExitInterrupted;
        source = *events.source;
    }
    source.request_stop();
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // Returning ends the process at once: give the conversion its
        // clean-up first, within the few seconds the system grants.
        WaitForSingleObject(events.finished, 4000);
    }
    return TRUE;
}

}  // namespace

std::unique_ptr<Console> attach_console() { return std::make_unique<Win32Console>(); }

struct InterruptStop::State {
    std::stop_source source;
};

InterruptStop::InterruptStop() : state_(std::make_unique<State>()) {
    ConsoleEvents& events = console_events();
    {
        const std::lock_guard held(events.lock);
        events.source = state_->source;
        events.status = 0;
    }
    ResetEvent(events.finished);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptStop::~InterruptStop() {
    ConsoleEvents& events = console_events();
    SetConsoleCtrlHandler(on_console_event, FALSE);
    SetEvent(events.finished);
    const std::lock_guard held(events.lock);
    events.source.reset();
}

std::stop_token InterruptStop::token() const { return state_->source.get_token(); }

int InterruptStop::exit_status() const {
    ConsoleEvents& events = console_events();
    const std::lock_guard held(events.lock);
    return events.status;
}

void InterruptStop::finished() { SetEvent(console_events().finished); }

std::unique_ptr<PdfPrinter> command_line_pdf_printer() {
    // The Windows web view has no command-line printer yet.
    return nullptr;
}

std::unique_ptr<BuiltinEngine> command_line_builtin_engine(PdfPrinter*) {
    // Nor a command-line engine.
    return nullptr;
}

}  // namespace corvessa
