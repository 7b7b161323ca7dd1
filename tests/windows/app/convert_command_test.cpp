// corvessa.exe convert from outside, with its output redirected as a script
// would: the exit statuses, UTF-8 bytes on stdout and stderr, arguments read
// from the UTF-16 command line, relative paths from the current folder, and
// no window. The converter is the fake one, installed where the program
// looks for Pandoc under LOCALAPPDATA.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "../win32_test_support.hpp"
#include "app_test_support.hpp"
#include "conversion/process/command_line_win32.hpp"

namespace corvessa::test {
namespace {

// A start that fails yields all defaults, exit 0 and empty output, together with a recorded test
// failure.
struct Outcome {
    DWORD exit_code = 0;
    std::string out;
    std::string err;
};

// Builds a command line by quoting the program path and then each argument with CRT quoting rules,
// so spaces and non-ASCII text in the arguments reach the child unchanged. The child runs with
// folder as its current folder, which is where its relative paths resolve.
Outcome run_program(const std::vector<std::wstring>& args, const fs::path& folder) {
    const std::wstring program = program_path();
    std::wstring line;
    win32::append_crt_argument(line, program, true);
    for (const std::wstring& arg : args) {
        line += L' ';
        win32::append_crt_argument(line, arg);
    }
    auto run = win32::run_captured(program, line, nullptr, folder.native());
    if (!run) {
        ADD_FAILURE() << "corvessa.exe did not start: " << win32::system_error_text(run.error());
        return {};
    }
    return {run->exit_code, run->stdout_bytes, run->stderr_bytes};
}

// The same, with the standard handles on files, as "> out.txt 2> err.txt" gives them.
Outcome run_program_to_files(const std::wstring& args, const fs::path& folder) {
    const std::wstring program = program_path();
    const fs::path out_path = folder / L"stdout.txt";
    const fs::path err_path = folder / L"stderr.txt";
    DWORD exit_code = 0;
    {
        // The handles are made inheritable, and CreateProcessW below is told to inherit them, so
        // the child writes straight into the files, as it would under a shell redirection.
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        const auto create = [&](const fs::path& path) {
            // CREATE_ALWAYS empties any file from an earlier call, so the second run in
            // OutputRedirectedToFilesIsUtf8 does not read the --version output left by the first.
            return win32::UniqueHandle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        };
        const win32::UniqueHandle out = create(out_path);
        const win32::UniqueHandle err = create(err_path);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out.get();
        startup.hStdError = err.get();
        PROCESS_INFORMATION process{};
        std::wstring line;
        win32::append_crt_argument(line, program, true);
        line += L' ';
        // The arguments are appended as given, without quoting, so the child splits them itself:
        // L"convert 笔记.MD" arrives as two arguments.
        line += args;
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(),
                            &startup, &process)) {
            ADD_FAILURE() << "corvessa.exe did not start: " << win32::system_error_text(GetLastError());
            return {};
        }
        const win32::UniqueHandle process_handle(process.hProcess);
        const win32::UniqueHandle thread_handle(process.hThread);
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &exit_code);
    }
    // The files are read only after the block has closed this process's handles and the child has
    // exited.
    return {exit_code, read_file(out_path), read_file(err_path)};
}

class ConvertFromCommandLine : public testing::Test {
protected:
    // LOCALAPPDATA points into the temporary root, so copying the fake converter to
    // Pandoc\pandoc.exe there is where the program finds it. The output folder and an input file
    // with a non-ASCII name are created in the work folder.
    void SetUp() override {
        ASSERT_FALSE(program_path().empty()) << "CORVESSA_EXE is not set";
        const fs::path pandoc = local_ / L"Pandoc" / L"pandoc.exe";
        fs::create_directories(pandoc.parent_path());
        fs::copy_file(fixture(L"fake_converter.exe"), pandoc);
        fs::create_directories(work_ / L"输出");
        write_file(work_ / L"笔记.MD", "# 标题\n");
    }

    TempFolder root_;
    fs::path local_ = root_ / L"local";
    // A space and non-ASCII characters in the current folder's name test both the quoting and the
    // UTF-16 paths.
    fs::path work_ = root_ / L"work 文件夹";
    // The fake converter writes its arguments to this file, named through
    // CORVESSA_TEST_CONVERTER_ARGS. When the file does not exist, the converter was never started.
    fs::path args_log_ = root_ / L"args";
    ScopedVariable local_app_data_{L"LOCALAPPDATA", local_.native()};
    ScopedVariable args_{L"CORVESSA_TEST_CONVERTER_ARGS", args_log_.native()};
    ScopedVariable exit_{L"CORVESSA_TEST_CONVERTER_EXIT", std::nullopt};
    ScopedVariable stderr_{L"CORVESSA_TEST_CONVERTER_STDERR", std::nullopt};
};

// The fake converter writes the bytes named by CORVESSA_TEST_CONVERTER_WRITE to the output file,
// which is read back at the end.
TEST_F(ConvertFromCommandLine, SuccessWritesTheLineAsUtf8AndExits0) {
    const ScopedVariable output(L"CORVESSA_TEST_CONVERTER_WRITE", L"odt bytes");
    const Outcome outcome = run_program({L"convert", L"笔记.MD", L"输出\\报告.odt"}, work_);
    EXPECT_EQ(outcome.exit_code, 0U) << outcome.err;
    EXPECT_EQ(outcome.out, "✅ 转换成功: 输出\\报告.odt\n");
    EXPECT_EQ(outcome.err, "");
    // The converter got absolute paths from the current folder, the key lower-cased
    // (an ODF target: a Word one is read apart first).
    const std::vector<std::string> args = split_nul(read_file(args_log_));
    // The size is asserted before indexing, so a short log fails cleanly instead of reading out of
    // range. args[3] is not checked.
    ASSERT_GE(args.size(), 7U);
    // The relative input 笔记.MD must arrive as an absolute path under work_, and its upper-case
    // extension must map to the markdown key.
    EXPECT_EQ(args[0], utf8(work_ / L"笔记.MD"));
    EXPECT_EQ(args[1], "-f");
    EXPECT_EQ(args[2], "markdown");
    EXPECT_EQ(args[4], "odt");
    EXPECT_EQ(read_file(work_ / L"输出" / L"报告.odt"), "odt bytes");
}

TEST_F(ConvertFromCommandLine, ConverterFailureGoesToStderrWithExit1) {
    // The fake converter echoes this file on its stderr and exits with 64; the program must turn
    // that into exit 1 with its own prefix.
    write_file(root_ / L"stderr", "pandoc: 无法读取\n");
    const ScopedVariable err(L"CORVESSA_TEST_CONVERTER_STDERR", (root_ / L"stderr").native());
    const ScopedVariable code(L"CORVESSA_TEST_CONVERTER_EXIT", L"64");
    const Outcome outcome = run_program({L"convert", L"笔记.MD", L"out.odt"}, work_);
    EXPECT_EQ(outcome.exit_code, 1U);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "转换失败: pandoc: 无法读取\n");
}

TEST_F(ConvertFromCommandLine, UsageErrorsHelpAndVersion) {
    const std::string usage =
        "用法: corvessa convert INPUT OUTPUT [--from KEY] [--to KEY]\n"
        "      corvessa --help | --version\n";
    struct Case {
        std::vector<std::wstring> args;
        DWORD exit_code;
        std::string out, err;
    };
    // Each usage error gives exit 2, an empty stdout, and its message followed by the usage text
    // on stderr. --version prints to stdout and exits 0. Failure messages carry the last argument
    // so a failing case can be told apart.
    const std::vector<Case> cases{
        {{L"convert", L"笔记.MD"}, 2, "", "corvessa: 缺少参数: OUTPUT\n" + usage},
        {{L"convert", L"a.md", L"b.docx", L"c"}, 2, "", "corvessa: 多余的参数: c\n" + usage},
        {{L"convert", L"a.md", L"b.docx", L"--pdf-engine=x"}, 2, "", "corvessa: 未知的选项: --pdf-engine=x\n" + usage},
        {{L"convert", L"a.md", L"b.docx", L"--to"}, 2, "", "corvessa: 选项缺少值: --to\n" + usage},
        {{L"convert", L"a.md", L"b.doc"}, 2, "", "corvessa: 不支持的格式: md -> doc\n" + usage},
        {{L"--version"}, 0, "corvessa 1.0.0\n", ""},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run_program(c.args, work_);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << utf8(c.args.back());
        EXPECT_EQ(outcome.out, c.out) << utf8(c.args.back());
        EXPECT_EQ(outcome.err, c.err) << utf8(c.args.back());
    }
    const Outcome help = run_program({L"--help"}, work_);
    EXPECT_EQ(help.exit_code, 0U);
    EXPECT_TRUE(help.out.starts_with(usage)) << help.out;
    // None of the runs above, the usage errors, --version and --help, may create the argument log.
    EXPECT_FALSE(fs::exists(args_log_)) << "a usage error must not start the converter";
}

TEST_F(ConvertFromCommandLine, AnArgumentThatIsNotTextIsAUsageError) {
    // A lone surrogate cannot become UTF-8: replacing it would name another file.
    const Outcome outcome = run_program({L"convert", std::wstring(L"a\xD800.md"), L"b.docx"}, work_);
    EXPECT_EQ(outcome.exit_code, 2U);
    EXPECT_TRUE(outcome.err.starts_with("corvessa: 参数不是有效的 Unicode 文本\n")) << outcome.err;
    EXPECT_FALSE(fs::exists(args_log_));
}

TEST_F(ConvertFromCommandLine, OutputRedirectedToFilesIsUtf8) {
    // With the handles on files and no console, the output must still be UTF-8 bytes.
    const Outcome version = run_program_to_files(L"--version", work_);
    EXPECT_EQ(version.exit_code, 0U);
    EXPECT_EQ(version.out, "corvessa 1.0.0\n");
    EXPECT_EQ(version.err, "");
    const Outcome usage = run_program_to_files(L"convert 笔记.MD", work_);
    EXPECT_EQ(usage.exit_code, 2U);
    EXPECT_EQ(usage.out, "");
    EXPECT_TRUE(usage.err.starts_with("corvessa: 缺少参数: OUTPUT\n用法: corvessa convert")) << usage.err;
}

}  // namespace
}  // namespace corvessa::test
