// The platform side of the command line: its arguments, the console it was
// started from, and Ctrl+C and termination signals turned into a stop
// request (console_posix.cpp, console_win32.cpp).
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "conversion/routes/builtin_engine.hpp"
#include "conversion/routes/pdf_printer.hpp"
#include "main/cli/command_line.hpp"

namespace corvessa {

// The arguments after the program's own name. On Windows they are read from
// the system's UTF-16 command line, and one that is not valid text is an
// error rather than a silently different path.
std::expected<std::vector<std::string>, UsageError> program_arguments(int argc, char** argv);

// Standard output and error as the user sees them. On Windows the
// GUI-subsystem program attaches to the console of its parent for them,
// unless they were redirected; text goes to a console as UTF-16 and to a
// file or pipe as UTF-8 bytes.
std::unique_ptr<Console> attach_console();

// Ctrl+C, SIGINT, SIGTERM and SIGHUP (on Windows the console's Ctrl+C,
// Ctrl+Break and close events) request a stop instead of ending the program
// on the spot, so that a conversion can clean up. One at a time; a signal
// that whoever started the program set to be ignored stays ignored.
class InterruptStop {
public:
    InterruptStop();
    ~InterruptStop();
    InterruptStop(const InterruptStop&) = delete;
    InterruptStop& operator=(const InterruptStop&) = delete;

    std::stop_token token() const;
    // 128 + the signal's number once one came (kExitInterrupted for Ctrl+C), else 0.
    int exit_status() const;
    // The run is over: on Windows a console close waiting for it may end the process now.
    void finished();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The web engine's printer that PDF conversions get when no wkhtmltopdf is
// installed; null where the platform has none for the command line yet (PDF
// then needs wkhtmltopdf, and the conversion says so).
std::unique_ptr<PdfPrinter> command_line_pdf_printer();

// The built-in engine that conversions get when no Pandoc is found, sharing
// `printer`'s toolkit thread (as command_line_pdf_printer made it) where the
// platform needs one; null where the program has none for the command line.
// Destroyed before the printer.
std::unique_ptr<BuiltinEngine> command_line_builtin_engine(PdfPrinter* printer);

}  // namespace corvessa
