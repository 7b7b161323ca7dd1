// The command line's rules without a process: what the arguments ask for,
// which line and exit status each outcome gives, and what reaches a terminal.
// The program itself is run end to end by command_line_test.py.
#include "main/cli/command_line.hpp"
#include "main/cli/failure_hints.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../common/unused_helpers.hpp"

namespace corvessa {
namespace {

// One ParseTable row holds the arguments, starting with the command or an option. When problem is
// empty, the row gives the four expected request fields; otherwise it gives the exact usage-error
// text.
struct ParseCase {
    std::vector<std::string> args;
    std::string input, output, from, to;  // of the request, when it parses
    std::string problem;                  // of the usage error, when it does not
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

// A non-empty problem selects the error branch and returns early. Otherwise the parse must be a
// ConvertInvocation, not help or version, and its fields are compared as plain strings.
TEST_P(ParseTable, AnswersTheRequestOrTheProblem) {
    const ParseCase& c = GetParam();
    const auto parsed = parse_command_line(c.args);
    if (!c.problem.empty()) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().problem, c.problem);
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().problem;
    ASSERT_TRUE(std::holds_alternative<ConvertInvocation>(*parsed));
    const ConvertRequest& r = std::get<ConvertInvocation>(*parsed).request;
    EXPECT_EQ(r.input, c.input);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.from, c.from);
    EXPECT_EQ(r.to, c.to);
}

// When from and to are not given, they are taken from the last extension of each file name,
// lower-cased. "dir.v2/a.tar.rst" gives "rst" because only the final dot of the final component
// counts. Explicit --from and --to values are kept as typed, so "--to DOCX" is refused as
// unsupported. "-" and names after "--" are ordinary operands, and repeating an option is an error
// even when the spellings differ.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseTable,
    testing::Values(
        // Keys from the extensions, lower-cased; paths as given.
        ParseCase{{"convert", "a.md", "b.docx"}, "a.md", "b.docx", "md", "docx", ""},
        ParseCase{{"convert", "Notes.MD", "out/Report.DOCX"}, "Notes.MD", "out/Report.DOCX", "md", "docx", ""},
        ParseCase{{"convert", "dir.v2/a.tar.rst", "x.html"}, "dir.v2/a.tar.rst", "x.html", "rst", "html", ""},
        // Options before, between and after the operands; both spellings.
        ParseCase{{"convert", "--from", "markdown", "a.txt", "b"  , "--to", "docx"}, "a.txt", "b", "markdown", "docx", ""},
        ParseCase{{"convert", "a", "--from=md", "b", "--to=odt"}, "a", "b", "md", "odt", ""},
        // After "--" a name that looks like an option is a file.
        ParseCase{{"convert", "--", "-a.md", "--b.docx"}, "-a.md", "--b.docx", "md", "docx", ""},
        ParseCase{{"convert", "-", "b.docx", "--from", "md"}, "-", "b.docx", "md", "docx", ""},
        // Usage errors, one line each.
        ParseCase{{"convert"}, "", "", "", "", "缺少参数: INPUT 和 OUTPUT"},
        ParseCase{{"convert", "a.md"}, "", "", "", "", "缺少参数: OUTPUT"},
        ParseCase{{"convert", "a.md", "b.docx", "c.odt"}, "", "", "", "", "多余的参数: c.odt"},
        ParseCase{{"convert", "a.md", "b.docx", "--form", "md"}, "", "", "", "", "未知的选项: --form"},
        ParseCase{{"convert", "a.md", "b.docx", "-o"}, "", "", "", "", "未知的选项: -o"},
        ParseCase{{"convert", "a.md", "b.docx", "--to"}, "", "", "", "", "选项缺少值: --to"},
        ParseCase{{"convert", "a.md", "b.docx", "--to", "odt", "--to=rtf"}, "", "", "", "", "选项重复: --to"},
        ParseCase{{"convert", "a.doc", "b.docx"}, "", "", "", "", "不支持的格式: doc -> docx"},
        ParseCase{{"convert", "a.md", "b.docx", "--to", "DOCX"}, "", "", "", "", "不支持的格式: md -> DOCX"},
        ParseCase{{"convert", "README", "b.docx"}, "", "", "", "",
                  "无法从文件名得出源格式，请用 --from 指定: README"},
        ParseCase{{"convert", "a.md", "out.d/.hidden"}, "", "", "", "",
                  "无法从文件名得出目标格式，请用 --to 指定: out.d/.hidden"},
        ParseCase{{"--frobnicate"}, "", "", "", "", "未知的选项: --frobnicate"},
        ParseCase{{"export", "a.md", "b.docx"}, "", "", "", "", "未知的命令: export"}));

// -h and --help win wherever they appear, even after an operand. --version gives ShowVersion, and
// version_text is the exact line with its line end.
TEST(CommandLine, HelpAndVersionAreAskedForAnywhere) {
    using Args = std::vector<std::string>;
    for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"convert", "--help"}, Args{"convert", "a", "-h"}}) {
        const auto parsed = parse_command_line(args);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parsed)) << args.back();
    }
    const auto parsed = parse_command_line(Args{"--version"});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(*parsed));
    EXPECT_EQ(version_text(), "corvessa 1.0.0\n");
}

// Only the final path component counts. "a/b.md/readme" gives empty despite the dot in a folder
// name. A leading-dot name and a trailing dot also give empty. The key is lower-cased, including
// after a non-ASCII stem.
TEST(CommandLine, FormatKeyIsTheLastExtensionOfTheFileNameOnly) {
    EXPECT_EQ(format_key_of("a/b.c/d.Md"), "md");
    EXPECT_EQ(format_key_of("a/b.md/readme"), "");
    EXPECT_EQ(format_key_of(".profile"), "");
    EXPECT_EQ(format_key_of("x."), "");
    EXPECT_EQ(format_key_of("报告.DOCX"), "docx");
}

// Tab and newline stay, while ESC, BEL, CR and DEL each become U+FFFD. A two-byte C1 control is
// replaced too, but the two-byte no-break space after it is kept. Invalid UTF-8 bytes pass
// unchanged.
TEST(CommandLine, PrintableTextKeepsLinesAndReplacesControls) {
    EXPECT_EQ(printable_text("转换失败: a\tb\nc\n"), "转换失败: a\tb\nc\n");
    EXPECT_EQ(printable_text("\x1b]0;title\x07x\r\x7f"), "\uFFFD]0;title\uFFFDx\uFFFD\uFFFD");
    EXPECT_EQ(printable_text("\xC2\x9B" "2J \xC2\xA0"), "\uFFFD" "2J \xC2\xA0");
    EXPECT_EQ(printable_text("\xff\xfe"), "\xff\xfe");  // bytes of a non-UTF-8 path pass
}

// Keeps everything written to out and err in two strings, so a test can compare the exact text and
// which stream received it.
class RecordingConsole final : public Console {
public:
    void out(std::string_view text) override { out_ += text; }
    void err(std::string_view text) override { err_ += text; }
    std::string out_, err_;
};

// One RunTable row: the ConvertResult the convert callback returns and the status stopped_status
// reports, followed by the expected exit code and the exact out and err text.
struct RunCase {
    const char* name;
    ConvertResult result;  // what the stand-in conversion answers
    int stopped_status;    // what the signals report afterwards
    int exit;
    std::string out, err;
};

class RunTable : public testing::TestWithParam<RunCase> {};

// Every row runs the same three arguments. The convert callback records the request and checks
// that the stop token can stop but has not stopped yet. run_invocation must return the row's exit
// code and write exactly the row's text.
TEST_P(RunTable, WritesOneLineAndExits) {
    const RunCase& c = GetParam();
    RecordingConsole console;
    std::stop_source stop;
    ConvertRequest seen;
    CommandLineRun run{
        .console = console,
        .stop = stop.get_token(),
        .stopped_status = [&] { return c.stopped_status; },
        .convert = [&](ConvertRequest request, const ConvertContext& context) {
            seen = request;
            EXPECT_FALSE(context.stop.stop_requested());
            EXPECT_TRUE(context.stop.stop_possible());
            return c.result;
        },
        .printer = nullptr,
    };
    const std::vector<std::string> args{"convert", "in dir/a.md", "b.docx"};
    EXPECT_EQ(run_invocation(parse_command_line(args), run), c.exit);
    EXPECT_EQ(console.out_, c.out);
    EXPECT_EQ(console.err_, c.err);
    // The service gets absolute paths from the current folder.
    const auto here = std::filesystem::current_path();
    EXPECT_EQ(seen.input, (here / "in dir/a.md").string());
    EXPECT_EQ(seen.output, (here / "b.docx").string());
    EXPECT_EQ(seen.from, "md");
    EXPECT_EQ(seen.to, "docx");
}

// On success, out shows a check mark and the output name as typed, not the absolute path in the
// result. A failure goes to err with a line end added if missing, plus a hint line when one
// matches. A stopped_status of 130 or 143 becomes the exit code and replaces the text with the
// stop message. A stopped_result exits 130 without any signal, and a finished success stays 0.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, RunTable,
    testing::Values(
        RunCase{"success", {true, "转换成功: /abs/b.docx", "/abs/b.docx"}, 0, 0, "✅ 转换成功: b.docx\n", ""},
        RunCase{"failure", {false, "转换失败: pandoc: cannot read\n", ""}, 0, 1, "", "转换失败: pandoc: cannot read\n"},
        // The window's hint line follows the message.
        RunCase{"failure_without_line_end", {false, "Pandoc 未安装或无法运行: program not found", ""}, 0, 1, "",
                "Pandoc 未安装或无法运行: program not found\n提示: 请先安装 Pandoc（pandoc.org/installing.html）\n"},
        RunCase{"failure_with_hint",
                {false, "转换失败: Unknown input format pdf\nPandoc can convert to PDF, but not from PDF.\n", ""}, 0, 1,
                "",
                "转换失败: Unknown input format pdf\nPandoc can convert to PDF, but not from PDF.\n"
                "提示: Pandoc 不能读取 PDF，请改用原始文档（如 Word）\n"},
        RunCase{"sigint", {false, "已停止转换", ""}, 130, 130, "", "已停止转换\n"},
        RunCase{"sigterm", {false, "已停止转换", ""}, 143, 143, "", "已停止转换\n"},
        // The converter's keeper may see the terminal's Ctrl+C first and end it.
        RunCase{"signal_ended_the_converter", {false, "转换失败: ", ""}, 130, 130, "", "已停止转换\n"},
        RunCase{"stopped_without_signal", stopped_result(), 0, 130, "", "已停止转换\n"},
        // Only a stopped result is a stop, whatever its text.
        RunCase{"stop_text_without_stop", {false, "已停止转换", ""}, 0, 1, "", "已停止转换\n"},
        // Done before the signal came: the output is whole, so it is a success.
        RunCase{"success_then_signal", {true, "转换成功: /abs/b.docx", "/abs/b.docx"}, 143, 0,
                "✅ 转换成功: b.docx\n", ""}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The conversion is lent the run's printer and engine, and its stop.
TEST(CommandLine, TheConversionIsLentThePrinterEngineAndStop) {
    RecordingConsole console;
    std::stop_source stop;
    test::UnusedEngine engine;
    test::UnusedPrinter printer;
    int converted = 0;
    // The conversion must receive the very printer and engine given to the run, compared by
    // address, and a token equal to the run's own. converted shows convert ran exactly once.
    CommandLineRun run{
        .console = console,
        .stop = stop.get_token(),
        .stopped_status = [] { return 0; },
        .convert = [&](ConvertRequest, const ConvertContext& context) {
            ++converted;
            EXPECT_EQ(context.printer, &printer);
            EXPECT_EQ(context.engine, &engine);
            EXPECT_EQ(context.stop, stop.get_token());
            EXPECT_FALSE(context.engine_phase) << "no one on the command line hears the engine's phase";
            return ConvertResult{true, "转换成功: b.docx", "b.docx"};
        },
        .printer = &printer,
        .engine = &engine,
    };
    const std::vector<std::string> args{"convert", "a.md", "b.docx"};
    EXPECT_EQ(run_invocation(parse_command_line(args), run), 0);
    EXPECT_EQ(converted, 1);
}

// A usage error exits 2 without calling convert and writes nothing to out. err gets "corvessa: ",
// the problem and a line end, then the usage text. Help exits 0 with the usage on out, followed by
// more text such as the --from KEY entry.
TEST(CommandLine, UsageErrorsGoToStandardErrorWithTheUsage) {
    RecordingConsole console;
    bool converted = false;
    CommandLineRun run{
        .console = console,
        .stop = {},
        .stopped_status = [] { return 0; },
        .convert = [&](ConvertRequest, const ConvertContext&) {
            converted = true;
            return ConvertResult{};
        },
        .printer = nullptr,
    };
    const std::vector<std::string> args{"convert", "a.md"};
    EXPECT_EQ(run_invocation(parse_command_line(args), run), 2);
    EXPECT_FALSE(converted);
    EXPECT_EQ(console.out_, "");
    EXPECT_EQ(console.err_, "corvessa: 缺少参数: OUTPUT\n" + usage_text());

    RecordingConsole help;
    // help_run leaves stopped_status and convert empty, so the help path is expected to finish
    // without calling either.
    CommandLineRun help_run{.console = help, .stop = {}, .stopped_status = {}, .convert = {}, .printer = nullptr};
    EXPECT_EQ(run_invocation(parse_command_line(std::vector<std::string>{"--help"}), help_run), 0);
    EXPECT_EQ(help.err_, "");
    EXPECT_TRUE(help.out_.starts_with(usage_text()));
    EXPECT_NE(help.out_.find("--from KEY"), std::string::npos);
}

}  // namespace
}  // namespace corvessa

namespace corvessa {
namespace {

// Every rule of the page's table is reached by a failure Pandoc really prints,
// and the first match wins as on the page.
TEST(FailureHints, TheCommandLineReadsThePagesTable) {
    // failure_hint maps a whole message to a hint, or to empty when nothing matches. The first
    // matching rule wins: openBinaryFile with "does not exist" gives the missing-file hint, while
    // openFile gives the missing-folder hint. An unmatched parse error and a success message both
    // give empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Pandoc 未安装或无法运行: program not found", "请先安装 Pandoc（pandoc.org/installing.html）"},
        {"转换失败: [WARNING] This document format requires a nonempty <title> element.\n"
         "wkhtmltopdf not found. Please select a different --pdf-engine or install wkhtmltopdf\n",
         "生成 PDF 需要先安装 wkhtmltopdf（wkhtmltopdf.org）"},
        {"转换失败: pandoc: /d/gone.md: openBinaryFile: does not exist (No such file or directory)\n",
         "找不到文件：源文件可能已被移动或删除，或保存位置的文件夹已不存在"},
        {"转换失败: pandoc: /d/gone/a.html: openFile: does not exist (No such file or directory)\n",
         "保存位置的文件夹已不存在，请重新选择"},
        {"转换失败: pandoc: /d/locked/a.docx: openBinaryFile: permission denied (Permission denied)\n",
         "没有写入权限：保存位置的文件夹不允许写入，请换一个文件夹保存"},
        {"转换失败: pandoc: /d/folder: openBinaryFile: inappropriate type (Is a directory)\n",
         "保存位置是一个文件夹，请另起一个文件名"},
        {"转换失败: ERROR: Unknown input format 'pdf'\n", "Pandoc 不能读取 PDF，请改用原始文档（如 Word）"},
        {"转换失败: Unknown input format plain\n", "Pandoc 不能读取这种格式"},
        {"转换失败: JSON parse error: Error in $: JSON missing pandoc-api-version.\n", "只支持 Pandoc 自己的 JSON 格式"},
        {"转换失败: Loading page (1/2)\nDone\nExit with code 1 due to network error: ContentNotFoundError\n"
         "Error producing PDF.\n",
         "生成 PDF 时 wkhtmltopdf 出错：文档引用的网页或文件可能无法加载，可先转换成 Word 或 HTML"},
        {"转换失败: Couldn't extract ePub file\n", "文件已损坏，或并不是其扩展名所示的格式"},
        {"转换失败: Error at \"/d/cut.rtf\" (line 3, column 1):\nunexpected end of input\n", ""},
        {"转换成功: /d/a.docx", ""},
    };
    // The message is streamed into a mismatch report, so a failing row names the Pandoc output it
    // came from.
    for (const auto& [message, hint] : cases) {
        EXPECT_EQ(failure_hint(message), hint) << message;
    }
    // A line that only mentions the PDF engine's words inside it is not its error.
    EXPECT_EQ(failure_hint("转换失败: see Error producing PDF. later"), "");
}

}  // namespace
}  // namespace corvessa
