/*
 * Gives the page limited file-system access. Each request is checked on the calling side (known op
 * and a string path) and then carried out on the executor against the allowed roots. Every path
 * passes confine_path before anything is touched. Reads are capped by kMaxReadBytes, line
 * splitting by kMaxReadLines and listing by kMaxDirEntries, and each limit error names the limit
 * and the path. Handle-based "read" and "write" are refused because nothing can open a handle.
 */
#include "main/facilities/fs_facility.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ranges>
#include <system_error>

#include "platform/base64.hpp"

namespace corvessa {

namespace fs = std::filesystem;

namespace {

// Also rejects arguments that are not an object, so callers need no separate shape check.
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

// Unlike the dialog parsers, a present but non-boolean value does not fail here. It quietly yields
// the fallback.
bool bool_arg(const RequestJson& args, const char* name, bool fallback) {
    if (!args.is_object()) {
        return fallback;
    }
    auto it = args.find(name);
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// For example, what "file too large to read", limit 100 and path "/d/a.bin" give "file too large
// to read (limit 100): /d/a.bin".
std::string too_large(std::string_view what, std::uintmax_t limit, const fs::path& path) {
    return std::string(what) + " (limit " + std::to_string(limit) + "): " + path.string();
}

// The whole file, refused when it holds more than kMaxReadBytes. Read in
// pieces up to the limit, so a file that grows meanwhile, or reports no
// size, cannot make it larger.
std::expected<std::string, std::string> read_capped(const fs::path& path) {
    std::error_code ec;
    // is_regular_file follows symlinks. A folder, a missing path or an error while checking gives
    // "not a file".
    if (!fs::is_regular_file(path, ec)) {
        return std::unexpected("not a file: " + path.string());
    }
    const auto size = fs::file_size(path, ec);
    if (ec) {
        return std::unexpected(ec.message() + ": " + path.string());
    }
    constexpr auto limit = FsFacility::kMaxReadBytes;
    // The size check refuses a file already known to be too big without reading it. The loop below
    // still enforces the cap, because the size can change or be wrong.
    if (size > limit) {
        return std::unexpected(too_large("file too large to read", limit, path));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot open " + path.string());
    }
    std::string content;
    char piece[64 * 1024];
    // read() fails on the final short piece but still sets gcount, so the tail is appended. The
    // loop ends only when a read yields nothing. For example, a 150 KiB file is read as 64 KiB, 64
    // KiB and then 22 KiB.
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        content.append(piece, static_cast<std::size_t>(in.gcount()));
        if (content.size() > limit) {
            return std::unexpected(too_large("file too large to read", limit, path));
        }
    }
    // A short read at end of file sets eof and fail but not bad, so only a real I/O error is
    // reported here.
    if (in.bad()) {
        return std::unexpected("cannot read " + path.string());
    }
    return content;
}

// Trace: "a\r\nb\n" gives ["a","b"], because a final newline adds no empty line. "a\n\nb" gives
// ["a","","b"]. A file with exactly kMaxReadLines lines passes, and the limit error comes only
// when more text remains after that.
std::expected<Json, std::string> split_lines(std::string_view rest, const fs::path& path) {
    Json lines = Json::array();
    while (!rest.empty()) {
        if (lines.size() == FsFacility::kMaxReadLines) {
            return std::unexpected(
                too_large("file has too many lines to read", FsFacility::kMaxReadLines, path));
        }
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(std::string(line));
        // A last line with no newline ends the loop by leaving nothing to scan.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return lines;
}

// One call, decoded on the main thread and carried out on the executor.
struct FsCall {
    std::string op;
    std::string path;
    bool recursive = false;
};

// Every op first goes through confine_path. Errors then quote the path as the page sent it, not
// the resolved one.
Answer run_call(const FsCall& call, const std::vector<fs::path>& roots) {
    auto path = confine_path(call.path, roots);
    if (!path) {
        return std::unexpected(path.error());
    }
    std::error_code ec;
    const std::string_view op = call.op;
    if (op == "exists") {
        // Answers a plain boolean. A check that fails with an error also answers false.
        return fs::exists(*path, ec);
    }
    if (op == "mkdir") {
        if (call.recursive) {
            fs::create_directories(*path, ec);
        } else {
            fs::create_directory(*path, ec);
        }
        if (ec) {
            return std::unexpected(ec.message() + ": " + call.path);
        }
        // Success answers null. An already existing folder is not an error for either form.
        return nullptr;
    }
    if (op == "read_dir") {
        Json entries = Json::array();
        fs::directory_iterator it(*path, ec);
        if (ec) {
            return std::unexpected(ec.message() + ": " + call.path);
        }
        // increment(ec) turns the iterator into the end iterator on error, which ends the loop.
        // The error is then reported below instead of a partial list.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (entries.size() == FsFacility::kMaxDirEntries) {
                return std::unexpected(
                    too_large("folder has too many entries to list", FsFacility::kMaxDirEntries,
                              *path));
            }
            const auto& entry = *it;
            std::error_code entry_ec;
            Json item = Json::object();
            item["name"] = entry.path().filename().string();
            // The three flags share entry_ec, so a failed check just reads false. isDirectory
            // follows links, so a link to a folder has both isDirectory and isSymlink true.
            item["isDirectory"] = entry.is_directory(entry_ec);
            item["isFile"] = entry.is_regular_file(entry_ec);
            item["isSymlink"] = entry.is_symlink(entry_ec);
            entries.push_back(std::move(item));
        }
        if (ec) {
            return std::unexpected(ec.message() + ": " + call.path);
        }
        return entries;
    }
    // Only the three read ops can get here, because is_path_operation filtered the rest. All of
    // them share the capped read, and whatever is not read_file or read_text_file is
    // read_text_file_lines.
    auto content = read_capped(*path);
    if (!content) {
        return std::unexpected(content.error());
    }
    if (op == "read_file") {
        // Bytes are base64-encoded so that binary content survives inside a JSON string.
        return Json(encode_base64(*content));
    }
    if (op == "read_text_file") {
        return Json(std::move(*content));
    }
    return split_lines(*content, *path);
}

// The set of ops that take a path. Anything else is answered as not found before the arguments are
// looked at.
bool is_path_operation(std::string_view op) {
    for (std::string_view known :
         {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines"}) {
        if (op == known) {
            return true;
        }
    }
    return false;
}

}  // namespace

FsFacility::FsFacility(std::vector<fs::path> roots, Executor& executor)
    : roots_(std::move(roots)), executor_(executor) {}

void FsFacility::call(std::string_view op, const RequestJson& args, AnswerFn done) {
    if (op == "read" || op == "write") {
        // Opening a file is not granted, so no handle can exist.
        done(std::unexpected("fs:" + std::string(op) + ": no open file with the given id"));
        return;
    }
    if (!is_path_operation(op)) {
        done(std::unexpected(not_found_text("fs:" + std::string(op))));
        return;
    }
    // Every path op, `exists` included, needs a string `path`. Otherwise the answer is an error
    // and nothing is queued.
    auto path = string_arg(args, "path");
    if (!path) {
        done(std::unexpected(path.error()));
        return;
    }
    // The call carries its own copies: it may still run while the facility goes.
    executor_.run(
        [call = FsCall{.op = std::string(op),
                       .path = std::move(*path),
                       .recursive = bool_arg(args, "recursive", false)},
         roots = roots_]() -> Answer { return run_call(call, roots); },
        std::move(done));
}

}  // namespace corvessa
