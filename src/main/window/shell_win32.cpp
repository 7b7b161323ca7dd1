// The window backend on Windows: a Win32 window holding a WebView2 web view.
#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "main/bridge/bridge_scripts.hpp"
#include "main/bridge/serial_executor.hpp"
#include "main/engine_host/builtin_engine_win32.hpp"
#include "main/facilities/dialogs_win32.hpp"
#include "main/printer/pdf_printer_win32.hpp"
#include "main/toolkit/main_thread_win32.hpp"
#include "main/toolkit/webview2_loader_win32.hpp"
#include "main/window/main_window_win32.hpp"
#include "main/window/shell.hpp"
#include "main/window/webview_host_win32.hpp"
#include "platform/system_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa {

namespace {

using win32::narrow;
using win32::widen;

// Where the missing-runtime dialog sends the user.
constexpr const wchar_t* kRuntimeDownloadPage =
    L"https://developer.microsoft.com/microsoft-edge/webview2/";

// One function handed to the main thread.
using MainTask = std::move_only_function<void()>;

// Task dialog callback. For TDN_HYPERLINK_CLICKED, lparam carries the clicked link's href as a
// wide string. Every other notification is ignored, and S_OK lets the dialog keep its default
// behaviour.
HRESULT CALLBACK missing_runtime_callback(HWND dialog, UINT notification, WPARAM, LPARAM lparam,
                                          LONG_PTR) {
    if (notification == TDN_HYPERLINK_CLICKED) {
        // Only the one link the dialog holds is ever opened.
        const auto* href = reinterpret_cast<const wchar_t*>(lparam);
        if (href != nullptr && std::wstring_view(href) == kRuntimeDownloadPage) {
            // ShellExecuteW with "open" hands the page to the user's default browser, with the
            // dialog as the owner of any error it shows.
            ShellExecuteW(dialog, L"open", kRuntimeDownloadPage, nullptr, nullptr, SW_SHOWNORMAL);
        }
    }
    return S_OK;
}

// The modal "Error" dialog shown when no WebView2 runtime is installed.
void show_missing_runtime_dialog() {
    // The link is written twice into the content: once as the href the callback compares against,
    // and once as the visible text.
    const std::wstring link = kRuntimeDownloadPage;
    const std::wstring content =
        L"Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from <a href=\"" +
        link + L"\">" + link +
        L"</a>\n\nYou may have it installed on another user account, but it is not available for this one.";
    // Zero-initialised, so every field not set below keeps its default. cbSize must be set for
    // TaskDialogIndirect to accept the struct.
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    // TDF_ALLOW_DIALOG_CANCELLATION lets Escape or the close box dismiss the dialog even though OK
    // is its only button.
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = L"Error";
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = content.c_str();
    config.pfCallback = &missing_runtime_callback;
    // The pressed button, radio choice and checkbox state are not needed, so all three out
    // pointers are null. Only a failing HRESULT leads to the fallback.
    if (FAILED(TaskDialogIndirect(&config, nullptr, nullptr, nullptr))) {
        // Without the task dialog (no common controls 6), the same text plainly.
        const std::wstring plain =
            L"Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from " +
            link + L"\n\nYou may have it installed on another user account, but it is not available for this one.";
        // The anchor markup is dropped here because MessageBoxW would show it literally.
        MessageBoxW(nullptr, plain.c_str(), L"Error", MB_OK | MB_ICONERROR);
    }
}

// COM for this thread, as the dialogs and the web view need it.
class ComApartment {
public:
    // The result is stored rather than thrown, so init() can turn a failure into an error string.
    ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    // CoUninitialize is paired only with a successful CoInitializeEx. S_FALSE, meaning COM was
    // already initialised on this thread, also counts as success and needs the matching call.
    ~ComApartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

// Everything here runs on the thread that calls init() and then build(). Work from other threads
// reaches that thread only as tasks posted to queue_.
class Win32Shell final : public ShellBackend {
public:
    // The executor's worker hands each task back by posting it to queue_, so the task body runs
    // inside the main thread's message loop.
    Win32Shell() : executor_([this](MainTask task) { queue_.post(std::move(task)); }) {
        // When the executor has no work left, the closer is told, so a close that was held back
        // for pending work can finish.
        executor_.on_idle([this] {
            if (closer_ && window_ != nullptr) closer_->work_done(window_);
        });
    }

    // DestroyWindow sends WM_DESTROY through handle() while the members are still alive. There it
    // closes the web view and clears window_.
    ~Win32Shell() override {
        // A print or an engine job waits for this thread; each is failed
        // before the worker is joined.
        if (printer_) printer_->shut_down();
        if (engine_) engine_->shut_down();
        if (window_ != nullptr) {
            DestroyWindow(window_);
        }
    }

    std::expected<void, std::string> init() override;

    // The owner window is fetched through a getter on each use, so dialogs made before build()
    // still see the window once it exists.
    std::unique_ptr<NativeDialogs> make_dialogs() override {
        return make_win32_dialogs([this] { return window_; },
                                  [this](MainTask task) { queue_.post(std::move(task)); },
                                  std::string(kAppIdentity.product_name));
    }

    Executor& executor() override { return executor_; }

    std::string_view app_origin() const override { return kWin32AppOrigin; }

    PdfPrinter* pdf_printer() override { return printer_.get(); }

    BuiltinEngine* builtin_engine() override { return engine_.get(); }

    std::string window_title() const override {
        if (window_ == nullptr) return {};
        // The buffer is one wider than the length, to leave room for the terminator. It is then
        // cut to the count actually copied: the title "Abc" gives a buffer of 4 and a final size
        // of 3.
        std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(window_)) + 1, L'\0');
        title.resize(static_cast<std::size_t>(GetWindowTextW(window_, title.data(),
                                                             static_cast<int>(title.size()))));
        return narrow(title);
    }

    std::pair<int, int> window_inner_size() const override {
        // Without a window the size is reported as 0 by 0.
        return window_ != nullptr ? win32::logical_inner_size(window_) : std::pair{0, 0};
    }

    std::expected<void, std::string> build(const AppConfig& config, Bridge& bridge) override;

    void run_until_closed() override {
        MSG msg;
        // The loop ends when WM_DESTROY clears window_ and posts WM_QUIT, which makes GetMessageW
        // return 0, or when GetMessageW returns -1. If no window was ever built, the loop does not
        // run at all.
        while (window_ != nullptr && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

    HINSTANCE instance_ = GetModuleHandleW(nullptr);
    std::optional<ComApartment> com_;
    std::optional<win32::WebView2Loader> loader_;
    win32::ThreadQueue queue_;
    HWND window_ = nullptr;
    std::unique_ptr<WebViewHost> web_view_;
    std::optional<win32::WindowCloser> closer_;
    std::unique_ptr<WindowPdfPrinter> printer_;
    std::unique_ptr<WindowBuiltinEngine> engine_;
    // Last member: destroyed first, so its worker has stopped before the rest goes.
    SerialExecutor executor_;
};

// Must run before build(). The order is: DPI awareness, COM, the loader, the runtime check, the
// task queue, then the printer and the engine. Each later step relies on the ones before it.
std::expected<void, std::string> Win32Shell::init() {
    // Before any window, the dialog below included.
    win32::use_per_monitor_dpi();
    com_.emplace();
    if (FAILED(com_->result())) {
        return std::unexpected(std::string("cannot start COM on the main thread"));
    }
    auto loader = win32::WebView2Loader::load();
    if (!loader) {
        return std::unexpected(loader.error());
    }
    // loader_ lives in the shell, so build() can later hand it to the web view host.
    loader_.emplace(std::move(*loader));
    // The runtime is checked before any window exists.
    if (auto version = loader_->runtime_version(); !version) {
        show_missing_runtime_dialog();
        return std::unexpected(std::string("Could not find the WebView2 Runtime"));
    }
    // The queue's message window is what post() targets. Without it, no task from the executor,
    // printer, engine or dialogs could reach this thread.
    if (!queue_.create(instance_)) {
        return std::unexpected("cannot create the main thread's message window: " +
                               win32::system_error_text(GetLastError()));
    }
    // Lent to conversions from now on; it prints once the window's web view exists.
    printer_ = make_win32_pdf_printer(*loader_, [this](MainTask task) { queue_.post(std::move(task)); });
    engine_ = make_win32_builtin_engine(win32_engine_page_folder(), [this](MainTask task) { queue_.post(std::move(task)); });
    return {};
}

std::expected<void, std::string> Win32Shell::build(const AppConfig& config, Bridge& bridge) {
    // The view's data goes to the user's local app data: its default, a
    // folder beside the program, cannot be written below Program Files.
    const auto data_folder = web_view_data_folder(config.identity.identifier);
    if (!data_folder) {
        return std::unexpected(std::string("cannot find the local application data folder"));
    }
    const std::wstring& user_data_folder = *data_folder;

    // The hooks have three jobs. work_pending reports queued executor work. ask_stop asks the user
    // whether to stop a running conversion. after_page_caught_up runs its continuation at once
    // when there is no web view yet.
    closer_.emplace(config.conversions,
                    win32::WindowCloser::Hooks{
                        .work_pending = [this] { return !executor_.idle(); },
                        .ask_stop = [&conversions = config.conversions](HWND owner) {
                            return ask_stop_conversion(owner, std::string(kAppIdentity.product_name),
                                                       [&conversions] { return conversions.running(); });
                        },
                        .after_page_caught_up =
                            [this](std::function<void()> then) {
                                if (web_view_) {
                                    web_view_->after_page_caught_up(std::move(then));
                                } else {
                                    then();
                                }
                            },
                    });

    // this is passed as the creation parameter. procedure() stores it on WM_NCCREATE, so window_
    // is already set before create_main_window returns.
    window_ = win32::create_main_window(config.window, instance_, &Win32Shell::procedure, this);
    if (window_ == nullptr) {
        return std::unexpected("cannot create the window: " + win32::system_error_text(GetLastError()));
    }
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    SetForegroundWindow(window_);

    auto host = WebViewHost::create(*loader_, window_, config, bridge, user_data_folder);
    if (!host) {
        return std::unexpected(host.error());
    }
    web_view_ = std::move(*host);
    // The page hears when a conversion starts and stops waiting for the engine.
    config.conversions.set_engine_listener([this](bool preparing) {
        queue_.post([this, preparing] {
            if (web_view_) web_view_->push_event(kEnginePreparingEvent, preparing ? "true" : "false");
        });
    });
    // Without an environment, the printer and the engine stay unattached.
    if (web_view_->environment() != nullptr) {
        printer_->attach(web_view_->environment());
        if (engine_) engine_->attach(web_view_->environment());
    }
    // If the window took focus before the web view existed, the WM_SETFOCUS that would have
    // forwarded it was missed, so focus is handed over here.
    if (window_ != nullptr && GetFocus() == window_) {
        web_view_->focus();
    }
    return {};
}

LRESULT CALLBACK Win32Shell::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE comes before the window's user data is set. Messages sent before it find a null
    // pointer and go to DefWindowProcW.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<Win32Shell*>(create->lpCreateParams)->window_ = window;
    }
    auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages arriving after WM_DESTROY cleared window_ also fail this check and get default
    // handling.
    if (self == nullptr || self->window_ != window) {
        return DefWindowProcW(window, message, wparam, lparam);
    }
    return self->handle(message, wparam, lparam);
}

LRESULT Win32Shell::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    // Closing, and the end of the session.
    if (closer_) {
        // The closer sees each message first. A value it returns ends the handling; an empty one
        // passes the message on.
        if (auto handled = closer_->handle(window_, message, wparam, lparam)) return *handled;
    }
    switch (message) {
        case WM_SIZE:
            // The web view is told whether the window was minimised.
            if (web_view_) web_view_->resized(wparam == SIZE_MINIMIZED);
            return 0;
        case WM_MOVE:
            if (web_view_) web_view_->moved();
            return 0;
        case WM_DPICHANGED:
            win32::follow_dpi_change(window_, lparam);
            return 0;
        case WM_SETFOCUS:
            if (web_view_) web_view_->focus();
            return 0;
        case WM_DESTROY:
            if (web_view_) web_view_->close();
            // Clearing window_ ends run_until_closed and stops the destructor from calling
            // DestroyWindow a second time.
            window_ = nullptr;
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window_, message, wparam, lparam);
    }
}

}  // namespace

std::unique_ptr<ShellBackend> make_platform_backend() {
    // The Win32 backend only becomes usable after init() and then build() both succeed.
    return std::make_unique<Win32Shell>();
}

}  // namespace corvessa
