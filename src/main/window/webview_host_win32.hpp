// The WebView2 web view inside the main window: the page served from the
// embedded table by resource-request interception, the bridge over web
// messages, navigation locked to the app's origin, and the view's settings.
#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/toolkit/webview2_loader_win32.hpp"
#include "main/window/shell.hpp"

struct ICoreWebView2Environment;

namespace corvessa {

// The origin the page is served under. ".localhost" never leaves the machine
// even if a request were not intercepted; no server listens there.
inline constexpr std::string_view kWin32AppOrigin = "https://corvessa.localhost";

// Where the program's web views keep their data: the user's local app data
// under identifier. Their default, a folder beside the program, cannot be
// written below Program Files.
std::optional<std::wstring> web_view_data_folder(std::string_view identifier);

class WebViewHost {
public:
    virtual ~WebViewHost() = default;

    // Creates the web view filling window and opens config.start_url. Runs the
    // window's messages until the view exists (or creation failed, or the
    // window was closed meanwhile: then the host is empty).
    static std::expected<std::unique_ptr<WebViewHost>, std::string> create(
        const win32::WebView2Loader& loader, HWND window, const AppConfig& config, Bridge& bridge,
        const std::wstring& user_data_folder);

    // The window's inner area changed size (WM_SIZE), or it was minimized or
    // shown again: a hidden view runs with a low memory target.
    virtual void resized(bool minimized) = 0;
    // The window moved (WM_MOVE): popups of the view follow it.
    virtual void moved() = 0;
    // The window got the keyboard focus: the page takes it.
    virtual void focus() = 0;
    // Calls then once the page has run every message sent before.
    virtual void after_page_caught_up(std::function<void()> then) = 0;
    // Tells the app's page an event (bridge_scripts.hpp); any other page hears nothing.
    virtual void push_event(std::string_view name, std::string_view detail_json) = 0;
    // Closes the view (WM_DESTROY).
    virtual void close() = 0;
    // The view's environment, for further views of the same runtime (the printer's).
    virtual ICoreWebView2Environment* environment() const = 0;
};

}  // namespace corvessa
