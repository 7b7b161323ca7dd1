// The file-system facility: a few read operations and mkdir, confined to the
// application's own folders.
//
// Answers: exists -> bool; mkdir -> null; read_dir -> [{name, isDirectory,
// isFile, isSymlink}]; read_text_file -> string; read_text_file_lines ->
// [string] (line ends "\n" or "\r\n" removed); read_file -> the bytes as one
// base64 string (RFC 4648, padded), a third larger than the file rather than
// a JSON number per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "main/bridge/bridge.hpp"

namespace corvessa {

// The app's configuration, data, cache and log (state) folders, by identifier
// under $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME and $XDG_STATE_HOME
// (or their defaults under $HOME); on Windows under the roaming and the local
// application data folders. Folders that cannot be named are left out.
// (fs_scope_posix.cpp, fs_scope_win32.cpp)
std::vector<std::filesystem::path> app_folders(std::string_view identifier);

// The path with every symbolic link of its existing part followed, taking ".."
// of the request lexically first; a link counts by its target whether or not
// the target exists. No "." or ".." and no link remain in the existing part.
std::expected<std::filesystem::path, std::string> resolve_links(const std::filesystem::path& path);

// The resolved form of path when it lies inside one of roots (or is one); an
// error otherwise, and for any path that is not absolute or holds a NUL. On
// Windows by its path rules (drive letters, UNC and verbatim forms, names
// compared ignoring case, junctions followed), and never inside the web
// view's own data folder.
std::expected<std::filesystem::path, std::string> confine_path(
    std::string_view path, const std::vector<std::filesystem::path>& roots);

class FsFacility final : public Facility {
public:
    // The operations run on executor, off the window's thread.
    FsFacility(std::vector<std::filesystem::path> roots, Executor& executor);
    std::string_view prefix() const override { return "fs"; }
    void call(std::string_view op, const RequestJson& args, AnswerFn done) override;

    // Largest file one read returns, so that a reply stays a sane size.
    static constexpr std::uintmax_t kMaxReadBytes = 4 * 1024 * 1024;
    // Most lines one read_text_file_lines returns: each line is a value of
    // its own in the reply, far larger than its text when lines are short.
    static constexpr std::size_t kMaxReadLines = 64 * 1024;
    // Most entries one read_dir returns.
    static constexpr std::size_t kMaxDirEntries = 64 * 1024;

private:
    std::vector<std::filesystem::path> roots_;
    Executor& executor_;
};

}  // namespace corvessa
