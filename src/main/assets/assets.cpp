/*
 * Maps a request path to its entry in the embedded file table and inflates that entry's brotli
 * bytes into a string. Decoding fails when brotli fails or when the decoded length differs from
 * the recorded size.
 */
#include "main/assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>

namespace corvessa {

const PageAsset* find_page_asset(std::span<const PageAsset> table, std::string_view path) {
    if (path == "/" || path.empty()) {
        // Both the root path and an empty path resolve to the page entry.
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
    // decoded_size goes in as the buffer's capacity and comes back as the number of bytes written.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) {
        return std::unexpected("cannot decode embedded file " + std::string(asset.path));
    }
    return out;
}

}  // namespace corvessa
