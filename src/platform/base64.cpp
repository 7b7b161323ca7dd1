/*
 * Converts between bytes and base64 text in the alphabet ending in + and /. Encoding always pads
 * to a multiple of four characters. Decoding drops any trailing = signs and rebuilds bytes from
 * six-bit groups, rejecting any other character.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace corvessa {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its six-bit digit, or to -1 outside the alphabet, so decoding rejects a
// character with a single lookup.
constexpr std::array<int, 256> kValues = [] {
    std::array<int, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return values;
}();
}  // namespace

std::string encode_base64(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One leftover byte gives two characters and ==, and two leftover bytes give three characters
    // and a single =.
    if (const std::size_t left = bytes.size() - i; left > 0) {
        auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2) {
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
    // Any number of trailing = signs is stripped, so padding is optional.
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = kValues[static_cast<unsigned char>(c)];
        if (v < 0) {
            return std::nullopt;
        }
        // Each character adds six bits, and a byte is taken out once eight are buffered. Four
        // characters give 24 bits and three bytes; three characters give 18 bits, two bytes and
        // two leftover bits that are dropped.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

}  // namespace corvessa
