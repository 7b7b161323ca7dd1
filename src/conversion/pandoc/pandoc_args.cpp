/*
 * Maps the program's short format keys to pandoc's format names and builds the argument list for
 * one conversion: the input, the -f, -t and -o options, and a PDF engine when the target is "pdf".
 */
#include "conversion/pandoc/pandoc_args.hpp"

#include <algorithm>
#include <array>

#include "conversion/pandoc/pandoc_runner.hpp"

namespace corvessa {

namespace {

// The keys users may give; is_supported_format() checks against this list only.
constexpr std::array<std::string_view, 16> kSupportedFormats = {
    "md",  "markdown", "txt",  "tex",  "latex", "pdf", "docx", "odt",
    "rtf", "html",     "epub", "json", "rst",   "org", "csv",  "mediawiki",
};

}  // namespace

bool is_supported_format(std::string_view key) {
    return std::ranges::find(kSupportedFormats, key) != kSupportedFormats.end();
}

// Three short keys get pandoc's names, so "md" becomes "markdown"; any other key, such as "docx",
// passes through unchanged.
std::string_view pandoc_format_name(std::string_view key) {
    if (key == "md") {
        return "markdown";
    }
    if (key == "txt") {
        return "plain";
    }
    if (key == "tex") {
        return "latex";
    }
    return key;
}

std::vector<std::string> build_pandoc_args(const std::string& input, const std::string& output,
                                           std::string_view from, std::string_view to) {
    std::vector<std::string> args;
    // Seven fixed arguments plus the optional PDF engine.
    args.reserve(8);
    args.push_back(input);
    args.emplace_back("-f");
    args.emplace_back(pandoc_format_name(from));
    args.emplace_back("-t");
    args.emplace_back(pandoc_format_name(to));
    args.emplace_back("-o");
    args.push_back(output);
    // The engine comes from find_pdf_engine() and is passed only for PDF targets.
    if (to == "pdf") {
        args.push_back("--pdf-engine=" + find_pdf_engine());
    }
    return args;
}

}  // namespace corvessa
