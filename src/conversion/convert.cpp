#include "conversion/convert.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "conversion/pandoc_locator.hpp"
#include "conversion/pandoc_runner.hpp"
#include "conversion/utf8.hpp"

namespace corvessa {

namespace {

constexpr std::array<std::string_view, 16> kSupportedFormats = {
    "md",  "markdown", "txt",  "tex",  "latex", "pdf", "docx", "odt",
    "rtf", "html",     "epub", "json", "rst",   "org", "csv",  "mediawiki",
};

constexpr std::string_view kUnsupported = "不支持的格式: ";
constexpr std::string_view kCannotStart = "Pandoc 未安装或无法运行: ";
constexpr std::string_view kSucceeded = "转换成功: ";
constexpr std::string_view kFailed = "转换失败: ";

// Start and end of the converter's error output in a failure message: enough
// to read, small enough for the page to draw.
constexpr std::size_t kShownErrorLimit = 64 * 1024;

std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (auto part : parts) {
        size += part.size();
    }
    std::string text;
    text.reserve(size);
    for (auto part : parts) {
        text.append(part);
    }
    return text;
}

}  // namespace

bool is_supported_format(std::string_view key) {
    return std::ranges::find(kSupportedFormats, key) != kSupportedFormats.end();
}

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
    args.reserve(8);
    args.push_back(input);
    args.emplace_back("-f");
    args.emplace_back(pandoc_format_name(from));
    args.emplace_back("-t");
    args.emplace_back(pandoc_format_name(to));
    args.emplace_back("-o");
    args.push_back(output);
    if (to == "pdf") {
        args.push_back("--pdf-engine=" + find_pdf_engine());
    }
    return args;
}

ConvertResult convert_file(ConvertRequest request) {
    if (!is_supported_format(request.from) || !is_supported_format(request.to)) {
        return {false, concat({kUnsupported, request.from, " -> ", request.to}), {}};
    }

    // Two statements: the order of evaluation of call arguments is unspecified,
    // and the converter is looked up before the PDF engine.
    const std::string program = find_pandoc();
    RunOptions options;
    options.keep_stdout = false;            // never shown
    options.stderr_limit = kShownErrorLimit;
    PandocRun run =
        run_pandoc(program, build_pandoc_args(request.input, request.output, request.from, request.to), options);

    if (run.start_error) {
        return {false, concat({kCannotStart, *run.start_error}), {}};
    }
    if (run.exit_code == 0) {
        std::string message = concat({kSucceeded, request.output});
        return {true, std::move(message), std::move(request.output)};
    }
    return {false, concat({kFailed, decode_utf8_lossy(run.stderr_bytes)}), {}};
}

}  // namespace corvessa
