// The embedded page table against the page build it was made from.
#include "main/assets/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/content_types.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;

// Root of the built page on disk, named by CORVESSA_PAGE_BUILD_DIR; every regular file under it
// must have an entry in the embedded table.
const fs::path kPageBuild = CORVESSA_PAGE_BUILD_DIR;

// "/" + relative path (built up, which also keeps GCC 12's -Wrestrict quiet).
std::string web_path(const std::string& relative) {
    // Turns a build-relative path into a web path: "assets/app.js" becomes "/assets/app.js" and an
    // empty string becomes "/".
    std::string path(1, '/');
    path += relative;
    return path;
}

// Reads the whole file in binary mode, so line endings stay untranslated and the comparison with a
// decoded asset is byte for byte.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Checks both directions: each file on disk must be found under its web path and decode to its
// exact bytes, and afterwards the set of table paths must equal the set of disk paths, so the
// table holds no extra entry.
TEST(PageAssets, EveryFileOfThePageBuildIsEmbeddedAndDecodesToItsBytes) {
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(kPageBuild)) {
        // Directories and other non-regular entries have no table entry of their own, so only
        // files are counted.
        if (!entry.is_regular_file()) {
            continue;
        }
        // generic_string always uses '/' separators, so a file at build/assets/x.js becomes
        // "/assets/x.js" on every platform.
        const std::string path = web_path(fs::relative(entry.path(), kPageBuild).generic_string());
        on_disk.insert(path);
        const PageAsset* asset = find_page_asset(page_assets(), path);
        ASSERT_NE(asset, nullptr) << path;
        auto bytes = decode_page_asset(*asset);
        // Stops this test at the first failed decode and prints the decoder's own error text.
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(*bytes, read_file(entry.path())) << path;
        // The stored compressed stream may be at most 63 bytes larger than the original: for a
        // 100-byte file, 163 compressed bytes pass and 164 fail.
        EXPECT_LT(asset->brotli.size(), asset->size + 64) << path;
    }
    std::set<std::string> in_table;
    for (const auto& asset : page_assets()) {
        in_table.insert(std::string(asset.path));
    }
    // Together with the per-file lookups above, this equality means the table holds exactly the
    // built files.
    EXPECT_EQ(in_table, on_disk);
    EXPECT_TRUE(in_table.contains("/index.html"));
    EXPECT_TRUE(in_table.contains("/icon.webp"));
    EXPECT_TRUE(in_table.contains("/favicon.svg"));
}

// Only the listed extensions are checked and other kinds pass unexamined; the counters require
// exactly one script and one stylesheet in the build.
TEST(PageAssets, ContentTypesFollowTheFileKind) {
    int scripts = 0;
    int styles = 0;
    for (const auto& asset : page_assets()) {
        const std::string_view path = asset.path;
        if (path.ends_with(".html")) {
            EXPECT_EQ(asset.content_type, "text/html; charset=utf-8");
        } else if (path.ends_with(".js")) {
            EXPECT_EQ(asset.content_type, "text/javascript; charset=utf-8");
            ++scripts;
        } else if (path.ends_with(".css")) {
            EXPECT_EQ(asset.content_type, "text/css; charset=utf-8");
            ++styles;
        } else if (path.ends_with(".webp")) {
            EXPECT_EQ(asset.content_type, "image/webp");
        } else if (path.ends_with(".svg")) {
            EXPECT_EQ(asset.content_type, "image/svg+xml");
        }
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(styles, 1);
}

// One table serves the page, the engine page and a printed document's files.
TEST(ContentTypes, ByExtensionIgnoringCase) {
    // Matching uses only the final extension and ignores case: "archive.tar.gz" ends in ".gz" and
    // gets the generic binary type, as do "notes", which has no dot, and "html", which has no dot
    // before the extension.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"Report.HTM", "text/html; charset=utf-8"},
        {"assets/engine.mjs", "text/javascript; charset=utf-8"},
        {"style.CSS", "text/css; charset=utf-8"},
        {"pandoc.wasm", "application/wasm"},
        {"media/figure.JPG", "image/jpeg"},
        {"logo.svg", "image/svg+xml"},
        {"font.woff2", "font/woff2"},
        {"font.woff", "font/woff"},
        {"notes", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
        {"html", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(corvessa::content_type_for(name), type) << name;
    }
}

// Decodes index.html and looks up each relative src or href reference in the table, so a reference
// to a file missing from the build fails here.
TEST(PageAssets, ThePagesOwnReferencesResolve) {
    const PageAsset* index = find_page_asset(page_assets(), "/index.html");
    ASSERT_NE(index, nullptr);
    const std::string html = decode_page_asset(*index).value();
    // Group 1 captures the text after "./" up to the closing quote; a reference written without
    // the "./" prefix is not matched and not checked.
    const std::regex reference(R"re((?:src|href)="\./([^"]+)")re");
    int found = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
         it != std::sregex_iterator(); ++it) {
        // For example, href="./style.css" captures "style.css" and is looked up as "/style.css".
        const std::string path = web_path((*it)[1].str());
        EXPECT_NE(find_page_asset(page_assets(), path), nullptr) << path;
        ++found;
    }
    EXPECT_GE(found, 3);  // script, stylesheet, icon
    // The script names the brand picture itself.
    for (const auto& asset : page_assets()) {
        // The script refers to the icon by its own relative path, so that path must appear in the
        // decoded script text.
        if (asset.path.ends_with(".js")) {
            EXPECT_NE(decode_page_asset(asset).value().find("./icon.webp"), std::string::npos);
        }
    }
    EXPECT_NE(find_page_asset(page_assets(), "/icon.webp"), nullptr);
    EXPECT_NE(find_page_asset(page_assets(), "/favicon.svg"), nullptr);
}

// Only "/" is mapped to index.html; the lookup adds no leading slash, does not resolve "..", and
// does not treat a trailing slash as a directory, so each of those forms misses.
TEST(PageAssets, RootMeansTheEntryAndUnknownPathsAreNotFound) {
    EXPECT_EQ(find_page_asset(page_assets(), "/"), find_page_asset(page_assets(), "/index.html"));
    EXPECT_EQ(find_page_asset(page_assets(), "/missing.js"), nullptr);
    EXPECT_EQ(find_page_asset(page_assets(), "index.html"), nullptr);
    EXPECT_EQ(find_page_asset(page_assets(), "/assets/"), nullptr);
    EXPECT_EQ(find_page_asset(page_assets(), "/../index.html"), nullptr);
}

// Four junk bytes that claim a size of 10 cannot decode, and the failure comes back as an empty
// result.
TEST(PageAssets, CorruptStreamsFailToDecode) {
    const unsigned char junk[] = {1, 2, 3, 4};
    const PageAsset bad{.path = "/x", .content_type = "text/plain", .brotli = junk, .size = 10};
    EXPECT_FALSE(decode_page_asset(bad).has_value());
}

// 16 by 16 pixels at 4 bytes each (red, green, blue, alpha) makes 1024 bytes.
TEST(WindowIcon, IsSixteenBySixteenRgba) {
    EXPECT_EQ(window_icon_rgba().size(), 16u * 16u * 4u);
}

// Each embedded PNG must equal icon-<size>.png from the icons directory byte for byte; the
// non-empty assertion names a missing or unreadable file before the byte comparison is made.
TEST(WindowIcon, LargerSizesAreTheArtworksPngFiles) {
    const std::pair<int, std::span<const unsigned char>> icons[] = {
        {32, window_icon_png_32()}, {48, window_icon_png_48()}, {256, window_icon_png_256()}};
    for (const auto& [size, bytes] : icons) {
        const fs::path file = fs::path(CORVESSA_ICONS_DIR) / ("icon-" + std::to_string(size) + ".png");
        std::ifstream in(file, std::ios::binary);
        const std::string expected{std::istreambuf_iterator<char>(in), {}};
        ASSERT_FALSE(expected.empty()) << file;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected) << size;
    }
}

}  // namespace
}  // namespace corvessa
