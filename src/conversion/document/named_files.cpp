/*
 * Lists the files a document names by running the converter once over the source with a listing
 * filter, then keeps the listed paths that are regular files as a NUL-separated list in the
 * scratch folder. list_named_files builds that run from read_step's arguments, and named_files
 * reads the list back. Only reading filters written after a successful listing see the list.
 */
#include "conversion/document/named_files.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "conversion/document/document_filters.hpp"
#include "conversion/document/document_options.hpp"
#include "conversion/text/text_encoding.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeptName = "named-files";
constexpr std::string_view kListingFilterName = "listing.lua";
constexpr std::string_view kListingTreeName = "listing.json";

// Each part must end in a NUL: a\0\0b\0c gives a and b, with the empty part skipped and the
// unfinished c dropped.
std::vector<std::string> split_at_nul(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        if (end == std::string_view::npos) {
            break;  // a path the filter did not finish
        }
        if (end > 0) {
            parts.emplace_back(text.substr(0, end));
        }
        text.remove_prefix(end + 1);
    }
    return parts;
}

// Whether a text source could name a file at all: every way to name one
// (a picture or link, a tag, a command, a directive, a metadata field, an
// address) takes one of these characters. A plain text source names none.
bool may_name_files(const std::string& source, std::string_view from) {
    if (!is_text_source(from)) {
        return true;
    }
    if (from == "txt") {
        return false;
    }
    std::ifstream in(path_from_utf8(source), std::ios::binary);
    char buffer[64 * 1024];
    // The characters sought are single bytes, so a chunk boundary cannot split a match; the gcount
    // test still scans the short last chunk once read fails at end of file.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        if (std::string_view(buffer, static_cast<std::size_t>(in.gcount())).find_first_of("[<\\:") !=
            std::string_view::npos) {
            return true;
        }
    }
    // A stream left bad by a read error counts as possibly naming files, so the listing still
    // runs.
    return in.bad();
}

PandocRun not_started(std::string reason) {
    PandocRun run;
    run.start_error = std::move(reason);
    return run;
}

bool write_whole(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

std::vector<std::string> regular_files(std::string_view listed) {
    std::vector<std::string> regular;
    std::set<std::string> seen;
    for (std::string& path : split_at_nul(listed)) {
        // Duplicates are dropped before any status call, so each path is checked once and kept in
        // listing order.
        if (!seen.insert(path).second) {
            continue;
        }
        // The status follows links and opens nothing.
        std::error_code error;
        const fs::file_status status = fs::status(path_from_utf8(path), error);
        if (!error && fs::is_regular_file(status)) {
            regular.push_back(std::move(path));
        }
    }
    return regular;
}

PandocRun list_named_files(const std::string& program, const std::string& input, const std::string& source,
                           std::string_view from, std::string_view to, const std::string& scratch,
                           RunOptions options) {
    if (!reads_named_files(input, from, to, scratch) || !may_name_files(source, from)) {
        return PandocRun{};
    }
    // The run that reads the source first, with the listing filter in place
    // of the reading filter and its tree thrown away.
    ReadStep step = read_step(input, source, from, to, scratch);
    const fs::path folder = path_from_utf8(scratch);
    ReadingFilterSettings settings;
    settings.document_folder = utf8_from_path(path_from_utf8(input).parent_path());
    settings.target = std::string(to);
    settings.pictures = PictureHandling::inline_;
    settings.listing = true;
    const fs::path filter = folder / kListingFilterName;
    if (!write_whole(filter, reading_filter(settings))) {
        return not_started(utf8_from_path(filter) + ": 无法写入");
    }
    // read_step puts the reading filter in a --lua-filter= argument ending in its name. If it
    // could not write that filter, the argument holds an empty path, nothing matches, and the
    // listing is refused rather than run with no filter. Redirecting -o keeps document.json
    // untouched.
    bool replaced = false;
    for (std::size_t at = 0; at < step.args.size(); ++at) {
        std::string& arg = step.args[at];
        if (arg == "-o" && at + 1 < step.args.size()) {
            step.args[at + 1] = utf8_from_path(folder / kListingTreeName);
        } else if (arg.starts_with("--lua-filter=") && arg.ends_with(kReadingFilterName)) {
            arg = "--lua-filter=" + utf8_from_path(filter);
            replaced = true;
        }
    }
    if (!replaced) {
        return not_started("无法列出文档引用的文件");
    }
    // Running in the read step's folder resolves include names as that run will; the paths arrive
    // on standard output, hence keep_stdout.
    options.working_directory = std::move(step.working_directory);
    options.keep_stdout = true;
    PandocRun run = run_pandoc(program, step.args, options);
    // Only a finished, successful run writes the list; otherwise the run is returned as it is, for
    // the caller to report.
    if (!run.start_error && run.exit_code == 0 && !run.stopped) {
        std::string kept;
        for (const std::string& path : regular_files(run.stdout_bytes)) {
            kept.append(path).push_back('\0');
        }
        if (!write_whole(folder / kKeptName, kept)) {
            return not_started(utf8_from_path(folder / kKeptName) + ": 无法写入");
        }
    }
    return run;
}

std::vector<std::string> named_files(const std::string& scratch) {
    // A missing file reads as empty text, so no listing means no names.
    std::ifstream in(path_from_utf8(scratch) / kKeptName, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return split_at_nul(text);
}

}  // namespace corvessa
