// Windows path rules for the file-system facility's confinement, as plain
// text rules (UTF-8, no Win32), so they are tested on every platform.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa::winpath {

// An absolute Windows path taken apart: its root ("C:" or "\\server\share")
// and its names below the root.
struct ParsedPath {
    std::string root;
    std::vector<std::string> names;

    // "C:\a\b", "\\server\share\a"; a bare drive is "C:\".
    std::string text() const;
};

// Parses an absolute path the way Win32 would open it, or says why it is
// refused. Accepted: drive paths ("C:\a", "C:/a"), UNC paths ("\\srv\share\a"),
// and their verbatim forms ("\\?\C:\a", "\\?\UNC\srv\share\a"), which name the
// same files. "." and ".." are taken lexically (never above the root; not in
// verbatim paths, where they would be names). Refused, because they name
// something else than they seem to: relative and drive-relative paths ("a",
// "C:a", "\a"), device and other namespaces ("\\.\", "\??\", "\\?\Volume..."),
// names with a stream (":"), wildcards, control characters or trailing dots and
// blanks (which Win32 strips), and reserved device names ("NUL", "con.txt").
std::expected<ParsedPath, std::string> parse_absolute(std::string_view path);

// Compares two names as the file system does: case-insensitively.
using SameName = std::function<bool(std::string_view, std::string_view)>;

// ASCII letters case-insensitive, everything else byte for byte.
bool same_name_ascii(std::string_view a, std::string_view b);

// True when path is root or lies below it, name by name.
bool is_within(const ParsedPath& path, const ParsedPath& root,
               const SameName& same_name = same_name_ascii);

}  // namespace corvessa::winpath
