/*
 * Picks a content type for a file name by matching its extension against a fixed table, ignoring
 * case, and falls back to a generic binary type.
 */
#include "platform/content_types.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace corvessa {

std::string_view content_type_for(std::string_view file_name) {
    // Our text files are UTF-8, and the engine's scripts carry non-ASCII
    // messages: the text types say so.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".wasm", "application/wasm"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".svg", "image/svg+xml"},
        {".bmp", "image/bmp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
    }};
    // Lowercases only the file name's characters before comparing them with the table's suffix, so
    // the suffixes must stay lowercase: LOGO.PNG matches .png.
    const auto ends_with = [file_name](std::string_view suffix) {
        return file_name.size() >= suffix.size() &&
               std::ranges::equal(file_name.substr(file_name.size() - suffix.size()), suffix,
                                  [](char a, char b) {
                                      const auto lower = [](char c) {
                                          return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                                      };
                                      return lower(a) == b;
                                  });
    };
    // The first matching entry wins, and each suffix includes its dot, so app.mjs matches .mjs and
    // not .js.
    for (auto [suffix, type] : kTypes) {
        if (ends_with(suffix)) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace corvessa
