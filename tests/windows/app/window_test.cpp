// The main window's creation code measured on the display Wine gives it: the
// inner area is 600 x 834 logical pixels scaled by the DPI (Wine's LogPixels
// setting; the test script runs this at 96 and at 144).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "app_test_support.hpp"
#include "main/app.hpp"
#include "main/window/main_window_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::test {
namespace {

// Reads `CORVESSA_EXPECT_DPI`. When the variable is unset, the expected DPI is the default of 96.
// A set value is parsed by `std::stoul`, which throws on text with no leading digits.
UINT expected_dpi() {
    auto value = win32::environment_variable(L"CORVESSA_EXPECT_DPI");
    return value ? static_cast<UINT>(std::stoul(*value)) : USER_DEFAULT_SCREEN_DPI;
}

// `SetUpTestSuite` runs once, before any window in the suite is created. `TearDown` destroys
// whatever window a test stored, even when an `ASSERT` ended that test early.
class MainWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { win32::use_per_monitor_dpi(); }
    void TearDown() override {
        if (window_ != nullptr) DestroyWindow(window_);
    }
    // Stays null when creation fails, so `TearDown` then calls no `DestroyWindow`.
    HWND window_ = nullptr;
};

TEST_F(MainWindow, InnerAreaIsTheLogicalSizeScaledForTheMonitor) {
    window_ = win32::create_main_window(kMainWindow, GetModuleHandleW(nullptr), &DefWindowProcW, nullptr);
    ASSERT_NE(window_, nullptr);
    const UINT dpi = expected_dpi();
    // Stops here on a mismatch, so the size checks below are never compared against the wrong
    // scale.
    ASSERT_EQ(GetDpiForWindow(window_), dpi) << "the display does not have the DPI the test asked for";
    ShowWindow(window_, SW_SHOWNORMAL);
    RECT client{};
    GetClientRect(window_, &client);
    // `MulDiv` rounds the scaled size. At 144 DPI, 600 * 144 / 96 = 900 and 834 * 144 / 96 = 1251;
    // at 96 DPI both sizes stay unchanged.
    EXPECT_EQ(client.right, MulDiv(600, static_cast<int>(dpi), 96));
    EXPECT_EQ(client.bottom, MulDiv(834, static_cast<int>(dpi), 96));
    // Fixed numbers catch a scaling formula that is wrong in the same way as the `MulDiv`
    // expression above.
    if (dpi == 144) {
        EXPECT_EQ(client.right, 900);
        EXPECT_EQ(client.bottom, 1251);
    }
    // Whatever the DPI, converting back must give the unscaled 600 x 834.
    EXPECT_EQ(win32::logical_inner_size(window_), (std::pair{600, 834}));
}

TEST_F(MainWindow, IsTitledResizableMaximizableAndHasNoMenu) {
    window_ = win32::create_main_window(kMainWindow, GetModuleHandleW(nullptr), &DefWindowProcW, nullptr);
    ASSERT_NE(window_, nullptr);
    wchar_t title[256] = {};
    GetWindowTextW(window_, title, static_cast<int>(std::size(title)));
    EXPECT_EQ(win32::narrow(title), "Corvessa 万能文档转换");
    const LONG style = GetWindowLongW(window_, GWL_STYLE);
    // Each bit is checked on its own, so the failure names the missing style.
    for (LONG bit : {WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX}) {
        EXPECT_EQ(style & bit, bit);
    }
    EXPECT_EQ(GetMenu(window_), nullptr);
    // No minimum: the window shrinks below its start size.
    ShowWindow(window_, SW_SHOWNORMAL);
    // 300 x 400 is smaller than even the 96 DPI start size. The exact outer size afterwards shows
    // no minimum size was enforced.
    ASSERT_TRUE(SetWindowPos(window_, nullptr, 0, 0, 300, 400, SWP_NOMOVE | SWP_NOZORDER));
    RECT outer{};
    GetWindowRect(window_, &outer);
    EXPECT_EQ(outer.right - outer.left, 300);
    EXPECT_EQ(outer.bottom - outer.top, 400);
}

TEST_F(MainWindow, FollowsTheSizeTheSystemSuggestsOnADpiChange) {
    window_ = win32::create_main_window(kMainWindow, GetModuleHandleW(nullptr), &DefWindowProcW, nullptr);
    ASSERT_NE(window_, nullptr);
    // At 192 DPI the inner area is 1200 x 1668, plus the frame for that DPI.
    const SIZE at_192 = win32::outer_size_for_inner(600, 834, 192, win32::kMainWindowStyle,
                                                    win32::kMainWindowExStyle);
    // Built the way `WM_DPICHANGED` delivers its suggestion: a pointer to a `RECT` in `lParam`.
    // The window must take both its position and its size.
    RECT suggested{10, 20, 10 + at_192.cx, 20 + at_192.cy};
    win32::follow_dpi_change(window_, reinterpret_cast<LPARAM>(&suggested));
    RECT outer{};
    GetWindowRect(window_, &outer);
    EXPECT_EQ(outer.left, 10);
    EXPECT_EQ(outer.top, 20);
    EXPECT_EQ(outer.right - outer.left, at_192.cx);
    EXPECT_EQ(outer.bottom - outer.top, at_192.cy);
}

TEST(MainWindowSize, OuterSizeAddsTheFrameToTheScaledInnerSize) {
    // The frame comes from adjusting an empty rect, with `FALSE` meaning no menu. At 120 DPI, 834
    // * 120 / 96 = 1042.5, which `MulDiv` rounds to 1043.
    for (UINT dpi : {96u, 120u, 144u, 192u}) {
        const SIZE outer = win32::outer_size_for_inner(600, 834, dpi, win32::kMainWindowStyle,
                                                       win32::kMainWindowExStyle);
        RECT frame{0, 0, 0, 0};
        AdjustWindowRectExForDpi(&frame, win32::kMainWindowStyle, FALSE, win32::kMainWindowExStyle, dpi);
        EXPECT_EQ(outer.cx, MulDiv(600, static_cast<int>(dpi), 96) + (frame.right - frame.left)) << dpi;
        EXPECT_EQ(outer.cy, MulDiv(834, static_cast<int>(dpi), 96) + (frame.bottom - frame.top)) << dpi;
    }
}

}  // namespace
}  // namespace corvessa::test
