// Lossy UTF-8 decoding: the output is always valid UTF-8, and valid input
// comes back unchanged. Validity is judged here independently, from the
// table of well-formed byte sequences (Unicode 15, table 3-7).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/utf8.hpp"

namespace {

bool in(unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x00;
        };
        const unsigned char c = b(0);
        std::size_t length = 0;
        if (c <= 0x7F) {
            length = 1;
        } else if (in(c, 0xC2, 0xDF) && in(b(1), 0x80, 0xBF)) {
            length = 2;
        } else if ((c == 0xE0 && in(b(1), 0xA0, 0xBF)) ||
                   ((in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) && in(b(1), 0x80, 0xBF)) ||
                   (c == 0xED && in(b(1), 0x80, 0x9F))) {
            length = in(b(2), 0x80, 0xBF) ? 3 : 0;
        } else if ((c == 0xF0 && in(b(1), 0x90, 0xBF)) ||
                   (in(c, 0xF1, 0xF3) && in(b(1), 0x80, 0xBF)) ||
                   (c == 0xF4 && in(b(1), 0x80, 0x8F))) {
            length = in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
        }
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string decoded = corvessa::decode_utf8_lossy(bytes);
    if (!valid_utf8(decoded)) {
        std::abort();
    }
    if (valid_utf8(bytes) && decoded != bytes) {
        std::abort();
    }
    // Each invalid byte yields at most one U+FFFD (3 bytes).
    if (decoded.size() > 3 * bytes.size()) {
        std::abort();
    }
    return 0;
}
