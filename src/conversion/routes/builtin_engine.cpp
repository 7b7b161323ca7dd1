#include "conversion/routes/builtin_engine.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "conversion/convert_messages.hpp"
#include "conversion/convert_records.hpp"
#include "conversion/document/document_filters.hpp"
#include "conversion/document/document_options.hpp"
#include "conversion/document/lua_scripts.hpp"
#include "conversion/pandoc/pandoc_args.hpp"
#include "conversion/text/text_encoding.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace fs = std::filesystem;

namespace {

// A regular file's bytes, at most `limit` of them.
std::expected<std::string, std::string> read_bounded(const std::string& path, std::size_t limit) {
    const fs::path native = path_from_utf8(path);
    std::error_code error;
    const auto status = fs::status(native, error);
    if (error || !fs::is_regular_file(status)) {
        return std::unexpected(path + ": 不是可读取的文件");
    }
    const auto size = fs::file_size(native, error);
    if (error || size > limit) {
        return std::unexpected(path + ": 文件过大");
    }
    std::ifstream in(native, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        return std::unexpected(path + ": 无法读取");
    }
    if (bytes.size() > limit) {
        return std::unexpected(path + ": 文件过大");
    }
    return bytes;
}

// A file name the engine accepts as a single path part.
std::string plain_name(std::string name) {
    for (char& c : name) {
        if (c == '\\' || c == '/' || c == '\0') {
            c = '_';
        }
    }
    if (name.empty() || name == "." || name == "..") {
        return "document";
    }
    return name;
}

bool plain_part(std::string_view part) {
    return !part.empty() && part != "." && part != ".." &&
           part.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
}

constexpr std::size_t kPictureLimit = 32 * 1024 * 1024;
constexpr std::size_t kPicturesTotalLimit = 256 * 1024 * 1024;
constexpr std::size_t kPictureCount = 1000;

// Bytes that start as one of the picture formats the writers embed.
bool looks_like_picture(std::string_view bytes) {
    auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
    if (starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("GIF87a") || starts("GIF89a") ||
        starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) {
        return true;
    }
    // BMP: its magic is two letters, so its header size must fit too.
    if (bytes.size() >= 26 && starts("BM") && bytes.substr(6, 4) == std::string_view("\0\0\0\0", 4) &&
        (bytes[14] == 12 || bytes[14] == 40 || bytes[14] == 108 || bytes[14] == 124)) {
        return true;
    }
    if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") {
        return true;
    }
    // SVG: text whose first element is svg, after an optional declaration.
    const std::string_view head = bytes.substr(0, 1024);
    return head.find("<svg") != std::string_view::npos &&
           head.find_first_not_of(" \t\r\n") == head.find('<');
}

// What a header file given to the installed converter adds to an HTML page,
// as a filter: the engine is handed no file but the source's own.
EngineFile header_filter(std::string_view name, std::string_view header) {
    return {std::string(name) + ".lua", "local header = pandoc.RawBlock('html', " + lua_literal(header) + ")\n" +
                std::string(lua_scripts::header_include)};
}

// The plain-text reader as a filter: the document becomes what the reader
// makes of `text_name`, a file beside the source.
EngineFile plain_text_filter(const std::string& text_name) {
    return {"plain-text.lua", std::string(plain_text_reader()) + "local TEXT = " + lua_literal(text_name) + "\n" +
                               std::string(lua_scripts::plain_text_filter)};
}

}  // namespace

EngineJob picture_listing_job(const EngineJob& job) {
    EngineJob listing;
    listing.from = job.from;
    listing.to = "json";
    listing.input = job.input;
    listing.filters.push_back({"list-pictures.lua", std::string(lua_scripts::list_pictures)});
    return listing;
}

bool may_name_pictures(const EngineJob& job) {
    const std::string_view reader = std::string_view(job.from).substr(0, job.from.find_first_of("+-"));
    const bool markdown = reader.starts_with("markdown") || reader.starts_with("commonmark") || reader == "gfm";
    // Every Markdown picture is written "![...": the rest of its syntax is a
    // link's. Raw HTML or TeX in it stays raw, never a picture.
    return !markdown || job.input.bytes.find("![") != std::string::npos;
}

std::vector<EngineFile> pictures_to_hand_over(const std::string& listing_json,
                                              const std::string& document_folder) {
    std::vector<EngineFile> pictures;
    const auto doc = nlohmann::json::parse(listing_json, nullptr, false);
    if (!doc.is_object() || !doc.contains("blocks") || !doc["blocks"].is_array()) {
        return pictures;
    }
    std::set<std::string> seen;
    std::size_t total = 0;
    const fs::path folder = path_from_utf8(document_folder);
    for (const auto& block : doc["blocks"]) {
        if (pictures.size() >= kPictureCount) {
            break;
        }
        // Plain [Str src]
        const auto* inlines = block.is_object() && block.contains("c") ? &block["c"] : nullptr;
        if (inlines == nullptr || !inlines->is_array() || inlines->size() != 1 ||
            !(*inlines)[0].is_object() || !(*inlines)[0].contains("c") || !(*inlines)[0]["c"].is_string()) {
            continue;
        }
        const std::string src = (*inlines)[0]["c"].get<std::string>();
        // Web addresses, data and absolute paths stay out; so does any ".."
        // after a name, which the engine's file tree cannot hold.
        if (src.empty() || src.find(':') != std::string::npos || src.find('\\') != std::string::npos ||
            src.find('\0') != std::string::npos || src.front() == '/') {
            continue;
        }
        // As written, not only once normalized: the converter follows the
        // text's own path through the engine's file tree.
        bool sound = true;
        bool named = false;
        for (const auto& part : path_from_utf8(src)) {
            if (part == "..") {
                sound = sound && !named;
            } else if (part != "." && !part.empty()) {
                named = true;
            }
        }
        const fs::path relative = path_from_utf8(src).lexically_normal();
        if (!sound || !named || !relative.has_filename() || !seen.insert(relative.generic_string()).second) {
            continue;
        }
        auto bytes = read_bounded(utf8_from_path(folder / relative), kPictureLimit);
        if (!bytes || !looks_like_picture(*bytes) || total + bytes->size() > kPicturesTotalLimit) {
            continue;
        }
        total += bytes->size();
        std::string path = relative.generic_string();
        pictures.push_back({std::move(path), std::move(*bytes)});
    }
    return pictures;
}

EngineFile handed_pictures_filter(const std::vector<EngineFile>& handed, std::string_view to) {
    std::string names;
    for (const EngineFile& file : handed) {
        // A long bracket of a level that the name does not close.
        std::string level;
        while (file.path.find("]" + level + "]") != std::string::npos) {
            level += '=';
        }
        names += "  [ [" + level + "[" + file.path + "]" + level + "] ] = true,\n";
    }
    // An HTML result is made to hold its pictures and style sheets too.
    const bool holds_style = to == "html" || to == "epub" || to == "pdf";
    return {"handed-pictures.lua", "local handed = {\n" + names + "}\n" + "local KEEPS_ADDRESSES = " +
                                       (keeps_addresses(to) ? "true" : "false") + "\nlocal HOLDS_STYLE = " +
                                       (holds_style ? "true" : "false") + "\n" +
                                       std::string(lua_scripts::handed_pictures)};
}

std::expected<EngineJob, std::string> engine_job(const std::string& source, std::string_view from,
                                                 std::string_view to, const DocumentOptions& document,
                                                 const std::string& scratch) {
    EngineJob job;
    job.from = pandoc_format_name(from);
    job.to = pandoc_format_name(to);
    // One file with its pictures inside: the engine holds only the vetted ones.
    job.embed_resources = to == "html";
    auto bytes = read_bounded(source, kEngineSourceLimit);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    job.input = {plain_name(utf8_from_path(path_from_utf8(source).filename())), std::move(*bytes)};

    // Anything the engine cannot honour refuses the job, named as the
    // installed converter would have been told it.
    auto refused = [](std::string_view option, std::string_view value) {
        return std::unexpected("内置转换引擎不支持参数 " + std::string(option).append(value));
    };
    const fs::path scratch_folder = path_from_utf8(scratch);
    auto in_scratch = [&scratch_folder](const std::string& path) {
        return path_from_utf8(path).parent_path() == scratch_folder;
    };
    if (!document.reader.ends_with(".lua")) {
        if (!document.reader.empty()) {
            job.from = document.reader;
        }
    } else if (from != "txt") {
        return refused(kOptionNames.reader, document.reader);
    }
    // Our plain-text reader runs below as the engine allows it.
    if (document.reading_filter &&
        !(in_scratch(*document.reading_filter) &&
          path_from_utf8(*document.reading_filter).filename() == path_from_utf8(std::string(kReadingFilterName)))) {
        return refused(kOptionNames.lua_filter, *document.reading_filter);
    }
    // The reading filter vets pictures by their paths on this machine, which
    // the engine does not see; the engine is handed only pictures vetted the
    // same way, and no other file. The resource path is not needed either:
    // the engine looks beside the source it was handed, where it may find
    // exactly the resources of the job.
    job.standalone = document.standalone;
    for (const std::string& filter : document.lua_filters) {
        if (!in_scratch(filter)) {
            return refused(kOptionNames.lua_filter, filter);
        }
        auto text = read_bounded(filter, 1024 * 1024);
        if (!text) {
            return std::unexpected(text.error());
        }
        job.filters.push_back({plain_name(utf8_from_path(path_from_utf8(filter).filename())), std::move(*text)});
    }
    if (!document.pdf_engine_options.empty()) {
        return refused(kOptionNames.pdf_engine_option, document.pdf_engine_options.front());
    }
    for (const std::string& header : document.headers) {
        if (job.to != "html" || !in_scratch(header)) {
            return refused(kOptionNames.header, header);
        }
        auto text = read_bounded(header, 1024 * 1024);
        if (!text) {
            return std::unexpected(text.error());
        }
        job.filters.push_back(header_filter(utf8_from_path(path_from_utf8(header).stem()), *text));
    }
    if (!document.extract_media.empty()) {
        if (!plain_part(document.extract_media) ||
            path_from_utf8(document.extract_media) != path_from_utf8(document.extract_media).filename()) {
            return refused(kOptionNames.extract_media, document.extract_media);
        }
        job.extract_media = document.extract_media;
    }
    if (from == "txt") {
        // The engine takes no reader of ours: the same reader runs as the
        // first filter, on the text handed over beside an empty source of the
        // same name, which is all its own reader sees.
        EngineFile text{job.input.path + ".text", std::move(job.input.bytes)};
        job.input.bytes.clear();
        job.from = "markdown";
        job.filters.insert(job.filters.begin(), plain_text_filter(text.path));
        job.resources.push_back(std::move(text));
    }
    return job;
}

namespace {

ConvertResult failed_result(std::string message) { return {false, std::move(message), {}}; }

}  // namespace

std::expected<EngineOutcome, ConvertResult> convert_by_engine(BuiltinEngine& engine, const std::string& input,
                                                            const std::string& source, std::string_view from,
                                                            std::string_view to, const DocumentOptions& document,
                                                            const std::string& extract_media,
                                                            const std::string& scratch,
                                                            const ConvertContext& context) {
    const std::stop_token stop = context.stop;
    const EnginePhaseReport report =
        context.engine_phase ? EnginePhaseReport(context.engine_phase) : EnginePhaseReport([](EnginePhase) {});
    auto job = engine_job(source, from, to, document, scratch);
    if (!job) {
        return std::unexpected(failed_result(concat({kFailed, job.error()})));
    }
    if (!extract_media.empty()) {
        job->extract_media = extract_media;
    }
    // The engine reads nothing of its own: the pictures a text source names
    // are listed by a first pass, vetted and read here, and handed over.
    // Plain text names no pictures. The pass reads the whole source again,
    // so it is left out where the source cannot name one.
    // The filter also runs where no picture is named: it takes out the style
    // sheets the engine was not handed.
    if (is_text_source(from) && from != "txt") {
        if (may_name_pictures(*job)) {
            auto listing = engine.run(picture_listing_job(*job), stop, report);
            if (stop.stop_requested()) {
                return std::unexpected(stopped_result());
            }
            if (listing && listing->success) {
                job->resources =
                    pictures_to_hand_over(listing->output, utf8_from_path(path_from_utf8(input).parent_path()));
            }
        }
        job->filters.insert(job->filters.begin(), handed_pictures_filter(job->resources, to));
    }
    auto outcome = engine.run(*job, stop, report);
    if (stop.stop_requested()) {
        return std::unexpected(stopped_result());
    }
    if (!outcome) {
        return std::unexpected(failed_result(concat({kFailed, outcome.error()})));
    }
    if (!outcome->success) {
        return std::unexpected(failed_result(concat({kFailed, decode_utf8_lossy(outcome->errors)})));
    }
    return std::move(*outcome);
}

std::expected<void, std::string> write_engine_outcome(const EngineOutcome& outcome,
                                                      const std::string& file,
                                                      const std::string& folder,
                                                      const std::string& media_name) {
    auto write = [](const fs::path& path, const std::string& bytes) -> std::expected<void, std::string> {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            return std::unexpected(utf8_from_path(path) + ": 无法写入");
        }
        return {};
    };
    if (auto written = write(path_from_utf8(file), outcome.output); !written) {
        return written;
    }
    for (const EngineFile& media : outcome.media) {
        // Only below the media folder, part by part: the engine's paths are
        // its own text, never trusted to stay inside.
        fs::path target = path_from_utf8(folder);
        std::size_t start = 0;
        std::size_t parts = 0;
        bool sound = !folder.empty() && !media_name.empty();
        while (sound) {
            const std::size_t slash = media.path.find('/', start);
            const std::string part = media.path.substr(start, slash == std::string::npos ? slash : slash - start);
            sound = plain_part(part) && (parts > 0 || part == media_name);
            target /= path_from_utf8(part);
            ++parts;
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
        if (!sound || parts < 2) {
            return std::unexpected("内置转换引擎给出了无效的图片路径: " + media.path);
        }
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error) {
            return std::unexpected(utf8_from_path(target.parent_path()) + ": " + error.message());
        }
        if (auto written = write(target, media.bytes); !written) {
            return written;
        }
    }
    return {};
}

}  // namespace corvessa
