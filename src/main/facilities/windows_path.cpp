/*
 * Parses absolute Windows paths given in UTF-8 into a root and a list of names, and tests one
 * parsed path for lying inside another. parse_absolute accepts drive paths, UNC paths and their
 * verbatim "\\?\" forms, refuses device namespaces and relative forms, upper-cases the drive
 * letter, rebuilds UNC roots with backslashes, folds "." and ".." lexically outside verbatim form,
 * and runs check_name on each kept name. ParsedPath::text joins the parts back with backslashes,
 * and is_within compares root and leading names with a comparison the caller passes in, so the
 * same parse serves ASCII or file-system rules.
 */
#include "main/facilities/windows_path.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ranges>

namespace corvessa::winpath {

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Cast through unsigned char because std::toupper on a negative char value is undefined.
char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Only the letter and colon are checked, so "C:" and the drive-relative "C:foo" both pass; callers
// look at the third character themselves.
bool is_drive(std::string_view text) {
    return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
           text[1] == ':';
}

// "CON", "nul.txt", "COM1 .log": names Win32 opens as devices.
bool is_reserved_device_name(std::string_view name) {
    // The base is the text before the first dot with trailing blanks dropped: "COM1 .log" gives
    // "COM1 ", then "COM1".
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    static constexpr std::array<std::string_view, 6> kPlain{"CON", "PRN", "AUX", "NUL",
                                                            "CONIN$", "CONOUT$"};
    if (std::ranges::any_of(kPlain, [&](std::string_view d) { return same_name_ascii(base, d); })) {
        return true;
    }
    // COM or LPT and one ASCII digit: "lpt9.txt" has base "lpt9" and matches, while "COM10" has
    // five characters and falls through to the next test.
    if (base.size() == 4 && (same_name_ascii(base.substr(0, 3), "COM") ||
                             same_name_ascii(base.substr(0, 3), "LPT"))) {
        return base[3] >= '0' && base[3] <= '9';
    }
    // COM¹, COM², COM³ and LPT¹... count too (UTF-8 superscript digits).
    if (base.size() == 5 && (same_name_ascii(base.substr(0, 3), "COM") ||
                             same_name_ascii(base.substr(0, 3), "LPT"))) {
        const std::string_view tail = base.substr(3);
        return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
    }
    return false;
}

// path is used only to word the refusal; name is a single component without separators.
std::expected<void, std::string> check_name(std::string_view name, std::string_view path) {
    auto refuse = [&](std::string_view why) {
        return std::unexpected("path " + std::string(why) + ": " + std::string(path));
    };
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Only bytes below 0x20 are refused here; bytes of multi-byte UTF-8 characters are all
        // 0x80 or above and pass.
        if (byte < 0x20) {
            return refuse("holds a control character");
        }
        // A drive's colon is taken off as the root before names are checked, so any colon left
        // would select a stream ("file:stream") or a device.
        if (c == ':') {
            return refuse("names a stream or device");
        }
        if (c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
            return refuse("holds a character Windows does not allow in names");
        }
    }
    // Win32 drops trailing dots and blanks when it opens a name, so "a." would reach "a"; refusing
    // keeps the checked name the one opened.
    if (name.back() == '.' || name.back() == ' ') {
        return refuse("has a name ending in a dot or blank");
    }
    if (is_reserved_device_name(name)) {
        return refuse("names a device");
    }
    return {};
}

}  // namespace

// A root with no names gets its separator, so a bare drive becomes "C:\" rather than the
// drive-relative "C:"; with names, "\\srv\share" plus {a, b} becomes "\\srv\share\a\b".
std::string ParsedPath::text() const {
    std::string out = root;
    if (names.empty()) {
        out += '\\';
    }
    for (const auto& name : names) {
        out += '\\';
        out += name;
    }
    return out;
}

// ASCII-only case folding, enough for fixed tokens such as device names and "UNC\"; bytes outside
// ASCII must match exactly.
bool same_name_ascii(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return upper(x) == upper(y); });
}

std::expected<ParsedPath, std::string> parse_absolute(std::string_view path) {
    auto refuse = [&](std::string_view why) {
        return std::unexpected("path " + std::string(why) + ": " + std::string(path));
    };
    if (path.find('\0') != std::string_view::npos) {
        return refuse("holds a NUL character");
    }
    ParsedPath parsed;
    std::string_view rest;
    bool verbatim = false;
    if (path.starts_with("\\\\?\\")) {
        // Verbatim: no separator conversion, no "." or "..", no trailing-dot stripping.
        verbatim = true;
        std::string_view inner = path.substr(4);
        // "\\?\C:" and "\\?\C:\x" are taken as drive paths with root "C:"; "\\?\C:x" is not.
        if (is_drive(inner) && (inner.size() == 2 || inner[2] == '\\')) {
            parsed.root = {upper(inner[0]), ':'};
            rest = inner.substr(2);
        } else if (inner.size() > 4 && same_name_ascii(inner.substr(0, 4), "UNC\\")) {
            inner.remove_prefix(4);
            const auto server_end = inner.find('\\');
            const auto share_end =
                server_end == std::string_view::npos ? server_end : inner.find('\\', server_end + 1);
            const std::string_view server = inner.substr(0, server_end);
            const std::string_view share =
                server_end == std::string_view::npos
                    ? std::string_view{}
                    : inner.substr(server_end + 1, share_end - server_end - 1);
            if (server.empty() || share.empty()) {
                return refuse("has no server or share");
            }
            parsed.root = "\\\\" + std::string(server) + "\\" + std::string(share);
            rest = share_end == std::string_view::npos ? std::string_view{} : inner.substr(share_end);
        } else {
            return refuse("is in a namespace other than drives and shares");
        }
        // In verbatim form the system reads '/' as part of a name, not as a separator, so such
        // paths are refused rather than split differently from how they are opened.
        if (rest.find('/') != std::string_view::npos) {
            return refuse("mixes separators in a verbatim path");
        }
    } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::string_view inner = path.substr(2);
        if (inner.starts_with('.') || inner.starts_with('?')) {
            return refuse("is in a device namespace");
        }
        const auto server_end = inner.find_first_of("\\/");
        // A position of 0 means an empty server, as in "\\\share".
        if (server_end == std::string_view::npos || server_end == 0) {
            return refuse("has no server or share");
        }
        const auto share_end = inner.find_first_of("\\/", server_end + 1);
        const std::string_view server = inner.substr(0, server_end);
        // With no separator after the share, the count wraps to a huge value that substr clamps,
        // so "\\srv\share" gives share "share" and an empty rest.
        const std::string_view share = inner.substr(server_end + 1, share_end - server_end - 1);
        if (share.empty()) {
            return refuse("has no server or share");
        }
        for (auto part : {server, share}) {
            if (auto ok = check_name(part, path); !ok) {
                return std::unexpected(ok.error());
            }
        }
        parsed.root = "\\\\" + std::string(server) + "\\" + std::string(share);
        rest = share_end == std::string_view::npos ? std::string_view{} : inner.substr(share_end);
    } else if (path.starts_with("\\??\\")) {
        return refuse("is in a device namespace");
    } else if (is_drive(path) && path.size() >= 3 && is_separator(path[2])) {
        parsed.root = {upper(path[0]), ':'};
        rest = path.substr(2);
    } else {
        return refuse("must be absolute");
    }

    while (!rest.empty()) {
        // Runs of separators collapse: "C:\a\\b" yields the names a and b.
        const auto start = rest.find_first_not_of(verbatim ? "\\" : "\\/");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(verbatim ? "\\" : "\\/");
        const std::string_view name = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (name == "." || name == "..") {
            if (verbatim) {
                return refuse("has \".\" or \"..\" in a verbatim path");
            }
            // ".." at the root is dropped rather than refused, so "C:\..\x" parses to root "C:"
            // with the single name x.
            if (name == ".." && !parsed.names.empty()) {
                parsed.names.pop_back();
            }
            continue;
        }
        if (auto ok = check_name(name, path); !ok) {
            return std::unexpected(ok.error());
        }
        parsed.names.emplace_back(name);
    }
    return parsed;
}

// A path equal to root counts as within it; comparison is by whole names, so "C:\a\bc" is not
// within "C:\a\b".
bool is_within(const ParsedPath& path, const ParsedPath& root, const SameName& same_name) {
    if (!same_name(path.root, root.root) || path.names.size() < root.names.size()) {
        return false;
    }
    // Only as many of path's leading names as root has are compared, each pair through the
    // caller's same_name.
    return std::ranges::equal(root.names, path.names | std::views::take(root.names.size()),
                              [&](const std::string& a, const std::string& b) {
                                  return same_name(a, b);
                              });
}

}  // namespace corvessa::winpath
