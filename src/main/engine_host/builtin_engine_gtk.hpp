// The built-in converter on Linux: the engine page in a hidden web view of
// its own (its own web context and web process), started at the first job
// or ahead of it (prepare()) and ended after two minutes without one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "conversion/routes/builtin_engine.hpp"
#include "main/toolkit/toolkit_thread_gtk.hpp"

namespace corvessa::gtk {

// The engine serving the page built into `page_folder` (engine.html and its
// assets). Made and destroyed on the main thread; run() is called from a
// worker thread and blocks while the main loop does the work. Null when the
// folder holds no engine page.
std::unique_ptr<BuiltinEngine> make_builtin_engine(const std::string& page_folder);

// The engine for the command line: run on `toolkit`'s thread, which the
// first job starts; without a display every job fails with
// kEngineNeedsDisplay. Made and destroyed on any thread but the toolkit's.
// Null when the folder holds no engine page.
std::unique_ptr<BuiltinEngine> make_command_line_builtin_engine(std::shared_ptr<ToolkitThread> toolkit,
                                                                const std::string& page_folder);

// What a job answers on the command line when there is no display.
inline constexpr std::string_view kEngineNeedsDisplay =
    "未找到 Pandoc，且没有可用的显示器，无法启动内置转换引擎。请安装 Pandoc，或在有显示器的图形桌面中运行";

// Where the engine page is (corvessa::engine_page_folder()); empty when none.
std::string engine_page_folder();

}  // namespace corvessa::gtk
