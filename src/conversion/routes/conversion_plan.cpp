/*
 * Chooses the converter, the PDF path and the source reader once, from whether Pandoc is found and
 * what the context lends.
 */
#include "conversion/routes/conversion_plan.hpp"

#include <optional>
#include <utility>

#include "conversion/convert_messages.hpp"
#include "conversion/pandoc/pandoc_locator.hpp"
#include "conversion/routes/pdf_two_step.hpp"

namespace corvessa {

std::expected<ConversionPlan, ConvertResult> plan_conversion(std::string_view from, std::string_view to,
                                                             const ConvertContext& context) {
    ConversionPlan plan;
    // Lending an engine is enough to read a PDF source with its reader, whichever converter then
    // runs.
    if (from == "pdf" && context.engine != nullptr) {
        plan.reader = Reader::pdf_reader;
    }
    const bool pdf = to == "pdf";
    std::optional<std::string> program = locate_pandoc();
    // With no engine lent, a missing Pandoc still plans the installed route under the bare name,
    // so its start error becomes the answer.
    if (program || context.engine == nullptr) {
        plan.converter = Converter::installed;
        plan.program = program ? std::move(*program) : std::string(kPandocBareName);
        if (pdf) {
            // The printer is chosen only when one is lent and wkhtmltopdf is missing; with no
            // printer, the PDF engine is planned even if absent.
            plan.pdf = context.printer != nullptr && !pdf_engine_installed() ? PdfPath::printer : PdfPath::pdf_engine;
        }
        return plan;
    }
    plan.converter = Converter::engine;
    if (pdf) {
        // A PDF engine of its own needs the installed converter to drive it:
        // the built-in engine's page is printed instead.
        if (context.printer == nullptr) {
            return std::unexpected(ConvertResult{false, concat({kFailed, kEngineNeedsPrinter}), {}});
        }
        plan.pdf = PdfPath::printer;
    }
    return plan;
}

}  // namespace corvessa
