/*
 * Tests how run_pandoc starts a child on Windows and what it returns, mostly by running
 * fake_converter.exe. Its flags make it report its environment, standard input, working folder or
 * exit code, or flood both output pipes. Other tests call helpers directly: query_temp_path with
 * functions that copy the system's temp-path contract, child_environment_block, system_error_text
 * and find_pdf_engine. Failures before the child starts land in start_error, while exit_code,
 * stdout_bytes and stderr_bytes describe a run that did start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/pandoc/pandoc_runner_win32.hpp"
#include "conversion/process/stream_keeper.hpp"
#include "win32_test_support.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using test::utf8;

std::string converter() { return utf8(test::fixture(L"fake_converter.exe")); }

// The child's environment as name -> value pairs, in block order.
std::vector<std::pair<std::string, std::string>> child_environment() {
    // The converter prints its environment as NUL-separated entries.
    const auto run = run_pandoc(converter(), {"--env"});
    EXPECT_FALSE(run.start_error);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : test::split_nul(run.stdout_bytes)) {
        // The search starts at index 1 so names beginning with '=', such as =C:, keep that
        // character; an entry without '=' gets an empty value.
        const auto equals = entry.find('=', 1);
        entries.emplace_back(entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals + 1));
    }
    return entries;
}

std::vector<std::pair<std::string, std::string>> temp_entries(
    const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : entries) {
        std::string upper = entry.first;
        // Names are compared upper-cased, ASCII only, because the block may spell them in any
        // case.
        std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (upper == "TEMP" || upper == "TMP" || upper == "TMPDIR") found.push_back(entry);
    }
    return found;
}

// When size cannot hold the text and its terminator, returns the size needed with the terminator;
// otherwise copies and returns the length without it. For this 22-character answer, any size up to
// 22 returns 23.
DWORD WINAPI fake_temp_path2(DWORD size, LPWSTR buffer) {
    constexpr std::wstring_view answer = L"X:\\from GetTempPath2W\\";
    if (size <= answer.size()) return static_cast<DWORD>(answer.size() + 1);
    answer.copy(buffer, answer.size());
    buffer[answer.size()] = L'\0';
    return static_cast<DWORD>(answer.size());
}

DWORD WINAPI fake_temp_path(DWORD size, LPWSTR buffer) {
    // Longer than MAX_PATH, to make the caller grow its buffer.
    const std::wstring answer = L"Y:\\" + std::wstring(300, L'y') + L"\\";
    if (size <= answer.size()) return static_cast<DWORD>(answer.size() + 1);
    answer.copy(buffer, answer.size());
    buffer[answer.size()] = L'\0';
    return static_cast<DWORD>(answer.size());
}

DWORD WINAPI failing_temp_path(DWORD, LPWSTR) {
    // Sets the last error before returning 0; query_temp_path must pass that code on as its error.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
}

TEST(TempDirectory, PrefersGetTempPath2WWhenPresent) {
    // With both functions present, only the first one's answer is used.
    EXPECT_EQ(win32::query_temp_path(&fake_temp_path2, &fake_temp_path).value(), L"X:\\from GetTempPath2W\\");
}

// A null first pointer means the newer call is absent. The full 304-character answer proves the
// buffer grew past MAX_PATH.
TEST(TempDirectory, FallsBackToGetTempPathW) {
    EXPECT_EQ(win32::query_temp_path(nullptr, &fake_temp_path).value(),
              L"Y:\\" + std::wstring(300, L'y') + L"\\");
}

TEST(TempDirectory, ReportsTheSystemError) {
    EXPECT_EQ(win32::query_temp_path(nullptr, &failing_temp_path).error(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(TempDirectory, IsTheSystemAnswerWithItsBackslash) {
    // Repeats the same query directly, so the test holds whichever function this system offers.
    const auto preferred = win32::get_temp_path2_if_present();
    const auto expected = win32::query_temp_path(preferred, &GetTempPathW);
    ASSERT_TRUE(expected);
    EXPECT_EQ(temp_directory(), utf8(*expected));
    EXPECT_TRUE(temp_directory().ends_with('\\'));
    if (!preferred) std::printf("[   NOTE   ] kernel32 has no GetTempPath2W here; GetTempPathW answered\n");
}

TEST(ChildEnvironment, ReplacesTempNamesInAnyCaseAndSorts) {
    const std::vector<std::wstring> entries = {L"temp=old", L"ZED=1",   L"Path=C:\\bin", L"=C:=C:\\work",
                                               L"tmp=x",    L"TmpDir=y", L"TEMPLATE=keep", L"a=b=c"};
    // Temp names in any spelling become the three upper-case names with the given value. TEMPLATE
    // stays, because only whole names count.
    const std::wstring block = win32::child_environment_block(entries, L"T:\\tmp\\");
    std::vector<std::wstring> parts;
    // Stops at the empty entry formed by the block's final pair of NULs.
    for (std::size_t start = 0; start < block.size() && block[start] != L'\0';) {
        const auto end = block.find(L'\0', start);
        parts.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_TRUE(block.ends_with(std::wstring(L"\0\0", 2)));
    // The sort ignores case, so a=b=c precedes Path and =C: comes first. All three temp names
    // carry the given value, whatever their inputs held.
    EXPECT_EQ(parts, (std::vector<std::wstring>{L"=C:=C:\\work", L"a=b=c", L"Path=C:\\bin", L"TEMP=T:\\tmp\\",
                                                L"TEMPLATE=keep", L"TMP=T:\\tmp\\", L"TMPDIR=T:\\tmp\\",
                                                L"ZED=1"}));
}

TEST(ChildEnvironment, TempVariablesAreTheTempDirectory) {
    const test::ScopedVariable marker(L"CORVESSA_TEST_MARKER", L"kept 文");
    const auto entries = child_environment();
    const auto temps = temp_entries(entries);
    // Exactly three: one each for TEMP, TMP and TMPDIR, with no leftover in another spelling.
    ASSERT_EQ(temps.size(), 3u);
    for (const auto& [name, value] : temps) {
        EXPECT_EQ(value, temp_directory()) << name;
        EXPECT_TRUE(value.ends_with('\\')) << name;
    }
    // Unrelated variables pass through, a non-ASCII value included.
    EXPECT_NE(std::ranges::find(entries, std::pair<std::string, std::string>("CORVESSA_TEST_MARKER", "kept 文")),
              entries.end());
}

TEST(ChildEnvironment, TrailingBackslashIsAddedWhenTheOwnTempLacksIt) {
    test::TempFolder folder;
    const std::wstring bare = folder.path().native();
    ASSERT_FALSE(bare.ends_with(L'\\'));
    // Both TMP and TEMP point at a folder without a trailing backslash; the child must still get
    // one.
    const test::ScopedVariable tmp(L"TMP", bare);
    const test::ScopedVariable temp(L"TEMP", bare);
    const auto temps = temp_entries(child_environment());
    ASSERT_EQ(temps.size(), 3u);
    for (const auto& [name, value] : temps) EXPECT_EQ(value, utf8(bare) + "\\") << name;
}

TEST(ChildEnvironment, DifferentlyCasedNamesAreReplaced) {
    // Windows keeps a variable's first spelling, so remove the names first.
    const test::ScopedVariable no_temp(L"TEMP", std::nullopt);
    const test::ScopedVariable no_tmpdir(L"TMPDIR", std::nullopt);
    // The names are now spelled in lower case; the child must still see them upper-cased, in
    // sorted order.
    const test::ScopedVariable temp(L"temp", L"C:\\elsewhere");
    const test::ScopedVariable tmpdir(L"tmpDir", L"C:\\elsewhere");
    const auto temps = temp_entries(child_environment());
    std::vector<std::string> names;
    for (const auto& [name, value] : temps) {
        names.push_back(name);
        EXPECT_EQ(value, temp_directory()) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"TEMP", "TMP", "TMPDIR"}));
}

TEST(PdfEngine, FirstInstalledPlaceWins) {
    const fs::path x64 = L"C:\\Program Files\\wkhtmltopdf\\bin\\wkhtmltopdf.exe";
    const fs::path x86 = L"C:\\Program Files (x86)\\wkhtmltopdf\\bin\\wkhtmltopdf.exe";
    // The install folders, two levels above each program, are what the skip checks and what Remove
    // deletes.
    const std::vector<fs::path> installs = {x64.parent_path().parent_path(), x86.parent_path().parent_path()};
    for (const auto& install : installs) {
        if (fs::exists(install)) GTEST_SKIP() << "wkhtmltopdf is installed here";
    }
    // Deletes both folders when the test leaves, even after a failed expectation.
    struct Remove {
        const std::vector<fs::path>& folders;
        ~Remove() {
            std::error_code ignored;
            for (const auto& folder : folders) fs::remove_all(folder, ignored);
        }
    } remove{installs};
    // The x86 place is made first and found alone; once the x64 place exists too, x64 wins.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {x86, "C:\\Program Files (x86)\\wkhtmltopdf\\bin\\wkhtmltopdf.exe"},
        {x64, "C:\\Program Files\\wkhtmltopdf\\bin\\wkhtmltopdf.exe"},  // both present now
    };
    for (const auto& [installed, expected] : cases) {
        test::write_file(installed, "MZ");
        EXPECT_EQ(find_pdf_engine(), expected);
    }
}

TEST(Runner, DrainsBothPipesTogether) {
    // 4 MiB per stream is far more than a pipe buffer holds. Reading one pipe to its end before
    // the other would leave the child blocked writing, and the run would never finish.
    constexpr std::size_t size = 4 * 1024 * 1024;
    const auto run = run_pandoc(converter(), {"--flood", std::to_string(size)});
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.stdout_bytes.size(), size);
    EXPECT_EQ(run.stderr_bytes.size(), size);
    EXPECT_EQ(run.stdout_bytes.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(run.stderr_bytes.find_first_not_of('e'), std::string::npos);
}

TEST(Runner, DiscardsStdoutAndKeepsTheEdgesOfStderr) {
    constexpr std::size_t size = 4 * 1024 * 1024;
    RunOptions options;
    options.keep_stdout = false;
    // Of 4,194,304 stderr bytes, the first and last 500 are kept, joined by a line feed and
    // omission_mark for the 4,193,304 dropped between them.
    options.stderr_limit = 1000;
    const auto run = run_pandoc(converter(), {"--flood", std::to_string(size)}, options);
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.stdout_bytes, "");
    EXPECT_EQ(run.stderr_bytes, std::string(500, 'e') + "\n" + omission_mark(size - 1000) + std::string(500, 'e'));
}

// Another inheritable handle of the process (here a pipe's write end, as
// another run would hold while it starts its child) must not reach the
// child; if it did, this pipe's end of file would wait for the child's exit.
TEST(Runner, ChildInheritsOnlyItsOwnHandles) {
    test::TempFolder folder;
    // An inheritable pipe plays the part of handles another run would hold at the same moment.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    win32::UniqueHandle other_read(read_end);
    win32::UniqueHandle other_write(write_end);

    PandocRun run;
    // The converter creates the first file once started, then waits for the second before printing
    // released and exiting.
    std::jthread runner([&] {
        run = run_pandoc(converter(), {"--hold", utf8(folder / L"started"), utf8(folder / L"release")});
    });
    while (!fs::exists(folder / L"started") && !run.start_error) Sleep(10);
    // With our write end closed, the only other holder could be the child.
    other_write.reset();
    char byte = 0;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(other_read.get(), &byte, 1, &read, nullptr));  // end of file while the child lives
    // Lets the child finish, so the run returns and the thread can be joined.
    test::write_file(folder / L"release", "");
    runner.join();
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(run.stdout_bytes, "released");
}

TEST(Runner, StandardInputIsEmpty) {
    const auto run = run_pandoc(converter(), {"--stdin"});
    ASSERT_FALSE(run.start_error) << *run.start_error;
    // The converter prints how many bytes it read from standard input.
    EXPECT_EQ(run.stdout_bytes, "0");
}

TEST(Runner, ExitCodesPassThrough) {
    // The largest value checks that all 32 bits of the code come through unchanged.
    for (const std::uint32_t code : {0u, 1u, 2u, 255u, 0xC0000005u}) {
        const auto run = run_pandoc(converter(), {"--exit", std::to_string(code)});
        ASSERT_FALSE(run.start_error) << *run.start_error;
        EXPECT_EQ(run.exit_code, code);
    }
}

TEST(Runner, UnknownBareNameIsNotFound) {
    const auto run = run_pandoc("corvessa-no-such-program", {"-v"});
    ASSERT_TRUE(run.start_error);
    EXPECT_EQ(*run.start_error, "program not found");
}

TEST(Runner, BareNameIsNeverLookedUpInTheCurrentFolder) {
    test::TempFolder folder;
    fs::copy_file(test::fixture(L"fake_converter.exe"), folder / L"corvessa-cwd-only.exe");
    const test::ScopedCurrentFolder inside(folder.path());
    // The copy exists only in the current folder, which a bare-name lookup skips.
    const auto run = run_pandoc("corvessa-cwd-only", {"--exit", "0"});
    ASSERT_TRUE(run.start_error);
    EXPECT_EQ(*run.start_error, "program not found");
    {
        // Nor through relative PATH entries.
        const test::ScopedVariable relative(L"PATH", L".;.\\;corvessa-nothing");
        const auto again = run_pandoc("corvessa-cwd-only", {"--exit", "0"});
        ASSERT_TRUE(again.start_error);
        EXPECT_EQ(*again.start_error, "program not found");
    }

    // The same folder on PATH is searched.
    const auto path = win32::environment_variable(L"PATH").value_or(L"");
    // The same folder given by its absolute path is searched, so the earlier failures came from
    // where the lookup looked.
    const test::ScopedVariable on_path(L"PATH", path + L";" + folder.path().native());
    const auto found = run_pandoc("corvessa-cwd-only", {"--exit", "7"});
    ASSERT_FALSE(found.start_error) << *found.start_error;
    EXPECT_EQ(found.exit_code, 7u);
}

TEST(Runner, BareNameIsLookedUpBesideTheProgram) {
    // print_argv sits beside the test executable, and a bare name is looked up there.
    const auto run = run_pandoc("print_argv", {"x y"});
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(test::split_nul(run.stdout_bytes), std::vector<std::string>{"x y"});
}

TEST(Runner, NonExecutableFileGivesTheSystemMessage) {
    test::TempFolder folder;
    test::write_file(folder / L"notes.exe", "just text, not a program\r\n");
    const auto run = run_pandoc(utf8(folder / L"notes.exe"), {});
    ASSERT_TRUE(run.start_error);
    // The message is the system's text followed by its nonzero code, as (os error N).
    EXPECT_TRUE(std::regex_match(*run.start_error, std::regex(R"(\S.* \(os error [1-9][0-9]*\))")))
        << *run.start_error;
}

TEST(Runner, MissingFolderOrFolderGivesTheSystemMessage) {
    test::TempFolder folder;
    for (const auto& program : {utf8(folder / L"missing\\pandoc.exe"), utf8(folder.path())}) {
        const auto run = run_pandoc(program, {});
        ASSERT_TRUE(run.start_error) << program;
        // The [^ \r\n] before the suffix checks that the system text lost its trailing line break
        // and blanks.
        EXPECT_TRUE(std::regex_match(*run.start_error, std::regex(R"(\S.*[^ \r\n] \(os error [1-9][0-9]*\))")))
            << *run.start_error;
    }
}

TEST(Runner, FileNotFoundMessageIsTheSystems) {
    test::TempFolder folder;
    const auto run = run_pandoc(utf8(folder / L"pandoc.exe"), {});
    ASSERT_TRUE(run.start_error);
    EXPECT_TRUE(run.start_error->ends_with(" (os error 2)")) << *run.start_error;
    // For a missing file, the whole message is system_error_text for code 2.
    EXPECT_EQ(*run.start_error, win32::system_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(Runner, NulInAnArgumentIsAStartError) {
    // Arguments are counted from 1, so the NUL in the second argument is reported as number 2.
    const auto run = run_pandoc(converter(), {"--exit", std::string("0\0 1", 4)});
    ASSERT_TRUE(run.start_error);
    EXPECT_EQ(*run.start_error, "第 2 个参数含有空字符");
    // A NUL in the program path gets its own message.
    const auto program = run_pandoc(converter() + std::string("\0x", 2), {});
    ASSERT_TRUE(program.start_error);
    EXPECT_EQ(*program.start_error, "程序路径含有空字符");
}

TEST(Runner, InvalidUtf8IsAStartError) {
    // A lone 0xFF byte starts no UTF-8 sequence, so conversion fails and the error names the
    // second argument.
    const auto run = run_pandoc(converter(), {"--exit", "\xff"});
    ASSERT_TRUE(run.start_error);
    EXPECT_EQ(*run.start_error, "第 2 个参数不是有效的 UTF-8");
}

std::string current_folder() {
    // Empty when the full path cannot be formed.
    const auto folder = win32::full_path(L".");
    return folder ? utf8(*folder) : std::string();
}

TEST(Runner, RunsInTheGivenWorkingDirectory) {
    test::TempFolder folder;
    const fs::path inside = folder / L"工作 folder";
    fs::create_directories(inside);
    const std::string own = current_folder();
    // An empty working_directory starts the child in our own current folder; a non-ASCII folder
    // must arrive unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {{"", own}, {utf8(inside), utf8(inside)}};
    for (const auto& [working, expected] : cases) {
        RunOptions options;
        options.working_directory = working;
        const auto run = run_pandoc(converter(), {"--cwd"}, options);
        ASSERT_FALSE(run.start_error) << *run.start_error;
        // The system may or may not add a trailing backslash.
        std::string printed = run.stdout_bytes;
        if (printed.ends_with('\\') && !expected.ends_with('\\')) printed.pop_back();
        EXPECT_EQ(printed, expected) << working;
    }
    // Only the child's folder was set; ours stays where it was.
    EXPECT_EQ(current_folder(), own);
}

TEST(Runner, RelativeProgramIsFoundFromOurOwnFolder) {
    test::TempFolder folder;
    // A relative program is resolved from our current folder, here the fixture folder, not from
    // the child's working folder, which holds neither program.
    const test::ScopedCurrentFolder inside(test::fixture_folder());
    RunOptions options;
    options.working_directory = utf8(folder.path());
    // Both a program and a batch file, which runs through cmd.exe.
    for (const std::string program : {".\\fake_converter.exe", ".\\echo_args.bat"}) {
        const auto run = run_pandoc(program, {"--cwd"}, options);
        ASSERT_FALSE(run.start_error) << program << ": " << *run.start_error;
        EXPECT_NE(run.stdout_bytes, "") << program;
    }
}

TEST(Runner, WorkingDirectoryThatCannotBeEnteredIsAStartError) {
    test::TempFolder folder;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {utf8(folder / L"missing"), "os error"},
        {"\xff", "工作文件夹路径不是有效的 UTF-8"},
        {std::string("C:\\\0x", 4), "工作文件夹路径含有空字符"},
    };
    // A missing folder gives the system message, while bad UTF-8 and an embedded NUL get their own
    // messages; each fails before the child starts.
    for (const auto& [working, error] : cases) {
        RunOptions options;
        options.working_directory = working;
        const auto run = run_pandoc(converter(), {"--cwd"}, options);
        ASSERT_TRUE(run.start_error) << working;
        EXPECT_NE(run.start_error->find(error), std::string::npos) << *run.start_error;
    }
}

TEST(SystemErrorText, StripsTheTrailingLineBreak) {
    // ERROR_ACCESS_DENIED is code 5. The text must end in that suffix, with no CR, LF or leading
    // blank.
    const auto text = win32::system_error_text(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(text.ends_with(" (os error 5)")) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.front(), ' ');
}

}  // namespace
}  // namespace corvessa
