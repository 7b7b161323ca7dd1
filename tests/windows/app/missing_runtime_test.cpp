// The program started as a user would on a machine without the WebView2
// runtime (Wine has none): the "Error" dialog, its texts, OK, exit 101, and
// never a main window.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::test {
namespace {

using namespace std::chrono_literals;

std::wstring window_text(HWND window) {
    // WM_GETTEXT reaches controls of another process too.
    wchar_t text[2048] = {};
    // Called on windows of another process; the timeout with SMTO_ABORTIFHUNG keeps a hung target
    // from blocking the test. The buffer is zeroed, so a send that fails or times out gives an
    // empty string, and longer texts are cut at 2048 characters.
    SendMessageTimeoutW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, 2000, nullptr);
    return text;
}

std::vector<HWND> top_windows_of(DWORD process_id) {
    struct Search {
        DWORD process_id;
        std::vector<HWND> found;
    } search{process_id, {}};
    // EnumWindows visits the top-level windows of every process, hidden ones included; only those
    // of the given process are kept, and callers check visibility themselves.
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == s->process_id) s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

struct Child {
    HWND window;
    std::wstring class_name;
    std::wstring text;
};

std::vector<Child> children_of(HWND parent) {
    std::vector<Child> out;
    EnumChildWindows(
        parent,
        [](HWND window, LPARAM param) -> BOOL {
            wchar_t name[256] = {};
            GetClassNameW(window, name, static_cast<int>(std::size(name)));
            // Each child is recorded with its class name and its current text.
            reinterpret_cast<std::vector<Child>*>(param)->push_back({window, name, window_text(window)});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

TEST(MissingRuntime, ShowsTheErrorDialogOnlyAndExitsWith101) {
    const std::wstring program = program_path();
    ASSERT_FALSE(program.empty()) << "CORVESSA_EXE is not set";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::wstring command_line = L"\"" + program + L"\"";
    // Started with no arguments, no inherited handles and the current folder of the test, as a
    // plain launch would be.
    ASSERT_TRUE(CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &process));
    const win32::UniqueHandle process_handle(process.hProcess);
    const win32::UniqueHandle thread_handle(process.hThread);

    const std::wstring product = win32::widen("Corvessa 万能文档转换").value();
    HWND dialog = nullptr;
    std::vector<std::wstring> titles_seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (dialog == nullptr && std::chrono::steady_clock::now() < deadline) {
        for (HWND window : top_windows_of(process.dwProcessId)) {
            const std::wstring title = window_text(window);
            if (IsWindowVisible(window)) titles_seen.push_back(title);
            if (title == L"Error" && IsWindowVisible(window)) dialog = window;
        }
        // If the process has already ended, polling stops, and the assertion that follows reports
        // that no dialog appeared.
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(dialog, nullptr) << "no window titled \"Error\" appeared";
    std::this_thread::sleep_for(500ms);  // painted

    // Modal, with the error icon, one OK button and the three paragraphs with the link.
    std::wstring texts;
    std::vector<HWND> buttons;
    bool has_icon = false;
    for (const Child& child : children_of(dialog)) {
        texts += child.text + L"\n";
        if (child.class_name == L"Button" && IsWindowVisible(child.window)) buttons.push_back(child.window);
        if (child.class_name == L"Static" && (GetWindowLongW(child.window, GWL_STYLE) & SS_ICON) != 0) {
            has_icon = true;
        }
    }
    // The texts are narrowed to UTF-8 so they can be searched with plain string literals.
    const std::string shown = win32::narrow(texts);
    const std::string link = "https://developer.microsoft.com/microsoft-edge/webview2/";
    EXPECT_NE(shown.find("Could not find the WebView2 Runtime."), std::string::npos) << shown;
    EXPECT_NE(shown.find("Make sure it is installed or download it from <a href=\"" + link + "\">" +
                         link + "</a>"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("You may have it installed on another user account, but it is not "
                         "available for this one."),
              std::string::npos)
        << shown;
    // The two paragraphs must be separated by a blank line, not just follow each other.
    EXPECT_NE(shown.find("Could not find the WebView2 Runtime.\n\nMake sure it is installed"),
              std::string::npos)
        << "a blank line between the paragraphs: " << shown;
    EXPECT_TRUE(has_icon) << "the error icon";
    // Exactly one visible button is expected before it is indexed.
    ASSERT_EQ(buttons.size(), 1u) << shown;
    EXPECT_EQ(window_text(buttons[0]), L"OK");

    if (auto screenshot = win32::environment_variable(L"CORVESSA_SCREENSHOT")) {
        save_screenshot(dialog, *screenshot);
    }

    // No main window, before or while the dialog shows.
    for (const auto& title : titles_seen) {
        EXPECT_NE(title, product) << "the main window appeared";
    }

    // Clicking OK in the other process must end it within 30 s with exit code 101.
    PostMessageW(buttons[0], BM_CLICK, 0, 0);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0) << "still running after OK";
    DWORD exit_code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.hProcess, &exit_code));
    EXPECT_EQ(exit_code, 101u);
}

// The loader is part of the program: without it beside corvessa.exe start-up
// fails (101) before any window, and the system's own error box never shows.
TEST(MissingLoader, EndsStartUpWith101AndNoWindow) {
    // The executable is copied alone into a per-process temporary folder, so nothing else sits
    // beside it.
    const std::filesystem::path alone =
        std::filesystem::temp_directory_path() / (L"corvessa-alone-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::create_directories(alone);
    const std::filesystem::path program = alone / L"corvessa.exe";
    std::filesystem::copy_file(program_path(), program, std::filesystem::copy_options::overwrite_existing);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::wstring command_line = L"\"" + program.native() + L"\"";
    ASSERT_TRUE(CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &process));
    const win32::UniqueHandle process_handle(process.hProcess);
    const win32::UniqueHandle thread_handle(process.hThread);
    bool window_seen = false;
    // Polls every 50 ms until the process ends, noting whether any visible top-level window of it
    // appeared.
    while (WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
        for (HWND window : top_windows_of(process.dwProcessId)) {
            if (IsWindowVisible(window)) window_seen = true;
        }
    }
    DWORD exit_code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.hProcess, &exit_code));
    EXPECT_EQ(exit_code, 101u);
    EXPECT_FALSE(window_seen);
    // The error_code overload does not throw, so a folder still in use does not turn cleanup into
    // a test error.
    std::error_code ignored;
    std::filesystem::remove_all(alone, ignored);
}

}  // namespace
}  // namespace corvessa::test
