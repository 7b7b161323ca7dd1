// Opening a finished conversion's output for the user: the file with its
// default application, or its folder in the file manager with the file
// selected. Each platform has its own (output_opener_gtk.cpp, output_opener_win32.cpp).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvessa {

// The line the page shows under the open actions when one fails: a label,
// then the system's reason or one of the texts below.
inline constexpr std::string_view kCannotOpenFile = "无法打开文件：";
inline constexpr std::string_view kCannotOpenFolder = "无法打开文件夹：";
inline constexpr std::string_view kNoApplication = "没有可打开此类文件的程序";
inline constexpr std::string_view kNoFileManager = "没有可显示文件夹的程序";

class OutputOpener {
public:
    // Told once whether the file or folder was handed to a program; on the main thread.
    using Done = std::move_only_function<void(std::expected<void, std::string>)>;

    virtual ~OutputOpener() = default;
    // Main thread; path is the UTF-8 path of a file the program wrote.
    virtual void open_file(const std::string& path, Done done) = 0;
    virtual void show_in_folder(const std::string& path, Done done) = 0;
};

std::unique_ptr<OutputOpener> make_output_opener();

}  // namespace corvessa
