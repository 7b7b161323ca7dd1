#include "main/engine_host/engine_page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/content_types.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;

// The page build names its files with letters, digits, '.', '_' and '-' only,
// so anything else (backslashes, colons, percent signs, controls) is refused
// outright rather than interpreted; a part may not start with a dot.
bool plain_relative_path(std::string_view path) {
    if (path.empty() || path.size() > 512) {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part.front() == '.') {
            return false;
        }
        for (const char c : part) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
            if (!allowed) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

// A regular file whose real place, links followed, is inside `folder`.
bool inside_folder(const fs::path& real_folder, const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return false;
    }
    const fs::path real_file = fs::canonical(file, error);
    if (error) {
        return false;
    }
    auto [folder_end, file_at] = std::ranges::mismatch(real_folder, real_file);
    // A trailing separator leaves an empty last part in the folder's path.
    return (folder_end == real_folder.end() ||
            (std::next(folder_end) == real_folder.end() && folder_end->empty())) &&
           file_at != real_file.end();
}

std::optional<std::string> read_whole(const fs::path& file, std::size_t limit) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > limit) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
        in.peek() != std::char_traits<char>::eof()) {
        return std::nullopt;
    }
    return bytes;
}

struct DecoderFree {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Streamed so that the output never grows past `limit`, whatever the input
// claims. The buffer is sized generously up front but left unwritten until
// decoded into, so only what the stream holds becomes resident: no copy on
// growth, which would double the 58 MB module's peak.
std::optional<std::string> decode_brotli(std::string_view compressed, std::size_t limit) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) {
        return std::nullopt;
    }
    // Either window size decodes; the packer may use a large one.
    BrotliDecoderSetParameter(state.get(), BROTLI_DECODER_PARAM_LARGE_WINDOW, 1);
    auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t available_in = compressed.size();
    std::string out;
    std::size_t written = 0;
    // The module shrinks to under a sixth; more than this is possible but rare.
    std::size_t capacity = std::min(limit, std::max<std::size_t>(compressed.size() * 8, 1 << 16));
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    for (;;) {
        out.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
            std::size_t available_out = size - written;
            auto next_out = reinterpret_cast<std::uint8_t*>(data + written);
            result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                   &next_out, nullptr);
            written = size - available_out;
            return written;
        });
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (available_in != 0) {
                return std::nullopt;  // trailing bytes: not one brotli stream
            }
            return out;
        }
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || capacity >= limit) {
            return std::nullopt;  // corrupt, cut short, or too large
        }
        capacity = std::min(limit, capacity * 2);
    }
}

}  // namespace

std::optional<EnginePageFile> read_engine_page_file(const fs::path& folder,
                                                    std::string_view relative_path,
                                                    std::size_t limit) {
    if (!plain_relative_path(relative_path) || relative_path.ends_with(".br")) {
        return std::nullopt;
    }
    std::error_code error;
    const fs::path real_folder = fs::canonical(folder, error);
    if (error || !fs::is_directory(real_folder, error)) {
        return std::nullopt;
    }
    const fs::path file = real_folder / fs::path(relative_path);
    std::optional<std::string> bytes;
    if (inside_folder(real_folder, file)) {
        bytes = read_whole(file, limit);
    } else {
        fs::path compressed = file;
        compressed += ".br";
        if (!inside_folder(real_folder, compressed)) {
            return std::nullopt;
        }
        if (auto packed = read_whole(compressed, limit)) {
            bytes = decode_brotli(*packed, limit);
        }
    }
    if (!bytes) {
        return std::nullopt;
    }
    return EnginePageFile{std::move(*bytes), std::string(content_type_for(relative_path))};
}

fs::path engine_page_folder() {
    if (const char* folder = std::getenv("CORVESSA_ENGINE_PAGE"); folder != nullptr) {
        return fs::path(folder);
    }
    std::error_code error;
#ifdef CORVESSA_ENGINE_PAGE_DIR
    if (fs::path built(CORVESSA_ENGINE_PAGE_DIR); fs::is_regular_file(built / "engine.html", error)) {
        return built;
    }
#endif
    if (fs::path installed = installed_engine_page_folder();
        !installed.empty() && fs::is_regular_file(installed / "engine.html", error)) {
        return installed;
    }
    return {};
}

}  // namespace corvessa
