#include "main/assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace corvessa {

const PageAsset* find_page_asset(std::span<const PageAsset> table, std::string_view path) {
    if (path == "/" || path.empty()) {
        path = "/index.html";
    }
    auto it = std::ranges::find(table, path, &PageAsset::path);
    return it == table.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> decode_page_asset(const PageAsset& asset) {
    std::string out(asset.size, '\0');
    std::size_t decoded_size = out.size();
    auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded_size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) {
        return std::unexpected("cannot decode embedded file " + std::string(asset.path));
    }
    return out;
}

std::string_view content_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    for (auto [suffix, type] : kTypes) {
        if (file_name.ends_with(suffix)) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace corvessa
