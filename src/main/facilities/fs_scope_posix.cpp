// The file-system facility's scope on POSIX: the XDG folders under the
// identifier, and confinement by canonical paths.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ranges>
#include <vector>
#include <system_error>

#include "main/facilities/fs_facility.hpp"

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

std::expected<fs::path, std::string> resolve_links(const fs::path& path) {
    // The kernel's own limit on links in one lookup (ELOOP).
    constexpr int kMaxLinks = 40;
    int links = 0;
    const fs::path normal = path.lexically_normal();
    fs::path resolved = normal.root_path();
    // Parts still to walk, the next one last.
    const fs::path relative = normal.relative_path();
    std::vector<fs::path> parts(relative.begin(), relative.end());
    std::ranges::reverse(parts);
    while (!parts.empty()) {
        const fs::path part = std::move(parts.back());
        parts.pop_back();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // resolved holds no link, so its parent is the real one.
            resolved = resolved.parent_path();
            continue;
        }
        fs::path next = resolved / part;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(next, ec);
        if (status.type() == fs::file_type::not_found) {
            // Nothing below a missing entry exists, so no link can follow;
            // a ".." (from a link's target) would step back over it.
            for (auto& later : parts | std::views::reverse) {
                if (later == "..") {
                    return std::unexpected("no such file or directory: " + next.string());
                }
                if (!later.empty() && later != ".") {
                    next /= later;
                }
            }
            return next;
        }
        if (ec) {
            return std::unexpected(ec.message() + ": " + next.string());
        }
        if (status.type() != fs::file_type::symlink) {
            resolved = std::move(next);
            continue;
        }
        // A link counts by where it points, whether or not that exists.
        if (++links > kMaxLinks) {
            return std::unexpected("too many levels of symbolic links: " + path.string());
        }
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) {
            return std::unexpected(ec.message() + ": " + next.string());
        }
        if (target.is_absolute()) {
            resolved = target.root_path();
        }
        const fs::path target_relative = target.relative_path();
        const std::vector<fs::path> target_parts(target_relative.begin(), target_relative.end());
        parts.insert(parts.end(), target_parts.rbegin(), target_parts.rend());
    }
    return resolved;
}

std::expected<fs::path, std::string> confine_path(std::string_view path,
                                                  const std::vector<fs::path>& roots) {
    // The system would act on the text before a NUL, not on what was checked.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("path holds a NUL character"));
    }
    fs::path requested(path);
    if (path.empty() || !requested.is_absolute()) {
        return std::unexpected("path must be absolute: " + std::string(path));
    }
    // ".." of the request goes first: after a missing folder it would
    // otherwise step back into the existing part without its links followed.
    auto resolved = resolve_links(requested);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    for (const auto& root : roots) {
        auto resolved_root = resolve_links(root);
        if (resolved_root && is_within(*resolved, *resolved_root)) {
            return *resolved;
        }
    }
    return std::unexpected("path is outside the application's folders: " + std::string(path));
}

}  // namespace corvessa
