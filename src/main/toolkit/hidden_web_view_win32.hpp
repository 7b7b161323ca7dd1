// A WebView2 view that is never shown, for a page that only computes or
// prints: a hidden window of its own, the view's controller and the view,
// closed together. The view comes with the extras a user would reach turned
// off (script dialogs, host objects, dev tools, menus, status bar, zoom) and
// no way out of the page: frames load nothing, no window opens, every
// permission is denied and no download starts.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <expected>
#include <functional>
#include <string>

#include "main/toolkit/com_win32.hpp"

namespace corvessa::win32 {

class HiddenWebView {
public:
    HiddenWebView() = default;
    HiddenWebView(HiddenWebView&& other) noexcept;
    HiddenWebView& operator=(HiddenWebView&& other) noexcept;
    ~HiddenWebView() { close(); }

    // Makes the never-shown window, registering window_class on first use.
    // The error is the system's text.
    std::expected<void, std::string> open_window(const wchar_t* window_class, int width, int height);
    // Asks environment for the view in the window; done hears the controller.
    std::expected<void, std::string> create(ICoreWebView2Environment& environment,
                                            ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done);
    // Takes what done heard: the controller and its view, sized to the
    // window and locked down as above.
    std::expected<void, std::string> take(HRESULT result, ICoreWebView2Controller* controller);
    // The page's own events, for the view's owner.
    struct PageEvents {
        std::function<HRESULT(ICoreWebView2WebResourceRequestedEventArgs*)> serve;
        std::function<HRESULT(ICoreWebView2NavigationStartingEventArgs*)> navigation_starting;
        std::function<HRESULT(ICoreWebView2NavigationCompletedEventArgs*)> navigation_completed;
        std::function<HRESULT(ICoreWebView2ProcessFailedEventArgs*)> process_failed;
    };
    // After take(): every request of the page, of any origin, goes to
    // events.serve; its navigations and a failed process to the others.
    void listen(PageEvents events);
    // Closes the view and its page, then the window. Never from inside one of
    // the view's events.
    void close();

    HWND window() const { return window_; }
    // Empty until take() succeeds.
    const ComPtr<ICoreWebView2>& view() const { return web_view_; }

private:
    HWND window_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> web_view_;
};

}  // namespace corvessa::win32
