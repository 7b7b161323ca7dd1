/*
 * Turns a document into a PDF in two steps: an HTML page is written into the scratch folder, by
 * the built-in engine or by a Pandoc run, then handed to the lent printer. The printer's output is
 * staged beside the target and moved into place only when the print succeeds. convert_by_printing
 * picks the writer from the plan, and when either writer succeeds it goes on to print_page, which
 * reads the page back to take its title. The stop token in the context is checked after each
 * outside run, and a stop wins over any failure that run reported.
 */
#include "conversion/routes/pdf_two_step.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "conversion/convert_messages.hpp"
#include "conversion/document/document_options.hpp"
#include "conversion/output/output_staging.hpp"
#include "conversion/pandoc/pandoc_args.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/routes/builtin_engine.hpp"
#include "conversion/routes/pdf_printer.hpp"
#include "conversion/text/terminal_text.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPageName = "page.html";
// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, so
// page_title then answers no title.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool pdf_engine_installed() {
    // Any answer from find_pdf_engine other than the bare name counts as installed; the bare name
    // counts only when the search path holds it.
    return find_pdf_engine() != "wkhtmltopdf" || program_on_search_path("wkhtmltopdf");
}

std::string page_title(std::string_view html) {
    const std::size_t open = html.find("<title>");
    if (open == std::string_view::npos) {
        return {};
    }
    const std::size_t start = open + std::string_view("<title>").size();
    // Only the first <title> is used, and a missing close tag gives no title rather than the rest
    // of the page.
    const std::size_t close = html.find("</title>", start);
    if (close == std::string_view::npos) {
        return {};
    }
    const std::string_view escaped = html.substr(start, close - start);
    constexpr std::array<std::pair<std::string_view, char>, 6> kEntities = {{
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''},
    }};
    std::string title;
    // Decodes only the six listed entities; any other, such as "&nbsp;", is copied as written.
    // Example: "A &amp; B&#39;s" becomes "A & B's".
    for (std::size_t i = 0; i < escaped.size();) {
        bool decoded = false;
        if (escaped[i] == '&') {
            for (const auto& [entity, character] : kEntities) {
                if (escaped.substr(i).starts_with(entity)) {
                    title.push_back(character);
                    i += entity.size();
                    decoded = true;
                    break;
                }
            }
        }
        if (!decoded) {
            title.push_back(escaped[i++]);
        }
    }
    return title;
}

ConvertResult print_page(const std::string& page_path, const std::string& output,
                         const ConvertRequest& request, const std::string& scratch,
                         const ConvertContext& context) {
    // What the print wrote goes with the staged output unless it is moved
    // into place.
    auto staged = StagedOutput::create(output);
    if (!staged) {
        return {false, concat({kFailed, staged.error()}), {}};
    }
    const PdfPrintJob job{
        .html_path = page_path,
        .pdf_path = staged->file(),
        .read_scope = scratch,
        .title = page_title(read_file(path_from_utf8(page_path))),
    };
    // The stop is checked before the print's own answer, so a print cut short by a stop reports
    // stopped, not failed.
    auto printed = context.printer->print(job, context.stop);
    if (context.stop.stop_requested()) {
        return stopped_result();
    }
    if (!printed) {
        return {false, concat({kFailed, printed.error()}), {}};
    }
    // Commit is the only step that puts a file at `output`; every earlier return leaves the target
    // as it was.
    if (auto placed = staged->commit(); !placed) {
        return {false, concat({kFailed, placed.error()}), {}};
    }
    return {true, concat({kSucceeded, request.output}), request.output};
}

ConvertResult convert_by_printing(const ConversionPlan& plan, const DocumentRead& read,
                                  const std::string& input, const std::string& output,
                                  const ConvertRequest& request, const std::string& scratch,
                                  const ConvertContext& context) {
    const fs::path page = path_from_utf8(scratch) / kPageName;
    const std::string page_path = utf8_from_path(page);

    // An HTML page, with what a PDF target is given: the whole document, its
    // pictures written next to the page. The engine options mean nothing here.
    DocumentOptions document = document_options(input, page_path, request.from, "pdf", scratch, read.apart);
    document.pdf_engine_options.clear();
    if (plan.converter == Converter::engine) {
        // The built-in engine writes the page, with the pictures it was
        // handed inside it.
        auto outcome = convert_by_engine(*context.engine, input, read.path, request.from, "html", document, {},
                                         scratch, context);
        // An engine failure is already a whole ConvertResult (failed or stopped) and is passed
        // back as it is.
        if (!outcome) {
            return std::move(outcome.error());
        }
        // The page must be on disk before print_page reads its title and prints it.
        if (auto written = write_engine_outcome(*outcome, page_path, {}, {}); !written) {
            return {false, concat({kFailed, written.error()}), {}};
        }
        return print_page(page_path, output, request, scratch, context);
    }
    std::vector<std::string> args = build_pandoc_args(read.path, page_path, read.format, "html");
    // The document options go after the input, output and format arguments.
    std::ranges::move(document_arguments(document), std::back_inserter(args));
    RunOptions options;
    options.working_directory = std::move(document.working_directory);
    // Pandoc writes the page to page_path, so its standard output is not kept; standard error is
    // capped at kShownErrorLimit for the message.
    options.keep_stdout = false;
    options.stderr_limit = kShownErrorLimit;
    options.stop = context.stop;
    PandocRun run = run_pandoc(plan.program, args, options);
    // The stop is checked before the start error and the exit code, so a run ended by the stop
    // reports stopped rather than failed.
    if (run.stopped || context.stop.stop_requested()) {
        return stopped_result();
    }
    if (run.start_error) {
        return {false, concat({kCannotStart, *run.start_error}), {}};
    }
    if (run.exit_code != 0) {
        // Pandoc's error output is decoded lossily and its carriage-return redraws settled, so the
        // message shows only what a terminal would have left.
        return {false, concat({kFailed, settle_carriage_returns(decode_utf8_lossy(run.stderr_bytes))}), {}};
    }
    return print_page(page_path, output, request, scratch, context);
}

}  // namespace corvessa
