#include "conversion/document/document_options.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "conversion/document/document_filters.hpp"
#include "conversion/document/document_includes.hpp"
#include "conversion/document/lua_scripts.hpp"
#include "conversion/document/named_files.hpp"
#include "conversion/document/pdf_info.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;

// The converter splits its resource path at the platform's search-path
// separator, with no way to escape it.
constexpr char kSearchPathSeparator = fs::path::preferred_separator == '\\' ? ';' : ':';

// Windows cannot start a process in a folder whose path reaches MAX_PATH
// (260) less room for a file name. Beside a longer output folder no pictures
// are written: the conversion itself must not fail for it.
constexpr std::size_t kLongestWorkingFolder = 248;

// A title longer than this is cut: it only names the PDF.
constexpr std::size_t kLongestTitle = 1000;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    return std::ranges::find(keys, key) != keys.end();
}

// Sources that carry their pictures inside the file rather than beside it.
bool holds_pictures(std::string_view from) {
    constexpr std::array<std::string_view, 4> kContainers = {"docx", "odt", "epub", "rtf"};
    return one_of(kContainers, from);
}

// The PDF reader's document keeps its pictures in the scratch folder, not
// beside the output: they are gathered and written out as a container's are.
bool holds_pictures(std::string_view from, const std::string& input, const std::string& scratch) {
    const fs::path document = path_from_utf8(input);
    return holds_pictures(from) || (document.parent_path() == path_from_utf8(scratch) &&
                                    document.filename() == path_from_utf8(std::string(kPdfDocumentName)));
}

// Targets that can only point at a picture file, not hold one.
bool refers_to_pictures(std::string_view to) {
    constexpr std::array<std::string_view, 9> kTextTargets = {
        "md", "markdown", "txt", "tex", "latex", "rst", "org", "mediawiki", "json",
    };
    return one_of(kTextTargets, to);
}

// Targets whose templates show the title block but have no place for the
// abstract.
bool drops_abstract(std::string_view to) {
    constexpr std::array<std::string_view, 4> kTargets = {"rst", "rtf", "txt", "org"};
    return one_of(kTargets, to);
}

// The PDF engine picks a CJK face by its own rules, often one that shares a
// glyph between each Han character and its look-alike Kangxi radical; the PDF
// then maps the glyph back to the radical (U+2F00...), and text copied or
// searched in it is not the text shown. These faces keep one glyph for each.
constexpr std::string_view kPdfChineseFaces = R"(<style>
:lang(zh) { font-family: "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "AR PL UMing CN", "Microsoft YaHei", "SimSun", sans-serif; }
:lang(zh) code, :lang(zh) pre, :lang(zh) kbd, :lang(zh) samp { font-family: "WenQuanYi Micro Hei Mono", "WenQuanYi Zen Hei Mono", "NSimSun", monospace; }
</style>
)";

// A script or header as a file in the scratch folder; empty when it cannot be written.
std::string write_scratch_file(const std::string& scratch, std::string_view name, std::string_view text) {
    const fs::path file = path_from_utf8(scratch) / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return out ? utf8_from_path(file) : std::string();
}

std::string pandoc_format(std::string_view key) {
    if (key == "md") {
        return "markdown";
    }
    if (key == "tex") {
        return "latex";
    }
    return std::string(key);
}

// The title the reading filter printed (up to a NUL), on one line and of
// sane length.
std::string one_line_title(std::string_view printed) {
    std::string title(printed.substr(0, std::min(printed.find('\0'), kLongestTitle)));
    std::ranges::replace_if(title, [](char c) { return c == '\n' || c == '\r' || c == '\0'; }, ' ');
    return title;
}

// The converter's name for the reader of `from`; plain text has a reader of
// our own, which the converter has not. The converter lower-cases a reader's
// name, path and all: it is named relative to the scratch folder, where every
// run that reads plain text takes place.
std::string reader_name(std::string_view from, const std::string& scratch) {
    if (from == "txt" && !write_scratch_file(scratch, "plaintext.lua", plain_text_reader()).empty()) {
        return "plaintext.lua";
    }
    return pandoc_format(from);
}

// The reading filter, run before any other. Without it nothing read may pass
// on: an empty name, when it cannot be written, fails the run.
std::string reading_filter_file(const std::string& input, std::string_view from, std::string_view to,
                                const std::string& scratch) {
    ReadingFilterSettings settings;
    settings.document_folder = utf8_from_path(path_from_utf8(input).parent_path());
    settings.write_title = to == "pdf";
    settings.target = std::string(to);
    settings.pictures =
        reads_named_files(input, from, to, scratch) ? PictureHandling::inline_ : PictureHandling::keep;
    settings.named_files = named_files(scratch);
    // The run that takes the pictures out fetches every picture's address
    // before any filter runs: a picture elsewhere is handed on as a link.
    settings.remote_as_links = holds_pictures(from) && refers_to_pictures(to);
    return write_scratch_file(scratch, kReadingFilterName, reading_filter(settings));
}

std::string with_value(std::string_view option, std::string_view value) {
    return std::string(option).append(value);
}

}  // namespace

bool reads_named_files(const std::string& input, std::string_view from, std::string_view to,
                       const std::string& scratch) {
    return !refers_to_pictures(to) || holds_pictures(from, input, scratch);
}

bool reads_apart(std::string_view from, std::string_view to) {
    // Readers that follow include directives or fetch what a page names; and
    // results whose pictures the converter gathers before any filter runs.
    constexpr std::array<std::string_view, 5> kFetchingReaders = {"rst", "latex", "tex", "org", "html"};
    // The Word writer's run gathers every picture, web addresses too,
    // before any filter runs.
    return one_of(kFetchingReaders, from) || (holds_pictures(from) && refers_to_pictures(to)) || to == "docx";
}

ReadStep read_step(const std::string& input, const std::string& source, std::string_view from,
                   std::string_view to, const std::string& scratch) {
    ReadStep step;
    step.working_directory = scratch;
    step.tree = utf8_from_path(path_from_utf8(scratch) / "document.json");
    // Read as whole a document as the writing run will write: a lone top
    // section of reStructuredText is the document's title then.
    step.args = {source, "-f", reader_name(from, scratch), "-t", "json", "-o", step.tree, "--sandbox", "--standalone",
                 with_value(kOptionNames.lua_filter, reading_filter_file(input, from, to, scratch))};

    // The sandbox lets the reader see only the files named here, by the names
    // it looks them up with.
    const fs::path folder = path_from_utf8(input).parent_path();
    std::vector<std::string> includes = allowed_includes(source, utf8_from_path(folder), from);
    if (!includes.empty() && folder.native().size() < kLongestWorkingFolder) {
        step.working_directory = utf8_from_path(folder);
        for (const std::string& name : includes) {
            step.args.push_back("--epub-embed-font=" + name);
        }
    }
    return step;
}

std::vector<std::string> document_arguments(const DocumentOptions& options) {
    std::vector<std::string> args;
    if (!options.reader.empty()) {
        args.push_back(with_value(kOptionNames.reader, options.reader));
    }
    if (options.reading_filter) {
        args.push_back(with_value(kOptionNames.lua_filter, *options.reading_filter));
    }
    if (!options.resource_path.empty()) {
        args.push_back(with_value(kOptionNames.resource_path, options.resource_path));
    }
    if (options.standalone) {
        args.emplace_back(kOptionNames.standalone);
    }
    for (const std::string& filter : options.lua_filters) {
        args.push_back(with_value(kOptionNames.lua_filter, filter));
    }
    for (const std::string& option : options.pdf_engine_options) {
        args.push_back(with_value(kOptionNames.pdf_engine_option, option));
    }
    for (const std::string& header : options.headers) {
        args.push_back(with_value(kOptionNames.header, header));
    }
    if (!options.extract_media.empty()) {
        args.push_back(with_value(kOptionNames.extract_media, options.extract_media));
    }
    return args;
}

DocumentOptions document_options(const std::string& input, const std::string& output,
                                 std::string_view from, std::string_view to,
                                 const std::string& scratch, bool read_apart) {
    DocumentOptions options;
    options.working_directory = scratch;

    if (!read_apart) {
        // Read and written in one run: the reading filter comes first.
        if (from == "txt") {
            options.reader = reader_name(from, scratch);
        }
        options.reading_filter = reading_filter_file(input, from, to, scratch);
        options.prints_title = to == "pdf";
    }

    // Pictures named relative to the document live beside it; the converter
    // would look for them in its own folder. The list replaces the default, so
    // the converter's folder is no longer searched either.
    const std::string source_folder = utf8_from_path(path_from_utf8(input).parent_path());
    if (!source_folder.empty() && source_folder.find(kSearchPathSeparator) == std::string::npos) {
        options.resource_path = source_folder;
    }

    // A whole document (an HTML page with its charset, an RTF file with its
    // header, LaTeX with its preamble) carrying the title, author, date and
    // abstract; without it text targets are fragments.
    options.standalone = true;
    // A filter that cannot be written costs what it keeps, not the document.
    if (drops_abstract(to)) {
        if (std::string filter = write_scratch_file(scratch, "abstract.lua", lua_scripts::abstract); !filter.empty()) {
            options.lua_filters.push_back(std::move(filter));
        }
    }

    if (to == "pdf") {
        // The PDF engine reads an HTML page that the converter writes into its
        // current folder (the scratch folder), with the pictures inside it as
        // data, and may load no file outside that folder.
        options.pdf_engine_options = {"--disable-local-file-access", "--disable-javascript", "--allow", scratch};
        if (std::string faces = write_scratch_file(scratch, "pdf-faces.html", kPdfChineseFaces); !faces.empty()) {
            options.headers.push_back(std::move(faces));
        }
    } else if (holds_pictures(from, input, scratch) && refers_to_pictures(to)) {
        // The pictures go into "<output name>_media" beside the output and are
        // referred to by that relative path, which the converter writes as it
        // is given: so it runs in the output's folder. A missing folder is left
        // for the converter to report when it writes the output.
        const fs::path target = path_from_utf8(output);
        std::error_code error;
        if (target.parent_path().native().size() < kLongestWorkingFolder &&
            fs::is_directory(target.parent_path(), error)) {
            options.working_directory = utf8_from_path(target.parent_path());
            options.extract_media = utf8_from_path(target.stem()) + "_media";
        }
    }
    return options;
}

void finish_document(const std::string& written, std::string_view to, std::string_view printed) {
    if (const std::string title = one_line_title(printed); to == "pdf" && !title.empty()) {
        set_pdf_title(written, title);
    }
}

}  // namespace corvessa
