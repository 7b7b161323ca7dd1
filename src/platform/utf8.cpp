/*
 * Lossy decoding and validation both rely on next_sequence, which measures one sequence at a given
 * offset. It reports either a whole valid sequence or the run of bytes that one replacement stands
 * for. decode_utf8_lossy copies ASCII runs and valid sequences byte for byte and writes one
 * replacement per invalid step. is_valid_utf8 stops at the first invalid step. utf16_to_utf8 pairs
 * surrogates, using its own local encoder.
 */
#include "platform/utf8.hpp"

namespace corvessa {

namespace {

// One step of decoding at `at`: either a whole valid sequence, or the
// maximal invalid subpart that one U+FFFD stands for.
struct Step {
    // Bytes that this step consumes; always at least 1.
    std::size_t length;
    bool valid;
};

// at must be below bytes.size(); only the lead byte is read without a bounds check.
Step next_sequence(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
        return {1, true};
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
        // After E0, only A0 to BF is allowed, which rules out overlongs; after ED, only 80 to 9F,
        // which rules out surrogates.
        lower = lead == 0xE0 ? 0xA0 : 0x80;
        upper = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        // After F0, only 90 to BF (no overlongs); after F4, only 80 to 8F (nothing above
        // U+10FFFF).
        lower = lead == 0xF0 ? 0x90 : 0x80;
        upper = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false};
    }

    std::size_t seen = 0;
    // The loop also stops at the end of the input. A cut-off E2 82 gives seen = 1, so both bytes
    // are one invalid step of length 2.
    for (std::size_t next = at + 1; seen < needed && next < bytes.size(); ++next) {
        const auto byte = static_cast<unsigned char>(bytes[next]);
        if (byte < lower || byte > upper) {
            break;
        }
        // Only the first continuation byte has the narrowed range; the rest take 80 to BF.
        lower = 0x80;
        upper = 0xBF;
        ++seen;
    }
    // On failure the offending byte is not consumed: it may start the next sequence.
    return {seen + 1, seen == needed};
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

    std::string text;
    text.reserve(bytes.size());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII are copied in one append, without calling next_sequence for each byte.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            std::size_t end = i + 1;
            while (end < size && static_cast<unsigned char>(bytes[end]) < 0x80) {
                ++end;
            }
            text.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        const Step step = next_sequence(bytes, i);
        if (step.valid) {
            text.append(bytes.substr(i, step.length));
        } else {
            // Appended once per invalid step. For example, E0 80 is two steps: E0 alone, since 80
            // is below A0, then 80 as a bad lead byte.
            text.append(kReplacement);
        }
        i += step.length;
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step step = next_sequence(bytes, i);
        if (!step.valid) {
            return false;
        }
        i += step.length;
    }
    return true;
}

std::string utf16_to_utf8(std::u16string_view units) {
    auto is_high = [](char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    auto is_low = [](char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
    std::string out;
    out.reserve(units.size() * 3 / 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (is_high(unit) && i + 1 < units.size() && is_low(units[i + 1])) {
            // Same pairing rule as the Windows narrow: a high unit combines only with the low unit
            // right after it; any other surrogate becomes U+FFFD.
            append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (is_high(unit) || is_low(unit)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace corvessa
