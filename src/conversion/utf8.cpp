/*
 * Decodes bytes as UTF-8, copying ASCII runs and whole valid sequences through and putting one
 * U+FFFD in place of each invalid lead byte or broken sequence.
 */
#include "conversion/utf8.hpp"

namespace corvessa {

std::string decode_utf8_lossy(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

    std::string text;
    text.reserve(bytes.size());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // A whole run of ASCII bytes is appended at once.
        if (lead < 0x80) {
            std::size_t end = i + 1;
            while (end < size && static_cast<unsigned char>(bytes[end]) < 0x80) {
                ++end;
            }
            text.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }

        // The first continuation byte's range excludes overlongs, surrogates and
        // code points above U+10FFFF, so a bad sequence stops at its first bad byte.
        std::size_t needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            lower = lead == 0xE0 ? 0xA0 : 0x80;
            upper = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            lower = lead == 0xF0 ? 0x90 : 0x80;
            upper = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // Continuation bytes 80–BF, the overlong leads C0 and C1, and F5–FF never start a
            // sequence, so each becomes one U+FFFD.
            text.append(kReplacement);
            ++i;
            continue;
        }

        std::size_t next = i + 1;
        std::size_t seen = 0;
        while (seen < needed && next < size) {
            const auto byte = static_cast<unsigned char>(bytes[next]);
            if (byte < lower || byte > upper) {
                break;
            }
            // Only the first continuation byte has a narrowed range; the rest take any of 80–BF.
            lower = 0x80;
            upper = 0xBF;
            ++seen;
            ++next;
        }
        if (seen == needed) {
            text.append(bytes.substr(i, needed + 1));
        } else {
            // The offending byte is not consumed: it may start the next sequence.
            text.append(kReplacement);
        }
        // Example: E0 80 stops at 80, below A0, so E0 becomes U+FFFD and 80 is then read as a lead
        // and gives a second one; a sequence cut off at the end of input gives a single U+FFFD.
        i = next;
    }
    return text;
}

}  // namespace corvessa
