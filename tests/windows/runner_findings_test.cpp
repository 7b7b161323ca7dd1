/*
 * Checks how run_pandoc guards the command line and finds programs on Windows. It tests the length
 * limits of the system (32766) and cmd.exe (8191), batch names resolved as Windows trims them,
 * refused stream names, and bare names looked up on PATH with quoted entries. End-to-end runs use
 * fake_converter.exe and echo_args.bat, whose output is compared after test::split_nul. Direct
 * tests cover the win32 builders and parsers behind these steps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/process/command_line_win32.hpp"
#include "win32_test_support.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using test::utf8;

std::string converter() { return utf8(test::fixture(L"fake_converter.exe")); }

// The system takes 32,767 characters with the terminator; a longer line must
// never run cut short (the output path would be another file).
TEST(RunnerLimits, CommandLineOverTheSystemLimitIsAStartError) {
    const std::string program = converter();
    // "<program>" --exit 0 <filler>: quotes, three blanks, "--exit", "0".
    const std::size_t fixed = program.size() + 2 + 3 + 6 + 1;
    for (const std::size_t length : {std::size_t{32766}, std::size_t{32767}, std::size_t{40000}}) {
        // With a 60-character program path, fixed is 72, so for 32766 the filler is 32694
        // characters and the line is exactly 32766 long.
        const auto run = run_pandoc(program, {"--exit", "0", std::string(length - fixed, 'x')});
        // 32766 still runs; one character more, or far more, must fail before anything starts,
        // with the length in the message.
        if (length <= 32766) {
            ASSERT_FALSE(run.start_error) << length << ": " << *run.start_error;
            EXPECT_EQ(run.exit_code, 0u);
        } else {
            ASSERT_TRUE(run.start_error) << length;
            EXPECT_EQ(*run.start_error, "命令行有 " + std::to_string(length) +
                                            " 个字符，超过 Windows 可接受的 32766 个");
        }
    }
}

// cmd.exe does not run a line over 8,191 characters, yet ends with code 0.
TEST(RunnerLimits, BatchLineOverCmdsLimitIsAStartError) {
    const std::string batch = utf8(test::fixture(L"echo_args.bat"));
    // 7000 characters fit both limits and come back whole. 9000 fit the system's limit but not
    // cmd.exe's, so the run must refuse to start rather than let cmd.exe skip the line.
    const auto fits = run_pandoc(batch, {std::string(7000, 'x')});
    ASSERT_FALSE(fits.start_error) << *fits.start_error;
    EXPECT_EQ(test::split_nul(fits.stdout_bytes), std::vector<std::string>{std::string(7000, 'x')});
    const auto run = run_pandoc(batch, {std::string(9000, 'x')});
    ASSERT_TRUE(run.start_error);
    EXPECT_TRUE(run.start_error->ends_with(" 个字符，超过 cmd.exe 可接受的 8191 个")) << *run.start_error;
}

// Windows drops trailing dots and blanks of a file name, so these name the
// batch file, and cmd.exe runs it: its arguments need cmd.exe's escaping.
TEST(BatchNames, NameIsSeenAsWindowsResolvesIt) {
    // ^ and & are cmd.exe's escape and separator characters and the blank forces quoting; each
    // must reach the batch file unchanged.
    const std::vector<std::string> args = {"a^b", "x&y", "in put.md"};
    for (const std::string suffix : {".", " ", ". .", "..."}) {
        // Each suffix is one Windows strips, so the same batch file runs.
        const auto run = run_pandoc(utf8(test::fixture(L"echo_args.bat")) + suffix, args);
        ASSERT_FALSE(run.start_error) << "'" << suffix << "': " << *run.start_error;
        EXPECT_EQ(test::split_nul(run.stdout_bytes), args) << "'" << suffix << "'";
    }
}

TEST(BatchNames, StreamNamesAreRefused) {
    // A colon after the file name names a data stream; such paths are refused before anything
    // starts.
    for (const std::string suffix : {"::$DATA", ":stream", ":x:$DATA"}) {
        const auto run = run_pandoc(utf8(test::fixture(L"echo_args.bat")) + suffix, {"a"});
        ASSERT_TRUE(run.start_error) << suffix;
        EXPECT_EQ(*run.start_error, "程序路径指向文件的数据流") << suffix;
    }
}

TEST(BareNames, NameEndingInExeIsSearchedAsItIs) {
    // An .exe name in either case is searched as given, and a name without an extension is found
    // as well.
    for (const std::string name : {"print_argv.exe", "print_argv.EXE", "print_argv"}) {
        const auto run = run_pandoc(name, {"x y"});
        ASSERT_FALSE(run.start_error) << name << ": " << *run.start_error;
        EXPECT_EQ(test::split_nul(run.stdout_bytes), std::vector<std::string>{"x y"}) << name;
    }
}

TEST(BareNames, QuotedPathEntryKeepsItsSemicolon) {
    test::TempFolder folder;
    const fs::path inside = folder / L"tools;v2";
    fs::create_directories(inside);
    fs::copy_file(test::fixture(L"fake_converter.exe"), inside / L"corvessa-semicolon.exe");
    const auto path = win32::environment_variable(L"PATH").value_or(L"");
    // The quoted entry sits between the real PATH and a nonexistent folder. Exit code 7 shows the
    // semicolon stayed inside the entry and the quotes were dropped.
    const test::ScopedVariable on_path(L"PATH", path + L";\"" + inside.native() + L"\";C:\\nowhere");
    const auto run = run_pandoc("corvessa-semicolon", {"--exit", "7"});
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(run.exit_code, 7u);
}

TEST(RunnerLimits, LinesUpToTheLimitsAreBuilt) {
    // "C:\\p.exe" in quotes is 10 characters, plus a blank before the argument.
    const auto crt = [](std::size_t length) {
        // Subtracting 11 makes the whole line exactly length characters.
        return win32::crt_command_line(L"C:\\p.exe", std::vector<std::wstring>{std::wstring(length - 11, L'x')});
    };
    // kMaxCommandLine itself is accepted; one more fails, and the message quotes the real length.
    EXPECT_EQ(crt(win32::kMaxCommandLine).value().size(), win32::kMaxCommandLine);
    EXPECT_EQ(crt(win32::kMaxCommandLine + 1).error(),
              "命令行有 32767 个字符，超过 Windows 可接受的 32766 个");
    // cmd.exe /d /e:ON /v:OFF /c ""C:\b.bat" "..."": 39 characters around the argument.
    const auto batch = [](std::size_t length) {
        return win32::batch_command_line(L"C:\\b.bat", std::vector<std::wstring>{std::wstring(length - 42, L'x')});
    };
    // The batch line, wrapped in cmd.exe's own command line, may reach exactly kMaxCmdLine
    // characters and fails one character later.
    EXPECT_EQ(batch(win32::kMaxCmdLine).value().size(), win32::kMaxCmdLine);
    EXPECT_EQ(batch(win32::kMaxCmdLine + 1).error(),
              "cmd.exe 的命令行有 8192 个字符，超过 cmd.exe 可接受的 8191 个");
}

TEST(BatchNames, ResolvedAsWindowsDoes) {
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"C:\\t\\pandoc.bat.", L"C:\\t\\pandoc.bat"},
        {L"C:\\t\\pandoc.cmd . .", L"C:\\t\\pandoc.cmd"},
        {L"C:\\t.d.\\pandoc.exe", L"C:\\t.d.\\pandoc.exe"},  // only the file name
        {L"C:pandoc.bat ", L"C:pandoc.bat"},
        {L"\\\\server\\share\\p.bat.", L"\\\\server\\share\\p.bat"},
        {L"\\\\?\\C:\\t\\pandoc.bat.", L"\\\\?\\C:\\t\\pandoc.bat."},  // taken literally
        {L"C:\\t\\..", L"C:\\t\\.."},
        {L"pandoc", L"pandoc"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(win32::resolved_program_path(path).value(), expected) << utf8(path);
    }
    for (const std::wstring path : {L"C:\\t\\p.cmd::$DATA", L"C:\\t\\p.bat:s", L"\\\\?\\C:\\p.bat:s", L"C:x:y"}) {
        EXPECT_EQ(win32::resolved_program_path(path).error(), "程序路径指向文件的数据流") << utf8(path);
    }
}

TEST(BareNames, SearchPathSplitsOutsideQuotesOnly) {
    // Semicolons split only outside quotes, quotes are dropped wherever they sit, and empty
    // entries are kept. An empty PATH yields one empty entry, and an unclosed quote runs to the
    // end.
    const std::vector<std::pair<std::wstring, std::vector<std::wstring>>> cases = {
        {L"C:\\a;\"C:\\b;c\";;C:\\d", {L"C:\\a", L"C:\\b;c", L"", L"C:\\d"}},
        {L"\"C:\\Program Files\"\\x;y", {L"C:\\Program Files\\x", L"y"}},
        {L"", {L""}},
        {L"\"unclosed;still", {L"unclosed;still"}},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(win32::split_search_path(path), expected) << utf8(path);
    }
}

}  // namespace
}  // namespace corvessa
