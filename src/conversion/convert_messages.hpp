// The labels of convert_file's answers, shared by its steps.
#pragma once

#include <string_view>

namespace corvessa {

inline constexpr std::string_view kUnsupported = "不支持的格式: ";
inline constexpr std::string_view kCannotStart = "Pandoc 未安装或无法运行: ";
inline constexpr std::string_view kSucceeded = "转换成功: ";
inline constexpr std::string_view kFailed = "转换失败: ";
// A PDF by the built-in engine when the caller lends no printer for its page.
inline constexpr std::string_view kEngineNeedsPrinter = "内置转换引擎无法在此生成 PDF，请安装 Pandoc";

}  // namespace corvessa
