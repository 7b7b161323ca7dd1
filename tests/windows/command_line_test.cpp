/*
 * Tests how argument lists become Windows command lines: CRT-style quoting of single arguments,
 * whole lines for an executable, and `cmd.exe` lines for batch files. Each is checked both as an
 * exact string and by a real run through `run_pandoc`. In a real run, a fixture child
 * (`print_argv.exe` or `echo_args.bat`) echoes what it received, and `split_nul` of its stdout
 * must equal the list that was sent. A refusal comes back as error text naming the argument's
 * 1-based position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/process/command_line_win32.hpp"
#include "win32_test_support.hpp"

namespace corvessa {
namespace {

using win32::append_crt_argument;
using win32::batch_command_line;
using win32::crt_command_line;

// `name` is streamed with a failing comparison to say which case broke.
struct QuotingCase {
    const char* name;
    std::wstring argument;
    std::wstring expected;
};

// Appends to an empty line, so the result is exactly one argument's quoting with no separator.
std::wstring quoted(const std::wstring& argument) {
    std::wstring line;
    append_crt_argument(line, argument);
    return line;
}

TEST(CrtQuoting, FollowsTheRuntimeRules) {
    // An argument stays bare only when it is non-empty and has no blank, tab or quote. Backslashes
    // are doubled only before a quote, including the closing one that gets added. For example,
    // `C:\my dir\\` ends with four backslashes and then the closing quote.
    const std::vector<QuotingCase> cases = {
        {"plain", L"docx", L"docx"},
        {"empty", L"", L"\"\""},
        {"blank", L"my file.md", L"\"my file.md\""},
        {"tab", L"a\tb", L"\"a\tb\""},
        {"embedded quote", L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {"quote without blank", L"a\"b", L"\"a\\\"b\""},
        {"backslashes before a quote", L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
        {"backslashes elsewhere stay", L"C:\\dir\\file.md", L"C:\\dir\\file.md"},
        {"trailing backslash unquoted", L"C:\\dir\\", L"C:\\dir\\"},
        {"trailing backslashes quoted", L"C:\\my dir\\\\", L"\"C:\\my dir\\\\\\\\\""},
        {"non-ASCII", L"文档 ünïcode.docx", L"\"文档 ünïcode.docx\""},
        {"engine path", L"--pdf-engine=C:\\Program Files\\wkhtmltopdf\\bin\\wkhtmltopdf.exe",
         L"\"--pdf-engine=C:\\Program Files\\wkhtmltopdf\\bin\\wkhtmltopdf.exe\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(c.argument), c.expected) << c.name;
    }
}

TEST(CrtQuoting, CommandLineQuotesTheProgramAndRefusesNul) {
    const std::vector<std::wstring> args = {L"-o", L"a b"};
    // The program path is quoted even without a blank, and arguments are joined by single spaces.
    EXPECT_EQ(crt_command_line(L"C:\\Pandoc\\pandoc.exe", args).value(), L"\"C:\\Pandoc\\pandoc.exe\" -o \"a b\"");

    // The length-taking constructor keeps the embedded NUL, which a plain literal would cut off.
    const std::vector<std::wstring> with_nul = {L"ok", std::wstring(L"a\0b", 3)};
    const auto refused = crt_command_line(L"p.exe", with_nul);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "第 2 个参数含有空字符");
    // A NUL or a quote in the program path is refused as well.
    EXPECT_FALSE(crt_command_line(std::wstring(L"p\0.exe", 6), {}).has_value());
    EXPECT_FALSE(crt_command_line(L"p\".exe", {}).has_value());
}

// Every element reaches a real child as one argument, unchanged.
TEST(CrtQuoting, RoundTripsThroughAChild) {
    // Empty strings at both ends check that empty arguments survive in any position. `%PATH%` and
    // `!x!` are expected back unexpanded.
    const std::vector<std::string> args = {
        "",
        "plain",
        "two words",
        "tab\there",
        "\"quoted\"",
        "a\"b",
        "back\\\\\"slash",
        "C:\\dir\\file.md",
        "C:\\dir\\",
        "C:\\my dir\\",
        "C:\\my dir\\\\",
        "\\\\server\\share\\x y",
        "文档 ünïcode.docx",
        "emoji 😀 here",
        "--pdf-engine=C:\\Program Files\\wkhtmltopdf\\bin\\wkhtmltopdf.exe",
        " leading and trailing ",
        "&|<>^()%PATH%!x!",
        "line\nbreak",
        "",
    };
    const auto run = run_pandoc(test::utf8(test::fixture(L"print_argv.exe")), args);
    // The streamed message is evaluated only on failure, when `start_error` holds a value.
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(test::split_nul(run.stdout_bytes), args);
}

// With no arguments the child prints nothing, so stdout is empty rather than holding one empty
// string.
TEST(CrtQuoting, NoArgumentsAtAll) {
    const auto run = run_pandoc(test::utf8(test::fixture(L"print_argv.exe")), {});
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(run.stdout_bytes, "");
}

// `/d` skips AutoRun commands and `/v:OFF` turns off delayed expansion. Everything after `/c` sits
// in one outer pair of quotes. The trailing backslash of `C:\out dir\` is doubled so it cannot
// escape its closing quote.
TEST(BatchQuoting, WrapsEverythingInQuotesForCmd) {
    const std::vector<std::wstring> args = {L"in put.md", L"-f", L"C:\\out dir\\", L"a&b"};
    EXPECT_EQ(batch_command_line(L"C:\\tools\\pandoc.bat", args).value(),
              L"cmd.exe /d /e:ON /v:OFF /c \"\"C:\\tools\\pandoc.bat\" \"in put.md\" \"-f\" "
              L"\"C:\\out dir\\\\\" \"a&b\"\"");
}

TEST(BatchQuoting, RefusesWhatCmdCannotPassIntact) {
    // Returns `"accepted"` or the error text, so each refusal's exact message is compared.
    const auto reason = [](std::wstring argument) {
        const std::vector<std::wstring> args = {L"ok", std::move(argument)};
        const auto line = batch_command_line(L"C:\\tools\\pandoc.cmd", args);
        return line ? std::string("accepted") : line.error();
    };
    // `%` is refused even though `&`, `|` and `^` pass inside quotes. Both `\r\n` and a lone `\n`
    // count as a line break.
    EXPECT_EQ(reason(L"50%"), "第 2 个参数含有百分号，cmd.exe 无法原样传给批处理文件");
    EXPECT_EQ(reason(L"a\r\nb"), "第 2 个参数含有换行符，cmd.exe 无法原样传给批处理文件");
    EXPECT_EQ(reason(L"a\nb"), "第 2 个参数含有换行符，cmd.exe 无法原样传给批处理文件");
    EXPECT_EQ(reason(L"say \"x\" & calc"),
              "第 2 个参数含有双引号，cmd.exe 无法原样传给批处理文件");
    EXPECT_EQ(reason(std::wstring(L"a\0b", 3)),
              "第 2 个参数含有空字符，cmd.exe 无法原样传给批处理文件");
    EXPECT_EQ(reason(L"a & b | c ^ d"), "accepted");
    // A `%` in the batch file's own path is refused too.
    EXPECT_FALSE(batch_command_line(L"C:\\100%\\pandoc.bat", {}).has_value());
}

// The extension match ignores case and looks only at the final extension. A bare name `bat`
// without a dot does not count.
TEST(BatchQuoting, RecognisesBatchExtensionsInAnyCase) {
    EXPECT_TRUE(win32::is_batch_file(L"C:\\x\\pandoc.bat"));
    EXPECT_TRUE(win32::is_batch_file(L"C:\\x\\pandoc.CMD"));
    EXPECT_TRUE(win32::is_batch_file(L"pandoc.Bat"));
    EXPECT_FALSE(win32::is_batch_file(L"C:\\x\\pandoc.exe"));
    EXPECT_FALSE(win32::is_batch_file(L"C:\\x\\bat"));
    EXPECT_FALSE(win32::is_batch_file(L"C:\\x\\pandoc.bat.exe"));
}

// Through the system's cmd.exe: the batch file hands %* to print_argv.exe.
TEST(BatchQuoting, ArgumentsReachTheBatchFileIntact) {
    // Carries `cmd.exe` metacharacters and an empty argument through the batch file's `%*`.
    const std::vector<std::string> args = {
        "in put.md", "-f", "markdown", "-o", "C:\\out dir\\文档.docx", "a&b|c<d>e^f(g)", "",
        "--pdf-engine=C:\\Program Files\\wkhtmltopdf\\bin\\wkhtmltopdf.exe",
    };
    const auto run = run_pandoc(test::utf8(test::fixture(L"echo_args.bat")), args);
    ASSERT_FALSE(run.start_error) << *run.start_error;
    // `stderr` is shown on failure to reveal what `cmd.exe` reported.
    EXPECT_EQ(run.exit_code, 0u) << run.stderr_bytes;
    EXPECT_EQ(test::split_nul(run.stdout_bytes), args);
}

// A refused batch line surfaces as `start_error`. The position is 1 because `100%` is the only
// argument.
TEST(BatchQuoting, RefusalIsAStartError) {
    const auto run = run_pandoc(test::utf8(test::fixture(L"echo_args.bat")), {"100%"});
    ASSERT_TRUE(run.start_error);
    EXPECT_EQ(*run.start_error, "第 1 个参数含有百分号，cmd.exe 无法原样传给批处理文件");
}

}  // namespace
}  // namespace corvessa
