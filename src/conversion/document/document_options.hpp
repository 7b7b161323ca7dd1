// What a conversion asks of the converter beyond the plain format list of
// build_pandoc_args, so that the result keeps what the source holds: its
// pictures, and a whole document with its title block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// Names the PDF reader's output takes inside the scratch folder: the
// options treat that document as one that holds its pictures.
inline constexpr std::string_view kPdfDocumentName = "pdf-source.html";
inline constexpr std::string_view kPdfPictureFolder = "pdf-pictures";

// Whether the source is read by a converter run of its own before the run
// that writes the result: for readers that can bring in other files, and for
// results whose pictures the converter gathers before any filter runs.
bool reads_apart(std::string_view from, std::string_view to);

// Whether the reading filter opens files the document names (pictures, style
// sheets); else the target only names them, and they stay as written. The
// PDF reader's document in the scratch folder holds its pictures, as a
// container does.
bool reads_named_files(const std::string& input, std::string_view from, std::string_view to,
                       const std::string& scratch);

// That first run: the source is read, in the converter's sandbox, into the
// converter's own document tree. Include directives reach only the files
// listed (those inside the source's folder). The reading filter, which every
// conversion runs first, lets in only pictures, names the language of
// untagged Chinese text and, for a PDF, prints the document's title on the
// standard output.
struct ReadStep {
    std::vector<std::string> args;  // the whole argument list
    std::string working_directory;
    std::string tree;               // the document tree it writes, read by the second run as "json"
};

// `input` is the user's source (its folder is the document's folder),
// `source` the file to read (the source or its UTF-8 copy); both absolute.
ReadStep read_step(const std::string& input, const std::string& source, std::string_view from,
                   std::string_view to, const std::string& scratch);

// The file name of the reading filter that every single-run conversion gets
// first; it vets pictures by their paths on this machine.
inline constexpr std::string_view kReadingFilterName = "reading.lua";

// What the run that writes the result is told beyond the format list, as
// values: the installed converter gets them as arguments (document_arguments),
// the built-in engine as its job (engine_job). Paths are absolute unless said.
struct DocumentOptions {
    // Read in this run: the reader of our own for plain text, named relative
    // to the scratch folder where such a run takes place; empty for the
    // converter's reader of the source format.
    std::string reader;
    // Read in this run: the reading filter, before every other filter. Empty
    // when it could not be written, which fails the run; none when the
    // source was read apart.
    std::optional<std::string> reading_filter;
    std::string resource_path;               // where pictures named in the text are looked for; empty: not set
    bool standalone = false;                 // a whole document with its title block
    std::vector<std::string> lua_filters;    // after the reading filter, in order
    std::vector<std::string> pdf_engine_options;
    std::vector<std::string> headers;        // included in an HTML page's head
    std::string extract_media;               // a folder name for the pictures, relative to working_directory
    std::string working_directory;           // the folder the converter runs in
    bool prints_title = false;               // the run prints the title for finish_document
};

// The converter's spelling of each option, as document_arguments writes it.
struct DocumentOptionNames {
    std::string_view reader = "--from=";
    std::string_view lua_filter = "--lua-filter=";
    std::string_view resource_path = "--resource-path=";
    std::string_view standalone = "--standalone";
    std::string_view pdf_engine_option = "--pdf-engine-opt=";
    std::string_view header = "--include-in-header=";
    std::string_view extract_media = "--extract-media=";
};
inline constexpr DocumentOptionNames kOptionNames{};

// The options as the installed converter's arguments, appended after the
// format list. Every path goes inside an "--option=value" argument, never
// where the converter could take it for an option of its own.
std::vector<std::string> document_arguments(const DocumentOptions& options);

// Options of the run that writes the result; with `read_apart` it reads the
// read step's tree, else the source and runs the reading filter itself.
// `input` and `output` are absolute paths, `from` and `to` supported format
// keys; `scratch` is a private folder, removed after the run, where the
// converter may leave what it likes.
DocumentOptions document_options(const std::string& input, const std::string& output,
                                 std::string_view from, std::string_view to,
                                 const std::string& scratch, bool read_apart);

// Done to the written result once the converter has succeeded: a PDF gets
// the title the reading filter printed.
void finish_document(const std::string& written, std::string_view to, std::string_view printed);

}  // namespace corvessa
