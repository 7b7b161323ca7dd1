// Search-path lookup shared by the POSIX locator and runner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvessa::posix {

// The first directory/name in PATH that is an executable regular file. Empty
// and relative PATH entries are skipped, so the current folder is never used.
std::optional<std::string> find_in_search_path(std::string_view name);

}  // namespace corvessa::posix
