/*
 * Serves the "fs" facility's requests, each confined to the roots the facility was built with. run
 * takes the "path" argument and passes it through confine_path, which normalises ".." lexically,
 * resolves links with weakly_canonical and accepts the result only under one of the canonicalised
 * roots. Only then does it touch the file system, always with the resolved path. Errors come back
 * as unexpected strings naming the path as the request gave it, and call hands its answer to done
 * before it returns.
 */
#include "fs_facility.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace corvessa {

namespace fs = std::filesystem;

namespace {

// $NAME when set to an absolute path, else $HOME/fallback (XDG Base Directory rules).
std::optional<fs::path> xdg_home(const char* name, const char* fallback) {
    // Only an absolute value counts; a value not starting with '/' falls through to the $HOME
    // default.
    if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') {
        return fs::path(value);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return fs::path(home) / fallback;
    }
    // Neither variable is usable, so app_folders leaves this base out.
    return std::nullopt;
}

// Component-wise prefix test, so that /a/bc is not inside /a/b.
bool is_within(const fs::path& path, const fs::path& root) {
    // mismatch walks both paths element by element, and root is a prefix only when it runs out
    // first. For root /a/b and path /a/bc it stops at "b" against "bc", so the answer is false;
    // for path /a/b/c it reaches root.end(); for path /a it stops at root's "b", so false.
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    (void)path_end;
    return root_end == root.end();
}

// A missing key and a value of another type get the same error, which names the argument.
std::expected<std::string, std::string> string_arg(const RequestJson& args, const char* name) {
    if (!args.is_object()) {
        return std::unexpected(std::string("invalid args: expected an object"));
    }
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) {
        return std::unexpected("invalid args: `" + std::string(name) + "` must be a string");
    }
    return it->get<std::string>();
}

// A non-object args, a missing key or a non-boolean value all give fallback rather than an error,
// so an optional flag never fails a request.
bool bool_arg(const RequestJson& args, const char* name, bool fallback) {
    if (!args.is_object()) {
        return fallback;
    }
    auto it = args.find(name);
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// is_regular_file follows links, so a link to a regular file is read; directories and missing
// paths are refused before any size is taken.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::unexpected("not a file: " + path.string());
    }
    auto size = fs::file_size(path, ec);
    if (ec) {
        return std::unexpected(ec.message() + ": " + path.string());
    }
    // The size is checked before opening, so an oversized file is never read into memory.
    if (size > FsFacility::kMaxReadBytes) {
        return std::unexpected("file too large to read whole: " + path.string());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot open " + path.string());
    }
    // Binary mode keeps bytes untranslated, so "\r\n" reaches the line splitter below intact.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// One folder per base that can be named, always in the order config, data, cache, state, each with
// identifier appended below it.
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
    // Relative input is refused before any resolution, since it would be taken against the
    // process's current folder.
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
        // Roots are canonicalised on each call, so a root that is itself a link compares in the
        // same resolved form as resolved; a root that cannot be resolved is skipped rather than
        // failing the request.
        fs::path canonical_root = fs::weakly_canonical(root, ec);
        if (ec) {
            continue;
        }
        if (is_within(resolved, canonical_root)) {
            // The resolved path is returned, not the requested text, so later operations act on
            // exactly what was checked.
            return resolved;
        }
    }
    return std::unexpected("path is outside the application's folders: " + std::string(path));
}

FsFacility::FsFacility(std::vector<fs::path> roots) : roots_(std::move(roots)) {}

// Synchronous: done runs before call returns.
void FsFacility::call(std::string_view op, const RequestJson& args, AnswerFn done) {
    done(run(op, args));
}

Answer FsFacility::run(std::string_view op, const RequestJson& args) const {
    // Refused before the arguments are looked at, so these ops fail the same way whatever args
    // holds.
    if (op == "read" || op == "write") {
        // Opening a file is not granted, so no handle can exist.
        return std::unexpected("fs:" + std::string(op) + ": no open file with the given id");
    }
    auto raw = string_arg(args, "path");
    if (!raw) {
        return std::unexpected(raw.error());
    }
    auto path = confine_path(*raw, roots_);
    if (!path) {
        return std::unexpected(path.error());
    }
    std::error_code ec;
    if (op == "exists") {
        // With an error code, exists answers false when the status cannot be read, so such a
        // failure is reported as "does not exist".
        return fs::exists(*path, ec);
    }
    if (op == "mkdir") {
        // recursive creates every missing parent; otherwise a missing parent is an error. An
        // already existing directory sets no error in either call, so mkdir of an existing folder
        // answers null.
        if (bool_arg(args, "recursive", false)) {
            fs::create_directories(*path, ec);
        } else {
            fs::create_directory(*path, ec);
        }
        if (ec) {
            return std::unexpected(ec.message() + ": " + *raw);
        }
        return nullptr;
    }
    if (op == "read_dir") {
        Json entries = Json::array();
        // directory_iterator leaves out "." and ".."; an error while advancing ends the loop and
        // is reported after it.
        fs::directory_iterator it(*path, ec);
        if (ec) {
            return std::unexpected(ec.message() + ": " + *raw);
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const auto& entry = *it;
            std::error_code entry_ec;
            Json item = Json::object();
            // Only the entry's file name goes out, never the resolved full path.
            item["name"] = entry.path().filename().string();
            // is_directory and is_regular_file follow links while is_symlink does not, so a link
            // to a folder reports both isDirectory and isSymlink; a status that cannot be read
            // gives false.
            item["isDirectory"] = entry.is_directory(entry_ec);
            item["isFile"] = entry.is_regular_file(entry_ec);
            item["isSymlink"] = entry.is_symlink(entry_ec);
            entries.push_back(std::move(item));
        }
        if (ec) {
            return std::unexpected(ec.message() + ": " + *raw);
        }
        return entries;
    }
    if (op == "read_file" || op == "read_text_file" || op == "read_text_file_lines") {
        auto content = read_whole(*path);
        if (!content) {
            return std::unexpected(content.error());
        }
        if (op == "read_file") {
            Json bytes = Json::array();
            // One number from 0 to 255 per byte; iterating as unsigned char keeps bytes above 127
            // from turning negative.
            for (unsigned char c : *content) {
                bytes.push_back(c);
            }
            return bytes;
        }
        if (op == "read_text_file") {
            return Json(std::move(*content));
        }
        Json lines = Json::array();
        std::string_view rest = *content;
        // Splits on '\n' and drops one trailing '\r' per line. "a\r\nb\n" gives ["a", "b"]: the
        // last newline adds no empty line, while "a\n\nb" keeps its empty middle line, and an
        // empty file gives [].
        while (!rest.empty()) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
            }
            lines.push_back(std::string(line));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        }
        return lines;
    }
    // Any other op name gets the bridge's not-found answer under the "fs:" prefix.
    return std::unexpected(not_found_text("fs:" + std::string(op)));
}

}  // namespace corvessa
