/*
 * Finds the converter on POSIX systems. It tries each absolute folder of PATH for an executable
 * regular file named pandoc, then ~/.local/bin, then /usr/local/bin and /usr/bin, and otherwise
 * answers the bare name. The runner's program resolution shares find_in_search_path, so both
 * searches agree on what PATH yields. The places after PATH are checked only for existence, not
 * for execute permission.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "conversion/pandoc/pandoc_locator.hpp"
#include "conversion/pandoc/search_path_posix.hpp"

namespace corvessa {

namespace posix {

namespace {

// stat follows links, and S_ISREG rejects a folder named pandoc even when its execute bit is set.
bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_in_search_path(std::string_view name) {
    // A NUL would make c_str() cut the name short, and an empty name would make each candidate the
    // folder itself.
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const char* search_path = std::getenv("PATH");
    if (search_path == nullptr) {
        return std::nullopt;
    }
    std::string_view rest(search_path);
    while (true) {
        // With PATH "/usr/bin::bin:/opt/x/", the loop tries "/usr/bin/pandoc", skips "" and "bin",
        // then tries "/opt/x/pandoc" without adding a second slash.
        const std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Relative entries, including empty ones, are skipped, so the current folder is never
        // searched.
        if (dir.starts_with('/')) {
            std::string candidate(dir);
            if (!candidate.ends_with('/')) {
                candidate.push_back('/');
            }
            candidate.append(name);
            if (is_executable_file(candidate)) {
                return candidate;
            }
        }
        // The last entry has no colon; substr(0, npos) has already taken all of what remains.
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace posix

std::string find_pandoc() {
    if (auto found = posix::find_in_search_path("pandoc")) {
        return *std::move(found);
    }

    // An unset or empty HOME would turn the first place into a path below /.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        std::string candidate(home);
        candidate.append("/.local/bin/pandoc");
        if (path_exists(candidate)) {
            return candidate;
        }
    }
    constexpr std::array<std::string_view, 2> kSystemPlaces = {"/usr/local/bin/pandoc",
                                                               "/usr/bin/pandoc"};
    for (auto place : kSystemPlaces) {
        std::string candidate(place);
        if (path_exists(candidate)) {
            return candidate;
        }
    }
    return std::string(kPandocBareName);
}

bool path_exists(const std::string& path) {
    // c_str() would silently cut the path at an embedded NUL.
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace corvessa
