// RFC 4648 base64, as the page's files and the engine's messages carry bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

// With padding.
std::string encode_base64(std::string_view bytes);

// Padding optional; nothing for a character outside the alphabet.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace corvessa
