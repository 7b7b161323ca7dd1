// One conversion's route, decided before anything runs: which converter,
// which way a PDF is made and which reader reads the source. convert_file and
// its routes follow it; no step changes course on what a run answered.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "conversion/convert_records.hpp"

namespace corvessa {

enum class Converter {
    installed,  // an installed Pandoc, started as a child process
    engine,     // the built-in engine the caller lends
};

enum class PdfPath {
    none,        // the target is no PDF
    pdf_engine,  // the converter runs wkhtmltopdf itself
    printer,     // an HTML page is written and the caller's printer prints it
};

enum class Reader {
    pandoc,      // the converter's own readers (plain text: ours, run by it)
    pdf_reader,  // the web engine's PDF reader, into an HTML document first
};

struct ConversionPlan {
    Converter converter = Converter::installed;
    std::string program;  // with Converter::installed: the program to start
    PdfPath pdf = PdfPath::none;
    Reader reader = Reader::pandoc;
};

// Looks for the converter once. A Pandoc found here converts; without one
// the caller's built-in engine does, or, when the caller lends none, the
// bare name is started and its start error is the answer. A PDF is printed
// by the caller's printer when wkhtmltopdf is not installed or the engine
// converts. If the converter found here is gone by the time it starts, that
// start error is the answer: the plan is not made again.
// A PDF source is read by the web engine's reader when the caller lends an
// engine; without one the converter's own answer stands.
// An error is the whole answer: a PDF by the built-in engine needs a printer.
std::expected<ConversionPlan, ConvertResult> plan_conversion(std::string_view from, std::string_view to,
                                                             const ConvertContext& context);

}  // namespace corvessa
