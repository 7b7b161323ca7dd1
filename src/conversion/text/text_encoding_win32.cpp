// The system's ANSI code page through the system's own conversion: what the
// user's older editors saved as "ANSI" is exactly what this machine calls it.
#include <windows.h>

#include <climits>
#include <string_view>

#include "conversion/text/text_encoding.hpp"
#include "platform/text_win32.hpp"

namespace corvessa {

std::string code_page_to_utf8(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        // Beyond what one call converts; the converter gets the bytes as they are.
        return std::string(bytes);
    }
    // Without MB_ERR_INVALID_CHARS an undecodable byte becomes the code page's
    // default character instead of failing the whole text.
    const int size = static_cast<int>(bytes.size());
    const int wide_size = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    if (wide_size <= 0) {
        return std::string(bytes);
    }
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, wide.data(), wide_size);
    return win32::narrow(wide);
}

}  // namespace corvessa
