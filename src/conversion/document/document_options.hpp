// What a conversion asks of the converter beyond the plain format list of
// build_pandoc_args, so that the result keeps what the source holds: its
// pictures, and a whole document with its title block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// Whether the source is read by a converter run of its own before the run
// that writes the result: for readers that can bring in other files, and for
// results whose pictures the converter gathers before any filter runs.
bool reads_apart(std::string_view from, std::string_view to);

// Whether the reading filter opens files the document names (pictures, style
// sheets); else the target only names them, and they stay as written.
bool reads_named_files(std::string_view from, std::string_view to);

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

struct DocumentOptions {
    std::vector<std::string> args;  // appended after the format list
    std::string working_directory;  // the folder the converter runs in
    bool prints_title = false;      // the run prints the title for finish_document
};

// Options of the run that writes the result; with `read_apart` it reads the
// read step's tree, else the source and runs the reading filter itself.
// `input` and `output` are absolute paths, `from` and `to` supported format
// keys; `scratch` is a private folder, removed after the run, where the
// converter may leave what it likes. Every path goes inside an
// "--option=value" argument or after its option, never where the converter
// could take it for an option of its own.
DocumentOptions document_options(const std::string& input, const std::string& output,
                                 std::string_view from, std::string_view to,
                                 const std::string& scratch, bool read_apart);

// Done to the written result once the converter has succeeded: a PDF gets
// the title the reading filter printed.
void finish_document(const std::string& written, std::string_view to, std::string_view printed);

}  // namespace corvessa
