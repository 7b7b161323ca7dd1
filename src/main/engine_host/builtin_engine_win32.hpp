// The built-in converter on Windows: the engine page in a hidden WebView2
// view of its own (its own window and controller, on an origin of its own),
// made at the first job or ahead of it (prepare()) and closed after two
// minutes without one.
// Conversions call run() on their worker thread; the view lives on the
// thread that owns the environment, reached through posted functions.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "conversion/routes/builtin_engine.hpp"
#include "main/toolkit/main_thread_win32.hpp"

struct ICoreWebView2Environment;

namespace corvessa {

// The engine page's origin: a site apart from the main page's, so that the
// two never share a page process.
inline constexpr std::wstring_view kEngineOrigin = L"https://corvessa-engine.localhost";

class WindowBuiltinEngine : public BuiltinEngine {
public:
    // View thread: the environment the engine's view is made in; jobs fail
    // until it is given.
    virtual void attach(ICoreWebView2Environment* environment) = 0;
    // View thread, before the worker that calls run() is stopped: answers
    // every job still waiting, refuses later ones and closes the view.
    virtual void shut_down() = 0;
};

// What a command-line job answers when no WebView2 runtime is installed.
inline constexpr std::string_view kEngineNeedsRuntime =
    "未找到 Pandoc，且未安装 WebView2 运行时，无法启动内置转换引擎。请安装 Pandoc，或安装 WebView2 运行时";
inline constexpr std::string_view kEngineCannotStart = "内置转换引擎无法启动: ";

// Where the engine page is: CORVESSA_ENGINE_PAGE as the process has it now
// (in full Unicode, which the C runtime's copy is not), else
// engine_page_folder(). Empty when none is found.
std::filesystem::path win32_engine_page_folder();

// View thread. Null when page_folder holds no engine page (engine.html).
std::unique_ptr<WindowBuiltinEngine> make_win32_builtin_engine(const std::filesystem::path& page_folder,
                                                               win32::PostToMain post);

}  // namespace corvessa
