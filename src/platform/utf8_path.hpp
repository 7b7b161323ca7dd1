// Paths travel as UTF-8 text; the file system takes them in its own form
// (UTF-16 on Windows).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/utf8.hpp"

namespace corvessa {

// Never throws. On Windows, bytes that are not UTF-8 name no file (the runner
// refuses them as arguments), so they are decoded lossily there instead of
// failing the conversion; elsewhere a path is bytes and stays as it is.
inline std::filesystem::path path_from_utf8(std::string_view text) {
    if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
        if (!is_valid_utf8(text)) {
            const std::string valid = decode_utf8_lossy(text);
            return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
        }
    }
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace corvessa
