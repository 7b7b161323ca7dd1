// The conversion command: format keys, the converter's argument list and
// convert_file itself.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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
};

// True when key is exactly one of the sixteen keys the converter is asked for.
bool is_supported_format(std::string_view key);

// The converter's own name for a key: md, txt and tex are renamed, every
// other key is its own name.
std::string_view pandoc_format_name(std::string_view key);

// input -f <from> -t <to> -o output [--pdf-engine=<engine> when to is "pdf"].
std::vector<std::string> build_pandoc_args(const std::string& input, const std::string& output,
                                           std::string_view from, std::string_view to);

// The answer of a conversion that was stopped on request.
inline constexpr std::string_view kStoppedMessage = "已停止转换";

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

// Never throws for a failed conversion: every failure is a result with
// success false and a message.
ConvertResult convert_file(ConvertRequest request, const ConvertContext& context = {});

}  // namespace corvessa
