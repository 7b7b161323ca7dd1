// The main window's Win32 side that needs no web view: DPI awareness, the
// window class, creation at the logical inner size scaled for its monitor,
// following DPI changes, and how it closes while work runs. Kept apart so
// that a test measures the very code.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "main/app.hpp"
#include "main/bridge/conversion_control.hpp"

namespace corvessa::win32 {

// Per-monitor DPI awareness for the process; before any window exists. The
// manifest carries no DPI entry, so this is where the process gets it.
void use_per_monitor_dpi();

// The outer size of a window of style and ex_style whose inner (client) area
// is inner_width x inner_height logical pixels on a monitor of dpi.
SIZE outer_size_for_inner(int inner_width, int inner_height, UINT dpi, DWORD style, DWORD ex_style);

inline constexpr DWORD kMainWindowStyle = WS_OVERLAPPEDWINDOW;  // resizable, min/max boxes
inline constexpr DWORD kMainWindowExStyle = 0;

// Registers the window class (icons: resource 32512 of instance, when it
// has one) and creates the window, hidden, where the system places a new
// window, sized for the DPI of the monitor it lands on. The window procedure
// gets param in WM_NCCREATE's CREATESTRUCTW. nullptr on failure.
HWND create_main_window(const WindowSettings& settings, HINSTANCE instance, WNDPROC procedure,
                        void* param);

// WM_DPICHANGED: takes the size and place the system suggests (lparam).
void follow_dpi_change(HWND window, LPARAM lparam);

// The inner size in logical pixels.
std::pair<int, int> logical_inner_size(HWND window);

inline constexpr WORD kAppIconId = 32512;

// How the main window ends while work runs. A close during a conversion asks
// first; a close is carried out only once the page has every answer owed to
// it; the end of the session stops the conversion and waits for it to clean
// up, as the process may be ended as soon as WM_ENDSESSION returns.
class WindowCloser {
public:
    struct Hooks {
        // Answers still owed to the page (conversions and other work off the main thread).
        std::function<bool()> work_pending;
        // The close question, owned by the window; true: stop and close.
        std::function<bool(HWND owner)> ask_stop;
        // Runs then once the page has every answer sent so far.
        std::function<void(std::function<void()>)> after_page_caught_up;
    };

    // How long the end of the session waits for a stopped conversion.
    static constexpr std::chrono::milliseconds kSessionEndWait{5000};

    WindowCloser(ConversionControl& conversions, Hooks hooks)
        : conversions_(conversions), hooks_(std::move(hooks)) {}

    // WM_CLOSE, WM_QUERYENDSESSION and WM_ENDSESSION of window; nullopt for
    // any other message.
    std::optional<LRESULT> handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    // Every answer owed to the page has been handed over: a close that
    // waited for it is carried out.
    void work_done(HWND window);

private:
    void close_when_caught_up(HWND window);
    void end_session(HWND window);

    ConversionControl& conversions_;
    Hooks hooks_;
    bool asking_ = false;
    bool close_requested_ = false;
};

}  // namespace corvessa::win32
