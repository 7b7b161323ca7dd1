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
// (or their defaults under $HOME). Folders that cannot be named are left out.
std::vector<std::filesystem::path> app_folders(std::string_view identifier);

// The canonical form of path when it lies inside one of roots (or is one),
// taking ".." lexically, then following every symbolic link of the existing
// part; an error otherwise.
std::expected<std::filesystem::path, std::string> confine_path(
    std::string_view path, const std::vector<std::filesystem::path>& roots);

class FsFacility final : public Facility {
public:
    explicit FsFacility(std::vector<std::filesystem::path> roots);
    std::string_view prefix() const override { return "fs"; }
    void call(std::string_view op, const RequestJson& args, AnswerFn done) override;

    // Largest file read whole, so that a reply stays a sane size.
    static constexpr std::uintmax_t kMaxReadBytes = 16 * 1024 * 1024;

private:
    Answer run(std::string_view op, const RequestJson& args) const;
    std::vector<std::filesystem::path> roots_;
};

}  // namespace corvessa
