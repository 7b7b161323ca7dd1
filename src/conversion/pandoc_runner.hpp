// Naming the PDF engine and running the converter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvessa {

// `stdout` and `stderr` are macros in <cstdio>, hence the _bytes suffix.
struct PandocRun {
    std::optional<std::string> start_error;  // set when the program could not be started
    std::uint32_t exit_code = 0;             // meaningful only without start_error
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// The first existing wkhtmltopdf of the known paths, else the bare name.
std::string find_pdf_engine();

// The system's temporary directory with one trailing separator.
std::string temp_directory();

// Starts program with args (each arrives as one argument), stdin on the null
// device, TEMP/TMP/TMPDIR set to temp_directory(); drains both pipes together
// and returns when the program has ended or failed to start.
PandocRun run_pandoc(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvessa
