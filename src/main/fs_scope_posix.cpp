// The file-system facility's scope on POSIX: the XDG folders under the
// identifier, and confinement by canonical paths.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "fs_facility.hpp"

namespace corvessa {

namespace fs = std::filesystem;

namespace {

// $NAME when set to an absolute path, else $HOME/fallback (XDG Base Directory rules).
std::optional<fs::path> xdg_home(const char* name, const char* fallback) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') {
        return fs::path(value);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return fs::path(home) / fallback;
    }
    return std::nullopt;
}

// Component-wise prefix test, so that /a/bc is not inside /a/b.
bool is_within(const fs::path& path, const fs::path& root) {
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    (void)path_end;
    return root_end == root.end();
}


}  // namespace

std::vector<fs::path> app_folders(std::string_view identifier) {
    std::vector<fs::path> folders;
    const std::pair<const char*, const char*> bases[] = {
        {"XDG_CONFIG_HOME", ".config"},
        {"XDG_DATA_HOME", ".local/share"},
        {"XDG_CACHE_HOME", ".cache"},
        {"XDG_STATE_HOME", ".local/state"},  // logs
    };
    for (auto [name, fallback] : bases) {
        if (auto base = xdg_home(name, fallback)) {
            folders.push_back(*base / identifier);
        }
    }
    return folders;
}

std::expected<fs::path, std::string> confine_path(std::string_view path,
                                                  const std::vector<fs::path>& roots) {
    fs::path requested(path);
    if (path.empty() || !requested.is_absolute()) {
        return std::unexpected("path must be absolute: " + std::string(path));
    }
    std::error_code ec;
    // ".." goes first: after a missing folder it would otherwise step back
    // into the existing part without its links being resolved. What is left
    // past the existing part then cannot hold links, as it does not exist.
    fs::path resolved = fs::weakly_canonical(requested.lexically_normal(), ec);
    if (ec) {
        return std::unexpected(ec.message() + ": " + std::string(path));
    }
    for (const auto& root : roots) {
        fs::path canonical_root = fs::weakly_canonical(root, ec);
        if (ec) {
            continue;
        }
        if (is_within(resolved, canonical_root)) {
            return resolved;
        }
    }
    return std::unexpected("path is outside the application's folders: " + std::string(path));
}

}  // namespace corvessa
