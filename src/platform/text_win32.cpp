/*
 * Converts text between the UTF-8 used by the interface and the UTF-16 that Windows calls take,
 * and does small text jobs on both forms. widen refuses any input that is not strict UTF-8. narrow
 * and replace_lone_surrogates never fail: each unpaired surrogate becomes U+FFFD. The
 * unnamed-namespace helpers (encoder, single-step decoder, white-space test) serve narrow and
 * trim_white_space. lower_case relies on LCMapStringEx and falls back to ASCII-only lowering.
 * trim_white_space and file_extension return views into their argument, so the caller must keep
 * that text alive.
 */
#include "platform/text_win32.hpp"

#include <windows.h>

#include <algorithm>

namespace corvessa::win32 {
namespace {

// Written by narrow and replace_lone_surrogates for a lone surrogate, and returned by decode_at
// when a sequence runs past the end of the text.
constexpr char32_t replacement_character = 0xFFFD;

bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Encodes one code point in one to four bytes; the callers pass at most U+10FFFF. Example: U+00E9
// gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one code point of valid UTF-8 at text[i]; the caller guarantees validity.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte alone; continuation bytes are not checked, which is why
    // the text must already be valid.
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text yields one U+FFFD and consumes one byte, so the
    // caller's loop still advances.
    if (i + length > text.size()) {
        length = 1;
        return replacement_character;
    }
    // The mask keeps the lead's payload bits: 0x7F>>2 = 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return cp;
}

// Tests against the fixed list of code points below; trim_white_space asks it about each decoded
// code point at either end.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Builds UTF-16 directly, without the system converter. Each step picks the sequence length and
// the smallest code point allowed for that length from the lead byte. C0, C1, F5 to FF and stray
// continuation bytes all fail at once.
std::optional<std::wstring> widen(std::string_view utf8) {
    std::wstring out;
    // One UTF-8 byte never yields more than one UTF-16 unit, so this reservation is always enough.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, cp = lead & 0x1F, min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, cp = lead & 0x0F, min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, cp = lead & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        // A sequence cut off at the end makes the whole conversion fail rather than being
        // shortened.
        if (i + length > utf8.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Refuses overlongs (E0 80 80 decodes to 0, below min 0x800), values above U+10FFFF, and
        // encoded surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        // Splits into a surrogate pair. Example: U+1F600 minus 0x10000 is 0xF600; 0xF600>>10 =
        // 0x3D gives 0xD83D, and 0xF600&0x3FF = 0x200 gives 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += length;
    }
    return out;
}

// Pairs a high surrogate only with the low one right after it. Example: 0xD83D 0xDE00 gives
// 0x10000 + (0x3D<<10) + 0x200 = U+1F600.
std::string narrow(std::wstring_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const wchar_t unit = utf16[i];
        if (is_high_surrogate(unit) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
            append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00));
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            append_utf8(out, replacement_character);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

// Walks the text exactly as narrow does, returning at the first surrogate that has no partner.
bool has_lone_surrogate(std::wstring_view utf16) {
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        if (is_high_surrogate(utf16[i]) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
            ++i;
        } else if (is_high_surrogate(utf16[i]) || is_low_surrogate(utf16[i])) {
            return true;
        }
    }
    return false;
}

// Replaces each lone surrogate in place; U+FFFD fits in one unit, so the length stays the same.
std::wstring replace_lone_surrogates(std::wstring_view utf16) {
    std::wstring out(utf16);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (is_high_surrogate(out[i]) && i + 1 < out.size() && is_low_surrogate(out[i + 1])) {
            ++i;
        } else if (is_high_surrogate(out[i]) || is_low_surrogate(out[i])) {
            out[i] = static_cast<wchar_t>(replacement_character);
        }
    }
    return out;
}

// The leading loop decodes forward one code point at a time. The trailing loop finds where the
// last code point starts, then decodes it.
std::string_view trim_white_space(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        std::size_t length = 0;
        if (!is_white_space(decode_at(utf8, begin, length))) break;
        begin += length;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte, never going below begin, so the two
        // ends cannot cross.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        if (!is_white_space(decode_at(utf8, start, length))) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

// LCMapStringEx applies the simple (one-to-one) lower-case mapping; full
// lower-casing differs from it only where one character becomes several
// (U+0130), which never yields the ASCII letters the converter search looks
// for, so both give the same verdict there.
// https://learn.microsoft.com/windows/win32/api/winnls/nf-winnls-lcmapstringex
std::wstring lower_case(std::wstring_view text) {
    // Empty input returns an empty string without asking the system.
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    // The first call passes no buffer and only asks how many units the result needs.
    const int needed = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), length,
                                     nullptr, 0, nullptr, nullptr, 0);
    if (needed > 0) {
        std::wstring out(static_cast<std::size_t>(needed), L'\0');
        const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), length,
                                          out.data(), needed, nullptr, nullptr, 0);
        if (written > 0) {
            out.resize(static_cast<std::size_t>(written));
            return out;
        }
    }
    // Reached when either system call fails. Only 'A' to 'Z' are lowered, by adding 32; every
    // other unit stays as it is.
    std::wstring out(text);
    std::ranges::transform(out, out.begin(),
                           [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c + 32) : c; });
    return out;
}

std::optional<std::wstring_view> file_extension(std::wstring_view name) {
    // ".." has to be tested by name: rfind finds its second dot at index 1, so the dot == 0 test
    // below would miss it.
    if (name == L"..") return std::nullopt;
    const auto dot = name.rfind(L'.');
    // Example: "a.tar.gz" gives "gz" and ".profile" gives none. "a." gives an empty view, because
    // dot + 1 equals the size.
    if (dot == std::wstring_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace corvessa::win32
