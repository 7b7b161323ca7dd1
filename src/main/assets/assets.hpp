// The page's built files, embedded brotli-compressed at build time and
// decompressed only when the web view asks for one.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvessa {

struct PageAsset {
    std::string_view path;          // absolute: "/index.html", "/assets/index-<hash>.js"
    std::string_view content_type;  // "text/html; charset=utf-8", ...
    std::span<const unsigned char> brotli;
    std::size_t size;  // decompressed
};

// The table generated from the page build (page_assets.cpp).
std::span<const PageAsset> page_assets();

// The 16 x 16 window icon as raw RGBA (1,024 bytes); empty when the build has none.
std::span<const unsigned char> window_icon_rgba();

// The larger window icons (32, 48 and 256 pixels square) as PNG files, for
// task switchers and docks; an entry is empty when the build has none.
std::span<const unsigned char> window_icon_png_32();
std::span<const unsigned char> window_icon_png_48();
std::span<const unsigned char> window_icon_png_256();

// The entry for a request path ("/" means the page entry); nullptr when none.
const PageAsset* find_page_asset(std::span<const PageAsset> table, std::string_view path);

std::expected<std::string, std::string> decode_page_asset(const PageAsset& asset);

}  // namespace corvessa
