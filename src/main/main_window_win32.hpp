// The main window's Win32 side that needs no web view: DPI awareness, the
// window class, creation at the logical inner size scaled for its monitor,
// and following DPI changes. Kept apart so that a test measures the very code.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "app.hpp"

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

}  // namespace corvessa::win32
