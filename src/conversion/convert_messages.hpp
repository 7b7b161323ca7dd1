// The labels of convert_file's answers and how an answer is put together,
// shared by its steps.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvessa {

inline constexpr std::string_view kUnsupported = "不支持的格式: ";
inline constexpr std::string_view kCannotStart = "Pandoc 未安装或无法运行: ";
inline constexpr std::string_view kSucceeded = "转换成功: ";
inline constexpr std::string_view kFailed = "转换失败: ";
// An output that names the source: refused before anything runs.
inline constexpr std::string_view kSameFile = "输出文件不能与源文件相同";
// A PDF by the built-in engine when the caller lends no printer for its page.
inline constexpr std::string_view kEngineNeedsPrinter = "内置转换引擎无法在此生成 PDF，请安装 Pandoc";

// Start and end of the converter's error output in a failure message: enough
// to read, small enough for the page to draw.
inline constexpr std::size_t kShownErrorLimit = 64 * 1024;

// A label and its texts as one answer.
inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (auto part : parts) {
        size += part.size();
    }
    std::string text;
    text.reserve(size);
    for (auto part : parts) {
        text.append(part);
    }
    return text;
}

}  // namespace corvessa
