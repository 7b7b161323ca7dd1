// The built-in engine's page as files in a folder of its own (engine.html,
// its scripts and the WebAssembly module), served to the hidden engine view
// on both platforms. A file may be stored brotli-compressed as "<name>.br".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

struct EnginePageFile {
    std::string bytes;         // decoded
    std::string content_type;  // by the requested name: "application/wasm", ...
};

// No file of the page comes near this; it bounds what one request may cost.
inline constexpr std::size_t kEnginePageFileLimit = std::size_t{256} << 20;

// `relative_path` as the web view asks for it without the leading slash
// ("engine.html", "assets/pandoc-<hash>.wasm"). Only plain names below
// `folder` are read: no "..", ".", empty parts, backslashes, drive letters,
// or links leading out of the folder. When `relative_path` itself is absent
// its "<relative_path>.br" is decoded instead. None for anything refused,
// missing, unreadable, undecodable or larger than `limit`.
std::optional<EnginePageFile> read_engine_page_file(const std::filesystem::path& folder,
                                                    std::string_view relative_path,
                                                    std::size_t limit = kEnginePageFileLimit);

// Where the engine page is, first found of: CORVESSA_ENGINE_PAGE when set
// (tests; taken as it is), the folder a development build wrote, the folder
// installed with the program. Empty when no folder holds engine.html.
std::filesystem::path engine_page_folder();

// The installed place, relative to the running program: Linux
// "<program folder>/../share/corvessa/engine", Windows "<program folder>\engine".
// Empty when the program's own path is unknown.
std::filesystem::path installed_engine_page_folder();

}  // namespace corvessa
