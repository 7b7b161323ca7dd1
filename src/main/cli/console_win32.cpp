#include "main/cli/console.hpp"

#include <windows.h>
#include <shellapi.h>

#include "WebView2.h"

#include <algorithm>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "conversion/convert.hpp"
#include "main/app.hpp"
#include "main/engine_host/builtin_engine_win32.hpp"
#include "main/printer/pdf_printer_win32.hpp"
#include "main/toolkit/com_win32.hpp"
#include "main/toolkit/main_thread_win32.hpp"
#include "main/toolkit/webview2_loader_win32.hpp"
#include "main/window/webview_host_win32.hpp"
#include "platform/system_win32.hpp"
#include "platform/text_win32.hpp"
#include "platform/utf8.hpp"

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

namespace {

using ViewTask = std::move_only_function<void()>;

// The web view of the command line: a thread of its own with COM and a
// message loop, a hidden message window that runs the functions posted to
// it, and a WebView2 environment made there, shared by the printer and the
// built-in engine. Started at the first use of either.
class ViewThread {
public:
    ViewThread() = default;
    ViewThread(const ViewThread&) = delete;
    ViewThread& operator=(const ViewThread&) = delete;
    ~ViewThread() {
        if (!thread_.joinable()) return;
        post([this] {
            // The views' objects go on the thread that made them.
            if (engine_) engine_->shut_down();
            engine_.reset();
            if (printer_) printer_->shut_down();
            printer_.reset();
            environment_.reset();
            PostQuitMessage(0);
        });
        thread_.join();
    }

    // Before the first use: the engine is made with the view, from this folder.
    void offer_engine(std::filesystem::path page_folder) {
        const std::lock_guard lock(mutex_);
        engine_folder_ = std::move(page_folder);
    }

    // The printer once the environment exists; the failure text otherwise.
    std::expected<PdfPrinter*, std::string> printer(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!wait(lock, stop)) return std::unexpected(std::string(kStoppedMessage));
        // Without a runtime that prints, the window program's answer.
        if (print_refusal_) return std::unexpected(*print_refusal_);
        if (!*ready_) return std::unexpected(std::string(kPrintFailedLabel) + ready_->error());
        return printer_.get();
    }

    // The engine once the environment exists; the failure text otherwise.
    std::expected<BuiltinEngine*, std::string> engine(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!wait(lock, stop)) return std::unexpected(std::string(kStoppedMessage));
        if (no_runtime_) return std::unexpected(std::string(kEngineNeedsRuntime));
        if (!*ready_) return std::unexpected(std::string(kEngineCannotStart) + ready_->error());
        if (!engine_) return std::unexpected(std::string(kEngineCannotStart) + "找不到引擎页面");
        return engine_.get();
    }

private:
    bool wait(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.wait(lock, stop, [this] { return ready_.has_value(); });
        return ready_.has_value();
    }

    void post(ViewTask task) { queue_.post(std::move(task)); }

    void settle(std::expected<void, std::string> outcome) {
        {
            const std::lock_guard lock(mutex_);
            if (ready_) return;
            ready_ = std::move(outcome);
        }
        changed_.notify_all();
    }

    void run() {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        if (FAILED(com) || !queue_.create(GetModuleHandleW(nullptr))) {
            settle(std::unexpected(std::string("无法启动网页视图的线程")));
        } else {
            start();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        // Functions posted after the end are released here, unrun.
        queue_.close();
        engine_.reset();
        printer_.reset();
        environment_.reset();
        loader_.reset();
        if (SUCCEEDED(com)) CoUninitialize();
    }

    void start() {
        auto loader = win32::WebView2Loader::load();
        if (!loader) {
            settle(std::unexpected(loader.error()));
            return;
        }
        loader_.emplace(std::move(*loader));
        const bool runtime = loader_->runtime_version().has_value();
        std::filesystem::path engine_folder;
        {
            const std::lock_guard lock(mutex_);
            if (auto printable = check_print_runtime(*loader_); !printable) print_refusal_ = printable.error();
            no_runtime_ = !runtime;
            engine_folder = engine_folder_;
        }
        if (!runtime) {
            settle(std::unexpected(std::string("no WebView2 runtime")));
            return;
        }
        const win32::PostToMain to_here = [this](std::move_only_function<void()> task) { post(std::move(task)); };
        printer_ = make_win32_pdf_printer(*loader_, to_here);
        if (!engine_folder.empty()) engine_ = make_win32_builtin_engine(engine_folder, to_here);
        const auto data_folder = web_view_data_folder(kAppIdentity.identifier);
        if (!data_folder) {
            settle(std::unexpected(std::string("找不到本地应用数据文件夹")));
            return;
        }
        auto created = win32::Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::make(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [this](HRESULT result, ICoreWebView2Environment* environment) {
                if (FAILED(result) || environment == nullptr) {
                    settle(std::unexpected(win32::system_error_text(static_cast<DWORD>(FAILED(result) ? result : E_FAIL))));
                    return S_OK;
                }
                environment_ = win32::ComPtr<ICoreWebView2Environment>(environment);
                printer_->attach(environment);
                if (engine_) engine_->attach(environment);
                settle({});
                return S_OK;
            });
        if (const HRESULT started = loader_->create_environment(*data_folder, created.get()); FAILED(started)) {
            settle(std::unexpected(win32::system_error_text(static_cast<DWORD>(started))));
        }
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::expected<void, std::string>> ready_;  // the environment, or why not
    std::optional<std::string> print_refusal_;               // the runtime cannot print
    bool no_runtime_ = false;
    std::filesystem::path engine_folder_;
    std::thread thread_;
    // The view thread's own; queue_ is made there before anything is posted.
    win32::ThreadQueue queue_;
    std::optional<win32::WebView2Loader> loader_;
    win32::ComPtr<ICoreWebView2Environment> environment_;
    std::unique_ptr<WindowPdfPrinter> printer_;
    std::unique_ptr<WindowBuiltinEngine> engine_;
};

// Prints with the window program's printer, in the command line's view thread.
class CommandLinePrinter final : public PdfPrinter {
public:
    std::expected<void, std::string> print(const PdfPrintJob& job, std::stop_token stop) override {
        auto printer = view_->printer(stop);
        if (!printer) return std::unexpected(printer.error());
        return (*printer)->print(job, stop);
    }
    const std::shared_ptr<ViewThread>& view() const { return view_; }

private:
    std::shared_ptr<ViewThread> view_ = std::make_shared<ViewThread>();
};

// The window program's engine, in the same view thread as the printer.
class CommandLineEngine final : public BuiltinEngine {
public:
    explicit CommandLineEngine(std::shared_ptr<ViewThread> view) : view_(std::move(view)) {}

    std::expected<EngineOutcome, std::string> run(const EngineJob& job, std::stop_token stop,
                                                  const EnginePhaseReport& report) override {
        auto engine = view_->engine(stop);
        if (!engine) return std::unexpected(engine.error());
        return (*engine)->run(job, stop, report);
    }

private:
    std::shared_ptr<ViewThread> view_;
};

}  // namespace

std::unique_ptr<PdfPrinter> command_line_pdf_printer() { return std::make_unique<CommandLinePrinter>(); }

std::unique_ptr<BuiltinEngine> command_line_builtin_engine(PdfPrinter* printer) {
    auto* ours = dynamic_cast<CommandLinePrinter*>(printer);
    const std::filesystem::path folder = win32_engine_page_folder();
    std::error_code error;
    if (ours == nullptr || folder.empty() || !std::filesystem::is_regular_file(folder / L"engine.html", error)) {
        return nullptr;
    }
    ours->view()->offer_engine(folder);
    return std::make_unique<CommandLineEngine>(ours->view());
}

}  // namespace corvessa
