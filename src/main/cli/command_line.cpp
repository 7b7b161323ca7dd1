/*
 * Turns the program's arguments into help, version or a conversion request, and runs that request
 * through the conversion callback it is given, writing results to the console. parse_command_line
 * dispatches on the first argument. parse_convert collects the operands and the --from/--to
 * options, and fills any missing format key from the file's extension through format_key_of.
 * run_invocation maps each outcome to an exit status: usage errors print the problem and the usage
 * text, and a conversion first makes both paths absolute. A stop from outside outranks a failure's
 * text, and every line written passes through printable_text.
 */
#include "main/cli/command_line.hpp"
#include "main/cli/failure_hints.hpp"

#include <optional>

#include "main/app.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

constexpr std::string_view kUsage =
    "用法: corvessa convert INPUT OUTPUT [--from KEY] [--to KEY]\n"
    "      corvessa --help | --version\n";

// Joins a label and the offending value into one usage line.
UsageError problem(std::string_view label, std::string_view detail) {
    std::string text(label);
    text += detail;
    return {std::move(text)};
}

// "--from KEY" or "--from=KEY": which of the two, and the value when attached.
struct OptionName {
    std::string_view name;
    std::optional<std::string_view> attached;
};

// Splits at the first '=', so --from=a=b attaches "a=b".
OptionName split_option(std::string_view arg) {
    const auto equals = arg.find('=');
    if (equals == std::string_view::npos) {
        return {arg, std::nullopt};
    }
    return {arg.substr(0, equals), arg.substr(equals + 1)};
}

std::expected<Invocation, UsageError> parse_convert(std::span<const std::string> args) {
    std::vector<std::string> operands;
    std::optional<std::string> from;
    std::optional<std::string> to;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Arguments shorter than two characters or not starting with '-' are operands, as is
        // everything after "--".
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);  // "-" alone is a file name like any other
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // Help ends parsing at once, so errors in later arguments are never reported.
        if (arg == "--help" || arg == "-h") {
            return ShowHelp{};
        }
        const auto [name, attached] = split_option(arg);
        // Only --from and --to take values, matched on the part before '=', so --from=md and
        // --from md both set from.
        std::optional<std::string>* target = name == "--from" ? &from : name == "--to" ? &to : nullptr;
        if (target == nullptr) {
            return std::unexpected(problem("未知的选项: ", arg));
        }
        // Giving the same option twice is an error; the last one does not win.
        if (target->has_value()) {
            return std::unexpected(problem("选项重复: ", name));
        }
        // A separate value is the next argument taken whole, even one starting with '-'. An
        // attached empty value (--to=) counts as given and is not replaced by the extension.
        if (attached) {
            *target = std::string(*attached);
        } else if (i + 1 < args.size()) {
            *target = args[++i];
        } else {
            return std::unexpected(problem("选项缺少值: ", name));
        }
    }
    if (operands.empty()) {
        return std::unexpected(UsageError{"缺少参数: INPUT 和 OUTPUT"});
    }
    if (operands.size() == 1) {
        return std::unexpected(UsageError{"缺少参数: OUTPUT"});
    }
    if (operands.size() > 2) {
        return std::unexpected(problem("多余的参数: ", operands[2]));
    }

    ConvertRequest request{.input = operands[0], .output = operands[1], .from = {}, .to = {}};
    // Example: convert Notes.MD out.docx gives from "md" and to "docx". An explicit option is used
    // as written, without lower-casing.
    request.from = from ? *from : format_key_of(request.input);
    request.to = to ? *to : format_key_of(request.output);
    if (!from && request.from.empty()) {
        return std::unexpected(problem("无法从文件名得出源格式，请用 --from 指定: ", request.input));
    }
    if (!to && request.to.empty()) {
        return std::unexpected(problem("无法从文件名得出目标格式，请用 --to 指定: ", request.output));
    }
    if (!is_supported_format(request.from) || !is_supported_format(request.to)) {
        // The conversion service's own text for the same case.
        return std::unexpected(UsageError{"不支持的格式: " + request.from + " -> " + request.to});
    }
    return ConvertInvocation{std::move(request)};
}

// Appends a newline only when the text lacks one, so a message that already ends a line gets no
// blank line after it.
void write_line(Console& console, bool to_err, std::string_view text) {
    std::string line = printable_text(text);
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    to_err ? console.err(line) : console.out(line);
}

}  // namespace

// Only the last path component counts, so a dot in a folder name gives no key: dir.v2/readme gives
// empty, and archive.tar.GZ gives "gz".
std::string format_key_of(std::string_view path) {
    const std::string name = utf8_from_path(path_from_utf8(path).filename());
    const auto dot = name.rfind('.');
    // No dot, or only the leading one of a hidden file's name: no extension.
    if (dot == std::string::npos || dot == 0) {
        return {};
    }
    std::string key = name.substr(dot + 1);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

// Only the first argument picks the command. --help and --version are recognised only there, and
// any arguments after them are ignored.
std::expected<Invocation, UsageError> parse_command_line(std::span<const std::string> args) {
    if (args.empty()) {
        return std::unexpected(UsageError{"缺少命令"});
    }
    const std::string& command = args[0];
    if (command == "convert") {
        return parse_convert(args.subspan(1));
    }
    if (command == "--help" || command == "-h") {
        return ShowHelp{};
    }
    if (command == "--version") {
        return ShowVersion{};
    }
    // Unknown dash-led words are reported as options, and anything else as a command.
    if (command.starts_with('-')) {
        return std::unexpected(problem("未知的选项: ", command));
    }
    return std::unexpected(problem("未知的命令: ", command));
}

std::string usage_text() { return std::string(kUsage); }

std::string help_text() {
    std::string text = usage_text();
    text +=
        "\n"
        "不打开窗口，把 INPUT 转换为 OUTPUT（用 Pandoc；未找到 Pandoc 时用内置转换引擎）。不带参数启动时打开窗口。\n"
        "\n"
        "  --from KEY   源格式，默认为 INPUT 的扩展名（小写）\n"
        "  --to KEY     目标格式，默认为 OUTPUT 的扩展名（小写）\n"
        "  --help       显示本说明\n"
        "  --version    显示版本\n"
        "\n"
        "格式: md markdown txt tex latex pdf docx odt rtf html epub json rst org csv mediawiki\n"
        "相对路径以当前文件夹为准。\n"
        "\n"
        "退出码: 0 成功，1 转换失败，2 用法错误，130 被 Ctrl+C 停止（SIGTERM 为 143）\n";
    return text;
}

std::string version_text() {
    std::string text = "corvessa ";
    text += kAppIdentity.version;
    text += '\n';
    return text;
}

std::string printable_text(std::string_view text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    // Works byte by byte: only two-byte C1 sequences and single-byte controls are replaced, and
    // every other byte, valid UTF-8 or not, is copied.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // C1 controls (U+0080..U+009F) are 0xC2 0x80..0x9F in UTF-8; some
        // terminals read U+009B as the start of a control sequence.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += kReplacement;
                ++i;
                continue;
            }
        }
        // Example: ESC (0x1B), carriage return and DEL each become U+FFFD, while tab and line feed
        // pass.
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) {
            out += kReplacement;
            continue;
        }
        out += static_cast<char>(byte);
    }
    return out;
}

// Help and version answer the success status; only a ConvertInvocation reaches the conversion.
int run_invocation(const std::expected<Invocation, UsageError>& invocation, CommandLineRun& run) {
    if (!invocation) {
        write_line(run.console, true, "corvessa: " + invocation.error().problem);
        run.console.err(usage_text());
        return kExitUsage;
    }
    if (std::holds_alternative<ShowHelp>(*invocation)) {
        run.console.out(help_text());
        return kExitConverted;
    }
    if (std::holds_alternative<ShowVersion>(*invocation)) {
        run.console.out(version_text());
        return kExitConverted;
    }
    const ConvertRequest& given = std::get<ConvertInvocation>(*invocation).request;
    // The request is copied because its paths are rewritten below, while given keeps the user's
    // spelling.
    ConvertRequest request = given;
    // Absolute from here on: a relative name cannot depend on where the
    // converter runs, and a file named "-x" is never read as an option.
    for (std::string* path : {&request.input, &request.output}) {
        std::error_code error;
        const auto absolute = std::filesystem::absolute(path_from_utf8(*path), error);
        if (!error) {
            *path = utf8_from_path(absolute);
        } else if (path->starts_with('-')) {
            *path = "./" + *path;  // the current folder is gone; still never an option
        }
    }
    const ConvertContext context = conversion_context({.printer = run.printer, .engine = run.engine}, run.stop);
    const ConvertResult result = run.convert(std::move(request), context);
    if (result.success) {
        // The output as the user named it.
        write_line(run.console, false, "✅ 转换成功: " + given.output);
        return kExitConverted;
    }
    // The stop status is read only after the conversion returned. A nonzero status wins even when
    // the result is not marked stopped, and a stopped result without one gives 130.
    const int stopped = run.stopped_status ? run.stopped_status() : 0;
    if (stopped != 0 || result.stopped) {
        write_line(run.console, true, kStoppedMessage);
        return stopped != 0 ? stopped : kExitInterrupted;
    }
    // A failure prints its message, then a hint line when failure_hint finds one, and exits with
    // 1.
    write_line(run.console, true, result.message);
    // The hint line the window would show under it.
    if (const std::string hint = failure_hint(result.message); !hint.empty()) {
        write_line(run.console, true, "提示: " + hint);
    }
    return kExitConversionFailed;
}

}  // namespace corvessa
