// Conversion from the command line: `corvessa convert INPUT OUTPUT [--from KEY]
// [--to KEY]` runs the same conversion service as the window, without one.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "conversion/convert.hpp"

namespace corvessa {

// Exit statuses of a run from the command line.
inline constexpr int kExitConverted = 0;
inline constexpr int kExitConversionFailed = 1;
inline constexpr int kExitUsage = 2;
// A stop asked for from outside: 128 + the signal's number, as shells report
// a program ended by it; Ctrl+C on Windows gives the SIGINT figure too.
inline constexpr int kExitInterrupted = 130;

struct ShowHelp {};
struct ShowVersion {};
struct ConvertInvocation {
    // input and output as given; relative ones are taken from the current folder.
    ConvertRequest request;
};
using Invocation = std::variant<ShowHelp, ShowVersion, ConvertInvocation>;

// One line saying what is wrong with the arguments.
struct UsageError {
    std::string problem;
};

// args: the program's arguments after its own name, as UTF-8 (or the system's
// bytes on POSIX). Empty args are the window's case and not parsed here.
std::expected<Invocation, UsageError> parse_command_line(std::span<const std::string> args);

// The format key a file name implies: the text after the last '.' of its last
// component, ASCII letters lower-cased; empty when there is none.
std::string format_key_of(std::string_view path);

std::string usage_text();  // the short form shown after a usage error
std::string help_text();   // --help
std::string version_text();

// Text written to a terminal: control characters other than tab and line
// feed (escape sequences from a document's error output, say) become U+FFFD,
// so that nothing can redraw the user's screen; bytes that are not UTF-8 pass.
std::string printable_text(std::string_view text);

// The console the program was started from; implemented per platform.
class Console {
public:
    virtual ~Console() = default;
    virtual void out(std::string_view utf8) = 0;
    virtual void err(std::string_view utf8) = 0;
};

// What one run needs from outside, so that the run can be tested with stand-ins.
struct CommandLineRun {
    Console& console;
    // Triggered by Ctrl+C or a termination signal.
    std::stop_token stop;
    // The status to exit with after such a stop; read once the conversion ended.
    std::function<int()> stopped_status;
    std::function<ConvertResult(ConvertRequest, const ConvertContext&)> convert;
    // Prints PDFs when no wkhtmltopdf is found; may be null.
    PdfPrinter* printer = nullptr;
    // Converts when no Pandoc is found; may be null.
    BuiltinEngine* engine = nullptr;
};

// Runs what the arguments ask for and answers the exit status.
int run_invocation(const std::expected<Invocation, UsageError>& invocation, CommandLineRun& run);

}  // namespace corvessa
