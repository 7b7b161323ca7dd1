#include "conversion/pandoc/pandoc_runner.hpp"

#include <array>
#include <string_view>

#include "conversion/pandoc/pandoc_locator.hpp"

namespace corvessa {

std::string find_pdf_engine() {
    // The same four places on every platform; the POSIX paths name folders
    // below the current drive's root on Windows.
    constexpr std::array<std::string_view, 4> kCandidates = {
        R"(C:\Program Files\wkhtmltopdf\bin\wkhtmltopdf.exe)",
        R"(C:\Program Files (x86)\wkhtmltopdf\bin\wkhtmltopdf.exe)",
        "/usr/bin/wkhtmltopdf",
        "/usr/local/bin/wkhtmltopdf",
    };
    for (auto candidate : kCandidates) {
        std::string path(candidate);
        if (path_exists(path)) {
            return path;
        }
    }
    return "wkhtmltopdf";
}

PandocRun run_pandoc(const std::string& program, const std::vector<std::string>& args) {
    return run_pandoc(program, args, RunOptions{});
}

}  // namespace corvessa
