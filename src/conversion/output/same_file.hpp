// Whether a conversion's output would land on its own source.
#pragma once

#include <string>

namespace corvessa {

// True when both texts name one file: the same path once links, "." and ".."
// are resolved, or, when both exist, the same file on disk (a hard link, a
// differently spelt name on a case-insensitive volume). Relative paths mean
// the current folder. Empty texts name nothing.
bool names_same_file(const std::string& first, const std::string& second);

namespace same_file {

// Both paths exist and are one file on disk; false on any error.
bool same_file_on_disk(const std::string& first, const std::string& second);

}  // namespace same_file

}  // namespace corvessa
