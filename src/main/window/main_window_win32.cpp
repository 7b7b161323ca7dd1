#include "main/window/main_window_win32.hpp"

#include "platform/text_win32.hpp"

namespace corvessa::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"CorvessaMainWindow";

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
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    // Both sizes from the one icon group, each picked for its size.
    window_class.hIcon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                   GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    window_class.hIconSm = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return nullptr;
    }
    const std::wstring title = widen(settings.title).value_or(L"");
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
    const SIZE placed = outer_size_for_inner(settings.inner_width, settings.inner_height,
                                             GetDpiForWindow(window), style, kMainWindowExStyle);
    SetWindowPos(window, nullptr, 0, 0, placed.cx, placed.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return window;
}

void follow_dpi_change(HWND window, LPARAM lparam) {
    const auto* suggested = reinterpret_cast<const RECT*>(lparam);
    SetWindowPos(window, nullptr, suggested->left, suggested->top,
                 suggested->right - suggested->left, suggested->bottom - suggested->top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

std::pair<int, int> logical_inner_size(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    const int dpi = static_cast<int>(GetDpiForWindow(window));
    return {MulDiv(client.right, USER_DEFAULT_SCREEN_DPI, dpi),
            MulDiv(client.bottom, USER_DEFAULT_SCREEN_DPI, dpi)};
}

std::optional<LRESULT> WindowCloser::handle(HWND window, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
        case WM_CLOSE:
            break;
        case WM_QUERYENDSESSION:
            // Never holds up the end of the session; a conversion is stopped
            // only once the session really ends, as another program may still
            // cancel it.
            return TRUE;
        case WM_ENDSESSION:
            if (wparam != FALSE) end_session(window);
            return 0;
        default:
            return std::nullopt;
    }
    if (asking_ || close_requested_) {
        return 0;  // the question is open, or the close is already on its way
    }
    if (conversions_.running()) {
        asking_ = true;
        const bool stop = hooks_.ask_stop(window);
        asking_ = false;
        if (!stop || !IsWindow(window)) {
            return 0;
        }
        conversions_.stop();
    }
    close_requested_ = true;
    if (!hooks_.work_pending()) {
        close_when_caught_up(window);
    }
    // Otherwise work_done() closes once the answer has reached the page.
    return 0;
}

void WindowCloser::work_done(HWND window) {
    if (close_requested_ && IsWindow(window)) {
        close_when_caught_up(window);
    }
}

void WindowCloser::close_when_caught_up(HWND window) {
    hooks_.after_page_caught_up([window] {
        if (IsWindow(window)) DestroyWindow(window);
    });
}

void WindowCloser::end_session(HWND window) {
    conversions_.stop();
    // The stopped conversion ends its converter and removes its scratch
    // folder on its worker; its answer arrives through this thread's messages.
    const auto deadline = std::chrono::steady_clock::now() + kSessionEndWait;
    while (hooks_.work_pending()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
        MSG msg;
        bool quit = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));  // for the outer loop
                quit = true;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (quit) break;
    }
    close_requested_ = true;
    if (IsWindow(window)) DestroyWindow(window);
}

}  // namespace corvessa::win32
