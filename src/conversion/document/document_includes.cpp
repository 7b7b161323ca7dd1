/*
 * Lists the files an rst, org or LaTeX source pulls in, as far as a line or command scan finds
 * them. allowed_includes picks a scanner by format, then walks breadth-first from the source. Each
 * name found is tried as written, from the including file's folder, and with .tex or .sty
 * appended, and kept only if it resolves to a regular file below the canonical folder and within
 * the size cap. Each kept file is queued for its own scan, and the counts of files, keys and key
 * bytes are capped.
 */
#include "conversion/document/document_includes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;

// Larger files are not kept, and read_text reads no more than this from any file.
constexpr std::uintmax_t kMostIncludeBytes = 16U * 1024 * 1024;
// Caps both the files scanned and the keys kept, so a long chain or list of includes ends.
constexpr std::size_t kMostIncludes = 128;
// The names travel on the converter's command line.
constexpr std::size_t kMostNameBytes = 16 * 1024;

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Calls `each` on every line trimmed of blanks; a last line without a newline is still passed, and
// empty text passes nothing.
template <typename Each>
void each_line(std::string_view text, Each each) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        each(trim(text.substr(0, end)));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// Takes the rest of ".. include::" lines, with blanks allowed after the dots, and of ":file:"
// option lines, e.g. ".. include:: parts/a.rst" gives "parts/a.rst".
void rst_names(std::string_view text, std::vector<std::string>& names) {
    each_line(text, [&](std::string_view line) {
        if (line.starts_with("..")) {
            const std::string_view rest = trim(line.substr(2));
            if (rest.starts_with("include::")) {
                names.emplace_back(trim(rest.substr(9)));
            }
        } else if (line.starts_with(":file:")) {
            names.emplace_back(trim(line.substr(6)));
        }
    });
}

void org_names(std::string_view text, std::vector<std::string>& names) {
    each_line(text, [&](std::string_view line) {
        for (const std::string_view keyword : {"#+include:", "#+setupfile:"}) {
            if (!starts_with_nocase(line, keyword)) {
                continue;
            }
            std::string_view rest = trim(line.substr(keyword.size()));
            if (rest.starts_with('"')) {
                rest.remove_prefix(1);
                names.emplace_back(rest.substr(0, rest.find('"')));
            } else {
                names.emplace_back(rest.substr(0, rest.find_first_of(" \t")));
            }
        }
    });
}

void latex_names(std::string_view text, std::vector<std::string>& names) {
    constexpr std::array<std::string_view, 14> kCommands = {
        "input",         "include",        "subfile",       "lstinputlisting", "verbatiminput",
        "VerbatimInput", "inputminted",    "usepackage",    "RequirePackage",  "includeonly",
        "import",        "subimport",      "InputIfFileExists", "loadglsentries",
    };
    std::size_t at = 0;
    // Each backslash starts a command name of letters; names outside the list are skipped, and the
    // scan resumes after the name.
    while ((at = text.find('\\', at)) != std::string_view::npos) {
        std::size_t end = ++at;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        const std::string_view command = text.substr(at, end - at);
        at = end;
        if (std::ranges::find(kCommands, command) == kCommands.end()) {
            continue;
        }
        // Optional [..] groups, then up to two {..} arguments; TeX's own
        // "\input name" without braces too.
        std::size_t groups = 0;
        while (at < text.size() && groups < 2) {
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '*')) {
                ++at;
            }
            if (at >= text.size()) {
                break;
            }
            const char open = text[at];
            const char close = open == '[' ? ']' : open == '{' ? '}' : '\0';
            // Anything but a bracket ends the arguments; for \input it is a bare name up to a
            // blank, brace, backslash or percent, e.g. "\input chap1 " gives "chap1".
            if (close == '\0') {
                if (groups == 0 && command == "input") {
                    const std::size_t stop = text.find_first_of(" \t\r\n{}\\%", at);
                    names.emplace_back(text.substr(at, stop - at));
                }
                break;
            }
            const std::size_t stop = text.find(close, at + 1);
            if (stop == std::string_view::npos) {
                break;
            }
            if (open == '{') {
                std::string_view list = text.substr(at + 1, stop - at - 1);
                while (!list.empty()) {
                    const std::size_t comma = list.find(',');
                    names.emplace_back(trim(list.substr(0, comma)));
                    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
                }
                ++groups;
            }
            at = stop + 1;
        }
    }
}

// True when every component of folder begins path; a path shorter than the folder is never inside.
bool inside(const fs::path& path, const fs::path& folder) {
    auto [stop, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    (void)unused;
    return stop == folder.end();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads at most kMostIncludeBytes; a file that cannot be opened gives an empty text, which
    // names nothing.
    std::string bytes(kMostIncludeBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

}  // namespace

std::vector<std::string> allowed_includes(const std::string& source, const std::string& folder,
                                          std::string_view from) {
    void (*scan)(std::string_view, std::vector<std::string>&) = nullptr;
    if (from == "rst") {
        scan = rst_names;
    } else if (from == "org") {
        scan = org_names;
    } else if (from == "latex" || from == "tex") {
        scan = latex_names;
    } else {
        return {};
    }
    std::error_code error;
    const fs::path root = fs::canonical(path_from_utf8(folder), error);
    if (error) {
        return {};
    }

    std::vector<std::string> keys;
    std::set<std::string> seen;
    std::size_t key_bytes = 0;
    // Files still to scan, each with its folder relative to the root.
    std::deque<std::pair<fs::path, fs::path>> pending = {{path_from_utf8(source), fs::path()}};
    std::size_t scanned = 0;
    while (!pending.empty() && scanned < kMostIncludes) {
        // A copy of the pair, taken before pop_front removes it from the queue.
        const auto [file, relative_folder] = pending.front();
        pending.pop_front();
        ++scanned;
        std::vector<std::string> names;
        scan(read_text(file), names);
        for (const std::string& name : names) {
            if (name.empty() || name.find('\0') != std::string::npos) {
                continue;
            }
            const fs::path named = path_from_utf8(name);
            // As written, and (for a nested file) from the including file's folder.
            std::vector<fs::path> spellings = {named};
            if (!named.is_absolute() && !relative_folder.empty()) {
                spellings.push_back(relative_folder / named);
            }
            for (const fs::path& spelling : spellings) {
                for (const std::string_view suffix : {"", ".tex", ".sty"}) {
                    fs::path key = spelling;
                    key += path_from_utf8(suffix);
                    const std::string key_text = utf8_from_path(key);
                    // A spelling already tried is not tried again, which also ends include cycles;
                    // past either cap the rest are skipped, but the loop still runs on.
                    if (seen.contains(key_text) || keys.size() >= kMostIncludes ||
                        key_bytes + key_text.size() > kMostNameBytes) {
                        continue;
                    }
                    seen.insert(key_text);
                    const fs::path full = key.is_absolute() ? key : root / key;
                    const fs::path real = fs::weakly_canonical(full, error);
                    // Kept only if it resolves, after following links, to a regular file strictly
                    // below the root and no larger than the byte cap.
                    if (error || !inside(real, root) || real == root || !fs::is_regular_file(real, error) ||
                        fs::file_size(real, error) > kMostIncludeBytes || error) {
                        continue;
                    }
                    keys.push_back(key_text);
                    key_bytes += key_text.size();
                    // Some readers look a name up from the source's folder,
                    // the others from their current folder.
                    if (!key.is_absolute()) {
                        // A relative key is also kept as absolute below the folder, e.g.
                        // "ch/a.tex" and then "<folder>/ch/a.tex".
                        keys.push_back(utf8_from_path(path_from_utf8(folder) / key));
                        key_bytes += keys.back().size();
                    }
                    // The nested file's folder relative to the root, empty for the root itself, so
                    // its own relative names are also tried from there; e.g. root/ch/a.tex gives
                    // "ch".
                    fs::path below = real.parent_path().lexically_relative(root);
                    pending.emplace_back(real, below == "." ? fs::path() : below);
                }
            }
        }
    }
    return keys;
}

}  // namespace corvessa
