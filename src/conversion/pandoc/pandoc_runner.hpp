// Naming the PDF engine and running the converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// The start error of a program that is nowhere to be found.
inline constexpr std::string_view kProgramNotFound = "program not found";

// `stdout` and `stderr` are macros in <cstdio>, hence the _bytes suffix.
struct PandocRun {
    std::optional<std::string> start_error;  // set when the program could not be started
    std::uint32_t exit_code = 0;             // meaningful only without start_error
    bool stopped = false;                    // ended (or never started) on a stop request
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// How one run treats the converter's surroundings and what it writes.
struct RunOptions {
    std::string working_directory;        // folder the converter runs in; empty keeps the program's own
    bool keep_stdout = true;              // false: standard output is drained and thrown away
    std::size_t stderr_limit = SIZE_MAX;  // most bytes of standard error kept: its start and its end around a mark saying what was left out
    // A request ends the converter with everything it started and returns
    // promptly with `stopped` set; one made before the start starts nothing.
    std::stop_token stop;
};

// Prepares what starting a converter needs that is cheapest to prepare while
// the program is small (on Linux: the process that keeps converters from
// outliving the program). Optional: the first conversion does it otherwise.
void prepare_converter_start() noexcept;

// The first existing wkhtmltopdf of the known paths, else the bare name.
std::string find_pdf_engine();

// The system's temporary directory with one trailing separator.
std::string temp_directory();

// True when run_pandoc, given the bare program name `name`, would find a
// program of that name to start by its own search.
bool program_found_by_name(const std::string& name);

// Starts program with args (each arrives as one argument), stdin on the null
// device, TEMP/TMP/TMPDIR set to temp_directory(); drains both pipes together
// and returns when the program has ended or failed to start.
PandocRun run_pandoc(const std::string& program, const std::vector<std::string>& args);

// The same with options; a working directory that cannot be entered is a
// start error.
PandocRun run_pandoc(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options);

}  // namespace corvessa
