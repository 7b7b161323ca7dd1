#include "conversion/convert.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "conversion/convert_messages.hpp"
#include "conversion/document/document_options.hpp"
#include "conversion/output/output_staging.hpp"
#include "conversion/output/same_file.hpp"
#include "conversion/output/scratch_folder.hpp"
#include "conversion/pandoc/pandoc_locator.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/routes/builtin_engine.hpp"
#include "conversion/routes/pdf_two_step.hpp"
#include "conversion/text/terminal_text.hpp"
#include "conversion/text/text_encoding.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

// The converter runs in a folder of its own, so a relative path from a direct
// caller is made absolute against the program's current folder, where it
// meant to point. Absolute paths stay exactly as given.
std::string absolute_path(const std::string& path) {
    const std::filesystem::path native = path_from_utf8(path);
    if (path.empty() || native.is_absolute()) {
        return path;
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(native, error);
    return error ? path : utf8_from_path(absolute);
}

// The folder of pictures the converter is asked to write, by a plain name,
// into `folder`, where it runs; empty when none.
std::string media_written_into(const DocumentOptions& document, const std::string& folder) {
    if (folder.empty() || document.working_directory != folder) {
        return {};
    }
    constexpr std::string_view kExtractMedia = "--extract-media=";
    for (const std::string& arg : document.args) {
        if (arg.starts_with(kExtractMedia)) {
            const std::string name = arg.substr(kExtractMedia.size());
            const std::filesystem::path relative = path_from_utf8(name);
            if (!relative.is_absolute() && relative.has_filename() && relative == relative.filename()) {
                return name;
            }
        }
    }
    return {};
}

// The same conversion by the built-in engine: the same options, the source's
// bytes in, the result's bytes out and written whole as the converter's are.
ConvertResult convert_with_engine(BuiltinEngine& engine, const ConvertRequest& request,
                                  const std::string& input, const std::string& source,
                                  const std::vector<std::string>& document_args, StagedOutput& staged,
                                  const std::string& media, const std::string& scratch,
                                  const ConvertContext& context) {
    auto outcome = convert_by_engine(engine, input, source, request.from, request.to, document_args, media,
                                     scratch, context);
    if (!outcome) {
        return std::move(outcome.error());
    }
    if (auto written = write_engine_outcome(*outcome, staged.file(), staged.folder(), media); !written) {
        return {false, concat({kFailed, written.error()}), {}};
    }
    if (auto placed = staged.commit(media); !placed) {
        return {false, concat({kFailed, placed.error()}), {}};
    }
    return {true, concat({kSucceeded, request.output}), request.output};
}

}  // namespace

ConvertResult convert_file(ConvertRequest request, const ConvertContext& context) {
    // The result would replace the document it is made from.
    if (names_same_file(request.input, request.output)) {
        return {false, concat({kFailed, kSameFile}), {}};
    }
    if (!is_supported_format(request.from) || !is_supported_format(request.to)) {
        return {false, concat({kUnsupported, request.from, " -> ", request.to}), {}};
    }
    if (context.stop.stop_requested()) {
        return stopped_result();
    }

    // Separate statements: the order of evaluation of call arguments is
    // unspecified, and the converter is looked up before the PDF engine.
    const std::string program = find_pandoc();

    // Whatever the converter and the PDF engine leave behind (temporary pages,
    // gathered pictures, a UTF-8 copy of the source) goes with this folder.
    auto scratch = ScratchFolder::create();
    if (!scratch) {
        return {false, concat({kFailed, scratch.error()}), {}};
    }
    const std::string input = absolute_path(request.input);
    const std::string output = absolute_path(request.output);

    std::string source = input;
    if (is_text_source(request.from)) {
        auto readable = readable_text_source(input, utf8_from_path(path_from_utf8(scratch->path()) / "source"));
        if (!readable) {
            return {false, concat({kFailed, readable.error()}), {}};
        }
        source = std::move(*readable);
    }
    if (context.stop.stop_requested()) {
        return stopped_result();
    }

    RunOptions options;
    options.stderr_limit = kShownErrorLimit;
    options.stop = context.stop;
    auto failed = [](const PandocRun& run) -> ConvertResult {
        if (run.start_error) {
            return {false, concat({kCannotStart, *run.start_error}), {}};
        }
        // The PDF engine draws progress bars for a terminal.
        return {false, concat({kFailed, settle_carriage_returns(decode_utf8_lossy(run.stderr_bytes))}), {}};
    };

    // A source that could bring in files from outside its folder is read on
    // its own first, in the converter's sandbox.
    std::string printed;  // what the reading filter printed
    std::string read = source;
    std::string_view read_as = request.from;
    bool apart = reads_apart(request.from, request.to);
    if (apart) {
        ReadStep reading = read_step(input, source, request.from, request.to, scratch->path());
        options.working_directory = std::move(reading.working_directory);
        PandocRun run = run_pandoc(program, reading.args, options);
        if (run.stopped || context.stop.stop_requested()) {
            return stopped_result();
        }
        if (context.engine != nullptr && run.program_missing) {
            // No converter here: the built-in engine reads the document
            // itself, and it sees no file but those handed to it.
            apart = false;
        } else if (run.start_error || run.exit_code != 0) {
            return failed(run);
        } else {
            printed = std::move(run.stdout_bytes);
            read = std::move(reading.tree);
            read_as = "json";
        }
    }

    // Without wkhtmltopdf a printer lent by the caller makes the PDF.
    if (request.to == "pdf" && context.printer != nullptr && !pdf_engine_installed()) {
        return convert_by_printing(program, DocumentRead{read, read_as, apart}, input, output, request,
                                   scratch->path(), context);
    }

    // The converter writes beside the output under another name; only a
    // success replaces what was there. When it also writes a folder of
    // pictures named in the text, both go into a hidden folder of their own.
    DocumentOptions document =
        document_options(input, output, request.from, request.to, scratch->path(), apart);
    const bool with_media =
        !media_written_into(document, utf8_from_path(path_from_utf8(output).parent_path())).empty();
    auto staged = with_media ? StagedOutput::create_with_folder(output) : StagedOutput::create(output);
    if (!staged) {
        return {false, concat({kFailed, staged.error()}), {}};
    }
    if (with_media) {
        document = document_options(input, staged->file(), request.from, request.to, scratch->path(), apart);
    }
    const std::string media = media_written_into(document, staged->folder());

    std::vector<std::string> args = build_pandoc_args(read, staged->file(), read_as, request.to);
    const auto listed = static_cast<std::ptrdiff_t>(args.size());
    args.insert(args.end(), std::make_move_iterator(document.args.begin()),
                std::make_move_iterator(document.args.end()));
    options.working_directory = std::move(document.working_directory);
    options.keep_stdout = document.prints_title;  // else never shown
    PandocRun run = run_pandoc(program, args, options);

    if (run.stopped || context.stop.stop_requested()) {
        return stopped_result();
    }
    if (context.engine != nullptr && run.program_missing) {
        if (request.to != "pdf") {
            return convert_with_engine(*context.engine, request, input, source, {args.begin() + listed, args.end()},
                                       *staged, media, scratch->path(), context);
        }
        // A PDF engine of its own needs the converter to drive it: the
        // built-in engine's page is printed instead.
        if (context.printer != nullptr) {
            return convert_by_printing(program, DocumentRead{source, request.from, false}, input, output, request,
                                       scratch->path(), context);
        }
        return {false, concat({kFailed, kEngineNeedsPrinter}), {}};
    }
    if (run.start_error || run.exit_code != 0) {
        return failed(run);
    }
    if (!apart) {
        printed = std::move(run.stdout_bytes);
    }
    finish_document(staged->file(), request.to, printed);
    if (auto placed = staged->commit(media); !placed) {
        return {false, concat({kFailed, placed.error()}), {}};
    }
    std::string message = concat({kSucceeded, request.output});
    return {true, std::move(message), std::move(request.output)};
}

}  // namespace corvessa
