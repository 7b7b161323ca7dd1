// A PDF without wkhtmltopdf: the converter writes a standalone HTML page into
// the scratch folder and a web engine lent by the caller prints it.
#pragma once

#include <string>
#include <string_view>

#include "conversion/convert_records.hpp"
#include "conversion/routes/conversion_plan.hpp"

namespace corvessa {

// True when wkhtmltopdf is at one of its known places or on the search path,
// so that the converter can run it itself.
bool pdf_engine_installed();

// True when the search path holds the program (with ".exe" on Windows).
bool program_on_search_path(std::string_view name);

// What a page needs to be printed: the text of its <title>, entities of the
// converter's escaping decoded; empty when it has none.
std::string page_title(std::string_view html);

// What the writing run reads: the source itself, or the tree that a
// sandboxed read step wrote from it.
struct DocumentRead {
    std::string path;
    std::string_view format;  // a format key, or "json" for a read step's tree
    bool apart = false;       // read by a run of its own
};

// Prints `page_path`, an HTML page inside `scratch` (the only folder the
// print may read), with context.printer to a hidden name beside `output`,
// titled as the page, and moves it into place only when the print succeeded.
// A stop request answers kStoppedMessage and leaves nothing.
ConvertResult print_page(const std::string& page_path, const std::string& output,
                         const ConvertRequest& request, const std::string& scratch,
                         const ConvertContext& context);

// Writes an HTML page "page.html" in `scratch` from `read`, with the document
// options a PDF gets (pictures inside the page), by the plan's converter,
// then prints it (print_page). `input` and `output` are absolute.
ConvertResult convert_by_printing(const ConversionPlan& plan, const DocumentRead& read,
                                  const std::string& input, const std::string& output,
                                  const ConvertRequest& request, const std::string& scratch,
                                  const ConvertContext& context);

}  // namespace corvessa
