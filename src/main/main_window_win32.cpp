/*
 * Creates the main window at a logical client size scaled to the DPI of its monitor, and converts
 * back from physical pixels. use_per_monitor_dpi has to run before any window exists, or
 * GetDpiForWindow would not report each monitor's own DPI. create_main_window registers the class,
 * creates the window for the system DPI, then resizes it for the DPI of the monitor it landed on.
 * follow_dpi_change applies the rectangle WM_DPICHANGED suggests, and logical_inner_size turns the
 * client area back into logical pixels.
 */
#include "main_window_win32.hpp"

#include "conversion/text_win32.hpp"

namespace corvessa::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"CorvessaMainWindow";

// Logical to physical pixels, rounded by MulDiv: 800 logical pixels at 144 DPI are 800 * 144 / 96
// = 1200.
int scale(int logical, UINT dpi) {
    return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

}  // namespace

void use_per_monitor_dpi() {
    // V2 scales the frame and dialogs too; V1 where V2 is not known.
    if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
        SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
    }
}

SIZE outer_size_for_inner(int inner_width, int inner_height, UINT dpi, DWORD style,
                          DWORD ex_style) {
    // The client rectangle at physical size; AdjustWindowRectExForDpi grows it by the frame and
    // caption drawn at that DPI, so its width and height become the outer size. FALSE: there is no
    // menu bar.
    RECT rect{0, 0, scale(inner_width, dpi), scale(inner_height, dpi)};
    AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

HWND create_main_window(const WindowSettings& settings, HINSTANCE instance, WNDPROC procedure,
                        void* param) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The Win32 convention of a system colour index plus one stands in for a brush, so there is
    // nothing to free.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    // Both sizes from the one icon group, each picked for its size.
    window_class.hIcon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                   GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    window_class.hIconSm = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    // An already registered class is reused, so a second window in the same process can still be
    // created.
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return nullptr;
    }
    // A title that cannot be widened becomes an empty title rather than failing creation.
    const std::wstring title = widen(settings.title).value_or(L"");
    // Without WS_THICKFRAME there is no sizing border, which changes the frame width, so both size
    // computations below use this same style.
    const DWORD style = settings.resizable ? kMainWindowStyle
                                           : kMainWindowStyle & ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    // First sized for the primary monitor; once the system has placed the
    // window, sized again for the monitor it is on.
    const SIZE first = outer_size_for_inner(settings.inner_width, settings.inner_height,
                                            GetDpiForSystem(), style, kMainWindowExStyle);
    HWND window = CreateWindowExW(kMainWindowExStyle, kWindowClass, title.c_str(), style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, first.cx, first.cy, nullptr,
                                  nullptr, instance, param);
    if (window == nullptr) {
        return nullptr;
    }
    // Only now is the monitor known, from where the system placed the window.
    const SIZE placed = outer_size_for_inner(settings.inner_width, settings.inner_height,
                                             GetDpiForWindow(window), style, kMainWindowExStyle);
    // SWP_NOMOVE keeps the system's placement; only the size changes.
    SetWindowPos(window, nullptr, 0, 0, placed.cx, placed.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return window;
}

void follow_dpi_change(HWND window, LPARAM lparam) {
    // lparam of WM_DPICHANGED points at the suggested outer rectangle, already computed for the
    // new DPI, so it is applied as is.
    const auto* suggested = reinterpret_cast<const RECT*>(lparam);
    SetWindowPos(window, nullptr, suggested->left, suggested->top,
                 suggested->right - suggested->left, suggested->bottom - suggested->top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

std::pair<int, int> logical_inner_size(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    // The inverse of scale: at 144 DPI a client area 1200 pixels wide is 1200 * 96 / 144 = 800
    // logical pixels.
    const int dpi = static_cast<int>(GetDpiForWindow(window));
    return {MulDiv(client.right, USER_DEFAULT_SCREEN_DPI, dpi),
            MulDiv(client.bottom, USER_DEFAULT_SCREEN_DPI, dpi)};
}

}  // namespace corvessa::win32
