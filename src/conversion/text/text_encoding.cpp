#include "conversion/text/text_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMostBytesRead = 256U * 1024 * 1024;

// UTF-16 after its byte-order mark, which is dropped; an odd last byte
// becomes U+FFFD.
std::string bom_utf16_to_utf8(std::string_view bytes, bool little_endian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t at = 2; at + 1 < bytes.size(); at += 2) {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        units.push_back(static_cast<char16_t>(little_endian ? first | (second << 8) : (first << 8) | second));
    }
    if (bytes.size() % 2 != 0) {
        units.push_back(u'\uFFFD');
    }
    return utf16_to_utf8(units);
}

}  // namespace

bool is_text_source(std::string_view from) {
    constexpr std::array<std::string_view, 11> kTextSources = {
        "md", "markdown", "txt", "html", "latex", "tex", "rst", "org", "csv", "mediawiki", "json",
    };
    return std::ranges::find(kTextSources, from) != kTextSources.end();
}

std::string legacy_text_to_utf8(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE")) {
        return bom_utf16_to_utf8(bytes, true);
    }
    if (bytes.starts_with("\xFE\xFF")) {
        return bom_utf16_to_utf8(bytes, false);
    }
    return code_page_to_utf8(bytes);
}

std::expected<std::string, std::string> readable_text_source(const std::string& source,
                                                             const std::string& folder) {
    // The system would read a path up to its first NUL: another file than the
    // one named, which the runner refuses to pass on.
    if (source.find('\0') != std::string::npos) {
        return source;
    }
    // Only a regular file of a sane size is read: a device or a pipe could
    // block or never end, and a text this large is no document anyone wrote.
    const fs::path source_path = path_from_utf8(source);
    std::error_code error;
    const auto size = fs::file_size(source_path, error);
    if (error || !fs::is_regular_file(source_path, error) || size > kMostBytesRead) {
        return source;
    }
    std::ifstream in(source_path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (in.bad() || is_valid_utf8(bytes)) {
        return source;
    }

    const fs::path copy = path_from_utf8(folder) / source_path.filename();
    const std::string text = legacy_text_to_utf8(bytes);
    std::error_code ignored;
    fs::create_directories(copy.parent_path(), ignored);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        return std::unexpected("无法写入源文件的 UTF-8 副本: " + utf8_from_path(copy));
    }
    return utf8_from_path(copy);
}

}  // namespace corvessa
