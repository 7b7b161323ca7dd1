// The question a window asks when it is closed during a conversion.
#pragma once

#include <string_view>

namespace corvessa {

inline constexpr std::string_view kCloseQuestion = "正在转换，关闭窗口将停止转换。";
inline constexpr std::string_view kStopAndClose = "停止并关闭";
inline constexpr std::string_view kKeepConverting = "继续转换";

}  // namespace corvessa
