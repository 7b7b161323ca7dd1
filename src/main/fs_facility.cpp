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

std::expected<std::string, std::string> string_arg(const Json& args, const char* name) {
    if (!args.is_object()) {
        return std::unexpected(std::string("invalid args: expected an object"));
    }
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) {
        return std::unexpected("invalid args: `" + std::string(name) + "` must be a string");
    }
    return it->get<std::string>();
}

bool bool_arg(const Json& args, const char* name, bool fallback) {
    if (!args.is_object()) {
        return fallback;
    }
    auto it = args.find(name);
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::unexpected("not a file: " + path.string());
    }
    auto size = fs::file_size(path, ec);
    if (ec) {
        return std::unexpected(ec.message() + ": " + path.string());
    }
    if (size > FsFacility::kMaxReadBytes) {
        return std::unexpected("file too large to read whole: " + path.string());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot open " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

FsFacility::FsFacility(std::vector<fs::path> roots) : roots_(std::move(roots)) {}

void FsFacility::call(std::string_view op, const Json& args, AnswerFn done) {
    done(run(op, args));
}

Answer FsFacility::run(std::string_view op, const Json& args) const {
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
        return fs::exists(*path, ec);
    }
    if (op == "mkdir") {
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
        fs::directory_iterator it(*path, ec);
        if (ec) {
            return std::unexpected(ec.message() + ": " + *raw);
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const auto& entry = *it;
            std::error_code entry_ec;
            Json item = Json::object();
            item["name"] = entry.path().filename().string();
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
    return std::unexpected(not_found_text("fs:" + std::string(op)));
}

}  // namespace corvessa
