#include "conversion/convert.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "conversion/convert_messages.hpp"
#include "conversion/document/document_options.hpp"
#include "conversion/document/named_files.hpp"
#include "conversion/output/output_staging.hpp"
#include "conversion/output/same_file.hpp"
#include "conversion/output/scratch_folder.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/routes/builtin_engine.hpp"
#include "conversion/routes/conversion_plan.hpp"
#include "conversion/routes/pdf_reader.hpp"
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
    if (folder.empty() || document.working_directory != folder || document.extract_media.empty()) {
        return {};
    }
    const std::filesystem::path relative = path_from_utf8(document.extract_media);
    if (!relative.is_absolute() && relative.has_filename() && relative == relative.filename()) {
        return document.extract_media;
    }
    return {};
}

// The same conversion by the built-in engine: the same options, the source's
// bytes in, the result's bytes out and written whole as the converter's are.
ConvertResult convert_with_engine(BuiltinEngine& engine, const ConvertRequest& request,
                                  const std::string& input, const std::string& source,
                                  const DocumentOptions& document, StagedOutput& staged,
                                  const std::string& media, const std::string& scratch,
                                  const ConvertContext& context) {
    auto outcome = convert_by_engine(engine, input, source, request.from, request.to, document, media, scratch,
                                     context);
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

    // Which converter and which PDF path, decided once; every step follows it.
    auto plan = plan_conversion(request.from, request.to, context);
    if (!plan) {
        return std::move(plan.error());
    }

    // Whatever the converter and the PDF engine leave behind (temporary pages,
    // gathered pictures, a UTF-8 copy of the source) goes with this folder.
    auto scratch = ScratchFolder::create();
    if (!scratch) {
        return {false, concat({kFailed, scratch.error()}), {}};
    }
    std::string input = absolute_path(request.input);
    const std::string output = absolute_path(request.output);
    // Pandoc reads no PDF: the engine's reader turns it into an HTML document
    // in the scratch folder, and the conversion goes on from that.
    if (plan->reader == Reader::pdf_reader) {
        auto document = read_pdf_source(input, scratch->path(), context);
        if (!document) {
            return std::move(document.error());
        }
        input = std::move(*document);
        request.from = "html";
    }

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

    // The files the document names are listed first, and only regular ones
    // may be opened by the runs below. The built-in engine is handed only
    // regular files, by its own check.
    if (plan->converter == Converter::installed) {
        PandocRun listing =
            list_named_files(plan->program, input, source, request.from, request.to, scratch->path(), options);
        if (listing.stopped || context.stop.stop_requested()) {
            return stopped_result();
        }
        if (listing.start_error || listing.exit_code != 0) {
            return failed(listing);
        }
    }

    // A source that could bring in files from outside its folder is read on
    // its own first, in the converter's sandbox. The built-in engine reads
    // the document itself, and it sees no file but those handed to it.
    std::string printed;  // what the reading filter printed
    DocumentRead read{source, request.from, false};
    if (plan->converter == Converter::installed && reads_apart(request.from, request.to)) {
        ReadStep reading = read_step(input, source, request.from, request.to, scratch->path());
        options.working_directory = std::move(reading.working_directory);
        PandocRun run = run_pandoc(plan->program, reading.args, options);
        if (run.stopped || context.stop.stop_requested()) {
            return stopped_result();
        }
        if (run.start_error || run.exit_code != 0) {
            return failed(run);
        }
        printed = std::move(run.stdout_bytes);
        read = {std::move(reading.tree), "json", true};
    }

    if (plan->pdf == PdfPath::printer) {
        return convert_by_printing(*plan, read, input, output, request, scratch->path(), context);
    }

    // The converter writes beside the output under another name; only a
    // success replaces what was there. When it also writes a folder of
    // pictures named in the text, both go into a hidden folder of their own.
    DocumentOptions document =
        document_options(input, output, request.from, request.to, scratch->path(), read.apart);
    const bool with_media =
        !media_written_into(document, utf8_from_path(path_from_utf8(output).parent_path())).empty();
    auto staged = with_media ? StagedOutput::create_with_folder(output) : StagedOutput::create(output);
    if (!staged) {
        return {false, concat({kFailed, staged.error()}), {}};
    }
    if (with_media) {
        document = document_options(input, staged->file(), request.from, request.to, scratch->path(), read.apart);
    }
    const std::string media = media_written_into(document, staged->folder());

    if (plan->converter == Converter::engine) {
        return convert_with_engine(*context.engine, request, input, source, document, *staged, media,
                                   scratch->path(), context);
    }
    std::vector<std::string> args = build_pandoc_args(read.path, staged->file(), read.format, request.to);
    std::ranges::move(document_arguments(document), std::back_inserter(args));
    options.working_directory = std::move(document.working_directory);
    options.keep_stdout = document.prints_title;  // else never shown
    PandocRun run = run_pandoc(plan->program, args, options);

    if (run.stopped || context.stop.stop_requested()) {
        return stopped_result();
    }
    if (run.start_error || run.exit_code != 0) {
        return failed(run);
    }
    if (!read.apart) {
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
