// The file-system facility: a few read operations and mkdir, confined to the
// application's own folders.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"

namespace corvessa {

// The app's configuration, data, cache and log (state) folders, by identifier
// under $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME and $XDG_STATE_HOME
// (or their defaults under $HOME); on Windows under the roaming and the local
// application data folders. Folders that cannot be named are left out.
// (fs_scope_posix.cpp, fs_scope_win32.cpp)
std::vector<std::filesystem::path> app_folders(std::string_view identifier);

// The canonical form of path when it lies inside one of roots (or is one),
// taking ".." lexically, then following every symbolic link of the existing
// part; an error otherwise. On Windows by its path rules (drive letters, UNC
// and verbatim forms, names compared ignoring case, junctions followed), and
// never inside the web view's own data folder.
std::expected<std::filesystem::path, std::string> confine_path(
    std::string_view path, const std::vector<std::filesystem::path>& roots);

class FsFacility final : public Facility {
public:
    explicit FsFacility(std::vector<std::filesystem::path> roots);
    std::string_view prefix() const override { return "fs"; }
    void call(std::string_view op, const Json& args, AnswerFn done) override;

    // Largest file read whole, so that a reply stays a sane size.
    static constexpr std::uintmax_t kMaxReadBytes = 16 * 1024 * 1024;

private:
    Answer run(std::string_view op, const Json& args) const;
    std::vector<std::filesystem::path> roots_;
};

}  // namespace corvessa
