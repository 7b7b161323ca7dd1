// The records of one conversion: what is asked, what a caller lends it, and
// what it answers. Shared by convert_file and its routes.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace corvessa {

class BuiltinEngine;
class PdfPrinter;
enum class EnginePhase;

struct ConvertRequest {
    std::string input;   // source document, passed on unchanged
    std::string output;  // document to write, passed on unchanged
    std::string from;    // source format key
    std::string to;      // target format key
};

struct ConvertResult {
    bool success = false;
    std::string message;      // one line for the user
    std::string output_path;  // the request's output on success, else empty
    bool stopped = false;     // ended on a stop request; the message is kStoppedMessage
};

// The answer of a conversion that was stopped on request.
inline constexpr std::string_view kStoppedMessage = "已停止转换";
inline ConvertResult stopped_result() { return {false, std::string(kStoppedMessage), {}, true}; }

// What a caller lends one conversion besides the request.
struct ConvertContext {
    // A stop request ends the converter with everything it started, leaves
    // nothing behind and answers kStoppedMessage.
    std::stop_token stop;
    // Prints the PDF when no wkhtmltopdf is found; null when the caller has none.
    PdfPrinter* printer = nullptr;
    // Converts when no installed converter can be started; null when the
    // caller has none (the start error is then the answer).
    BuiltinEngine* engine = nullptr;
    // Told where the built-in engine stands while this conversion waits on
    // it (see EnginePhaseReport); empty when the caller does not ask.
    std::function<void(EnginePhase)> engine_phase = {};
};

// What a program lends every conversion it runs; either may be null.
struct ConversionHelpers {
    PdfPrinter* printer = nullptr;
    BuiltinEngine* engine = nullptr;
};

// The context of one conversion: the program's helpers, this conversion's
// stop, and where it tells the engine's phase (empty when nobody asks).
inline ConvertContext conversion_context(const ConversionHelpers& helpers, std::stop_token stop,
                                         std::function<void(EnginePhase)> engine_phase = {}) {
    return {.stop = std::move(stop),
            .printer = helpers.printer,
            .engine = helpers.engine,
            .engine_phase = std::move(engine_phase)};
}

}  // namespace corvessa
