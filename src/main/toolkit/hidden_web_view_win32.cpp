/*
 * Hosts a WebView2 controller in a popup window that is never shown, built in steps. open_window
 * registers the class and creates the window. create starts the asynchronous controller creation,
 * and take, fed the completion handler's result, keeps the controller and view, switches off
 * dialogs, host objects, devtools, menus, status bar and zoom, sizes the view and blocks frame
 * navigation, new windows, permissions and downloads. listen then routes every resource request
 * and the navigation and process events to the caller. close releases the view and controller
 * before destroying the window.
 */
#include "main/toolkit/hidden_web_view_win32.hpp"

#include <utility>

#include "platform/system_win32.hpp"

namespace corvessa::win32 {

namespace {

// A failed HRESULT is passed on as a DWORD code to the system's message lookup.
std::string hresult_text(HRESULT result) { return system_error_text(static_cast<DWORD>(result)); }

// Adds a handler for one of the view's events that calls function with the
// event's arguments.
template <typename Handler, typename Function>
void on(HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(Handler*, EventRegistrationToken*), ICoreWebView2& web_view,
        REFIID iid, Function function) {
    // The token is dropped, so a handler stays until the view itself is released.
    EventRegistrationToken token{};
    (web_view.*add)(Callback<Handler>::make(iid,
                                            [function = std::move(function)](ICoreWebView2*, auto* args) -> HRESULT {
                                                return function(args);
                                            })
                        .get(),
                    &token);
}

}  // namespace

// window_ is exchanged to null so the moved-from object's close() leaves the window alone.
HiddenWebView::HiddenWebView(HiddenWebView&& other) noexcept
    : window_(std::exchange(other.window_, nullptr)),
      width_(other.width_),
      height_(other.height_),
      controller_(std::move(other.controller_)),
      web_view_(std::move(other.web_view_)) {}

HiddenWebView& HiddenWebView::operator=(HiddenWebView&& other) noexcept {
    // The self-move guard keeps close() from destroying what is about to be kept; otherwise
    // close() releases what this held first.
    if (this != &other) {
        close();
        window_ = std::exchange(other.window_, nullptr);
        width_ = other.width_;
        height_ = other.height_;
        controller_ = std::move(other.controller_);
        web_view_ = std::move(other.web_view_);
    }
    return *this;
}

std::expected<void, std::string> HiddenWebView::open_window(const wchar_t* window_class, int width, int height) {
    WNDCLASSEXW description{};
    description.cbSize = sizeof(description);
    description.lpfnWndProc = &DefWindowProcW;
    description.hInstance = GetModuleHandleW(nullptr);
    description.lpszClassName = window_class;
    // A second view with the same class name finds it registered, which is not a failure.
    if (RegisterClassExW(&description) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return std::unexpected(system_error_text(GetLastError()));
    }
    // Never shown: WS_EX_NOACTIVATE keeps focus away and WS_EX_TOOLWINDOW keeps it off the
    // taskbar.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, window_class, L"", WS_POPUP, 0, 0, width,
                              height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window_ == nullptr) return std::unexpected(system_error_text(GetLastError()));
    // Kept for take(), which sizes the view to the window.
    width_ = width;
    height_ = height;
    return {};
}

std::expected<void, std::string> HiddenWebView::create(
    ICoreWebView2Environment& environment, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
    // window_ must already exist; the controller arrives later through done.
    if (const HRESULT started = environment.CreateCoreWebView2Controller(window_, done); FAILED(started)) {
        return std::unexpected(hresult_text(started));
    }
    return {};
}

std::expected<void, std::string> HiddenWebView::take(HRESULT result, ICoreWebView2Controller* controller) {
    // A success code with a null controller is reported as E_FAIL.
    if (FAILED(result) || controller == nullptr) {
        return std::unexpected(hresult_text(FAILED(result) ? result : E_FAIL));
    }
    // ComPtr(T*) takes its own reference; the handler's own reference is not taken over.
    controller_ = ComPtr<ICoreWebView2Controller>(controller);
    if (const HRESULT got = controller_->get_CoreWebView2(web_view_.put()); FAILED(got)) {
        return std::unexpected(hresult_text(got));
    }
    ComPtr<ICoreWebView2Settings> settings;
    // If the settings cannot be had, the view keeps its defaults and take still succeeds.
    if (SUCCEEDED(web_view_->get_Settings(settings.put()))) {
        settings->put_AreDefaultScriptDialogsEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
    }
    RECT bounds{0, 0, width_, height_};
    controller_->put_Bounds(bounds);

    ICoreWebView2& web_view = *web_view_.get();
    // Frames load nothing.
    on(&ICoreWebView2::add_FrameNavigationStarting, web_view, IID_ICoreWebView2NavigationStartingEventHandler,
       [](ICoreWebView2NavigationStartingEventArgs* args) {
           args->put_Cancel(TRUE);
           return S_OK;
       });
    // No window, and window.open() gets null.
    on(&ICoreWebView2::add_NewWindowRequested, web_view, IID_ICoreWebView2NewWindowRequestedEventHandler,
       [](ICoreWebView2NewWindowRequestedEventArgs* args) {
           args->put_Handled(TRUE);
           return S_OK;
       });
    on(&ICoreWebView2::add_PermissionRequested, web_view, IID_ICoreWebView2PermissionRequestedEventHandler,
       [](ICoreWebView2PermissionRequestedEventArgs* args) {
           args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
           return S_OK;
       });
    // Runtimes without ICoreWebView2_4 skip this, and downloads go unhandled there.
    if (auto web_view4 = web_view_.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
        EventRegistrationToken token{};
        web_view4->add_DownloadStarting(
            Callback<ICoreWebView2DownloadStartingEventHandler>::make(
                IID_ICoreWebView2DownloadStartingEventHandler,
                [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                    args->put_Cancel(TRUE);
                    args->put_Handled(TRUE);
                    return S_OK;
                })
                .get(),
            &token);
    }
    return {};
}

void HiddenWebView::listen(PageEvents events) {
    ICoreWebView2& web_view = *web_view_.get();
    // "*" with every context sends each request of every kind to serve, so the page gets only what
    // that handler answers.
    web_view.AddWebResourceRequestedFilter(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    on(&ICoreWebView2::add_WebResourceRequested, web_view, IID_ICoreWebView2WebResourceRequestedEventHandler,
       std::move(events.serve));
    on(&ICoreWebView2::add_NavigationStarting, web_view, IID_ICoreWebView2NavigationStartingEventHandler,
       std::move(events.navigation_starting));
    on(&ICoreWebView2::add_NavigationCompleted, web_view, IID_ICoreWebView2NavigationCompletedEventHandler,
       std::move(events.navigation_completed));
    on(&ICoreWebView2::add_ProcessFailed, web_view, IID_ICoreWebView2ProcessFailedEventHandler,
       std::move(events.process_failed));
}

void HiddenWebView::close() {
    // Close() comes before the references are released, and the window is destroyed only after the
    // view it hosts.
    if (controller_) controller_->Close();
    web_view_.reset();
    controller_.reset();
    if (window_ != nullptr) DestroyWindow(std::exchange(window_, nullptr));
}

}  // namespace corvessa::win32
