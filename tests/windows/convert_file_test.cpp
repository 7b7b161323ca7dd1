#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/document/named_files.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "platform/utf8.hpp"
#include "win32_test_support.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using test::utf8;

// convert_file end to end: the fake where.exe names the fake converter, which
// logs its arguments and answers with the stderr bytes and exit code it is given.
class ConvertFile : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(root / L"where-output.txt", utf8(test::fixture(L"fake_converter.exe")) + "\r\n");
    }

    void converter_answers(int exit_code, const std::string& stderr_bytes) {
        test::write_file(root / L"stderr.bin", stderr_bytes);
        exit_.emplace(L"CORVESSA_TEST_CONVERTER_EXIT", std::to_wstring(exit_code));
    }

    std::vector<std::string> converter_args() { return test::split_nul(test::read_file(root / L"args.bin")); }

    ConvertRequest request(std::string from, std::string to) {
        return {utf8(root / L"输入 文档.md"), utf8(root / L"out dir\\结果.docx"), std::move(from), std::move(to)};
    }

    test::TempFolder root;

private:
    test::ScopedVariable local_{L"LOCALAPPDATA", (root / L"Local").native()};
    test::ScopedVariable where_output_{L"CORVESSA_TEST_WHERE_OUTPUT", (root / L"where-output.txt").native()};
    test::ScopedVariable where_exit_{L"CORVESSA_TEST_WHERE_EXIT", L"0"};
    test::ScopedVariable args_{L"CORVESSA_TEST_CONVERTER_ARGS", (root / L"args.bin").native()};
    test::ScopedVariable stderr_{L"CORVESSA_TEST_CONVERTER_STDERR", (root / L"stderr.bin").native()};
    std::optional<test::ScopedVariable> exit_;
};

// Of the files a document names, only regular files may be opened: a named
// pipe, a device or a folder is refused without being opened.
TEST(NamedFiles, OnlyRegularFilesMayBeOpened) {
    test::TempFolder root;
    fs::create_directories(root / L"folder.png");
    test::write_file(root / L"picture.png", "PNG");
    const std::wstring pipe_name = L"\\\\.\\pipe\\corvessa-named-files-test";
    const HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0,
                                         0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string listed;
    for (const std::string& path : {utf8(fs::path(pipe_name)), std::string("NUL"), std::string("\\\\.\\NUL"),
                                    std::string("CON"), utf8(root / L"folder.png"), utf8(root / L"missing.png"),
                                    utf8(root / L"picture.png")}) {
        listed.append(path).push_back('\0');
    }
    EXPECT_EQ(regular_files(listed), std::vector<std::string>{utf8(root / L"picture.png")});
    CloseHandle(pipe);
}

// (A Word target is read by a run of its own first: its writing run would
// gather pictures before any filter.)
TEST_F(ConvertFile, SuccessIgnoresWarnings) {
    converter_answers(0, "[WARNING] something\n");
    const auto req = request("md", "odt");
    const auto result = convert_file(req);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "转换成功: " + req.output);
    EXPECT_EQ(result.output_path, req.output);
    // The specified list first and unchanged; what keeps the document whole after it.
    auto args = converter_args();
    ASSERT_GT(args.size(), 7u);
    args.resize(7);
    EXPECT_EQ(args, (std::vector<std::string>{req.input, "-f", "markdown", "-t", "odt", "-o", req.output}));
}

TEST_F(ConvertFile, FailureCarriesTheErrorOutput) {
    converter_answers(3, "pandoc: cannot read 文档\r\n");
    const auto result = convert_file(request("docx", "md"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "转换失败: pandoc: cannot read 文档\r\n");
    EXPECT_EQ(result.output_path, "");
}

TEST_F(ConvertFile, InvalidUtf8InTheErrorOutputIsReplaced) {
    converter_answers(1, "\xff\xfe bad \xe6\x96");
    const auto result = convert_file(request("md", "docx"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "转换失败: \uFFFD\uFFFD bad \uFFFD");
}

TEST_F(ConvertFile, PdfEngineArrivesAsOneArgument) {
    converter_answers(0, "");
    auto req = request("md", "pdf");
    const auto result = convert_file(req);
    EXPECT_TRUE(result.success);
    const auto args = converter_args();
    ASSERT_GT(args.size(), 8u);
    EXPECT_EQ(args[7], "--pdf-engine=" + find_pdf_engine());
}

// The converter is looked up first: an engine that appears while the search
// path is asked (the fake where.exe makes it) already counts, and its path
// with a blank reaches the converter as one argument.
TEST_F(ConvertFile, ConverterIsLookedUpBeforeThePdfEngine) {
    const fs::path engine = L"C:\\Program Files\\wkhtmltopdf\\bin\\wkhtmltopdf.exe";
    const fs::path install = engine.parent_path().parent_path();
    if (fs::exists(install)) GTEST_SKIP() << "wkhtmltopdf is installed here";
    struct Remove {
        fs::path folder;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } remove{install};
    const test::ScopedVariable make(L"CORVESSA_TEST_WHERE_MKDIR", engine.native());
    converter_answers(0, "");
    const auto result = convert_file(request("md", "pdf"));
    EXPECT_TRUE(result.success) << result.message;
    const auto args = converter_args();
    ASSERT_GT(args.size(), 8u);
    EXPECT_EQ(args[7], "--pdf-engine=C:\\Program Files\\wkhtmltopdf\\bin\\wkhtmltopdf.exe");
}

TEST_F(ConvertFile, UnsupportedFormatStartsNothing) {
    const auto result = convert_file(request("MD", "docx"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "不支持的格式: MD -> docx");
    EXPECT_FALSE(fs::exists(root / L"args.bin"));
}

TEST_F(ConvertFile, ConverterThatCannotStart) {
    // A folder named like the program is found, and its start fails.
    fs::create_directories(root / L"fake" / L"pandoc.exe");
    test::write_file(root / L"where-output.txt", utf8(root / L"fake" / L"pandoc.exe") + "\r\n");
    const auto result = convert_file(request("md", "docx"));
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(std::regex_match(result.message, std::regex(R"(Pandoc 未安装或无法运行: \S.* \(os error [0-9]+\))")))
        << result.message;
}

// The reading filter runs first; pictures resolve against the source's
// folder, whose separators and drive letter reach the converter as Windows
// wrote them; the PDF engine may read only the scratch folder, named after
// its option.
TEST_F(ConvertFile, DocumentOptionsFollowTheList) {
    converter_answers(0, "");
    const auto req = request("md", "pdf");
    EXPECT_TRUE(convert_file(req).success);
    const auto args = converter_args();
    ASSERT_GT(args.size(), 8u);
    const std::vector<std::string> added(args.begin() + 8, args.end());
    EXPECT_TRUE(added.at(0).starts_with("--lua-filter=") && added.at(0).ends_with("\\reading.lua")) << added.at(0);
    EXPECT_EQ(added.at(1), "--resource-path=" + utf8(root.path()));
    EXPECT_EQ(added.at(2), "--standalone");
    EXPECT_EQ(added.at(3), "--pdf-engine-opt=--disable-local-file-access");
    EXPECT_EQ(added.at(4), "--pdf-engine-opt=--disable-javascript");
    EXPECT_EQ(added.at(5), "--pdf-engine-opt=--allow");
    ASSERT_TRUE(added.at(6).starts_with("--pdf-engine-opt="));
    const fs::path scratch = fs::path(std::u8string(added.at(6).begin() + 17, added.at(6).end()));
    EXPECT_TRUE(scratch.is_absolute()) << added.at(6);
    EXPECT_EQ(added.at(0), "--lua-filter=" + utf8(scratch / L"reading.lua"));
    EXPECT_FALSE(fs::exists(scratch)) << "the scratch folder outlived the run";
}

// A source that is not UTF-8 reaches the converter as a UTF-8 copy in the
// scratch folder, under its own name; the user's file stays as it was.
TEST_F(ConvertFile, LegacyTextSourceIsHandedOverAsAUtf8Copy) {
    converter_answers(0, "");
    const test::ScopedVariable copy(L"CORVESSA_TEST_CONVERTER_SOURCE_COPY", (root / L"seen.md").native());
    const auto req = request("md", "html");
    const std::vector<std::pair<std::string, std::string>> cases = {
        // UTF-16 with its mark reads the same whatever the code page.
        {std::string("\xFF\xFE#\0 \0\x1A\x4F\xAE\x8B\n\0", 12), "# 会议\n"},
        // The ANSI code page of this system; whatever it is, the result is UTF-8.
        {"caf\xE9 \xBB\xE1\n", ""},
    };
    for (const auto& [bytes, text] : cases) {
        test::write_file(fs::path(std::u8string(req.input.begin(), req.input.end())), bytes);
        EXPECT_TRUE(convert_file(req).success);
        const auto args = converter_args();
        ASSERT_FALSE(args.empty());
        EXPECT_NE(args[0], req.input);
        EXPECT_TRUE(args[0].ends_with("\\输入 文档.md")) << args[0];
        EXPECT_FALSE(fs::exists(fs::path(std::u8string(args[0].begin(), args[0].end()))));
        const std::string seen = test::read_file(root / L"seen.md");
        EXPECT_EQ(decode_utf8_lossy(seen), seen);
        if (!text.empty()) {
            EXPECT_EQ(seen, text);
        } else {
            EXPECT_TRUE(seen.starts_with("caf")) << seen;
        }
        EXPECT_EQ(test::read_file(fs::path(std::u8string(req.input.begin(), req.input.end()))), bytes);
    }
}

TEST_F(ConvertFile, ConverterNotInstalled) {
    if (fs::exists(L"C:\\Program Files\\Pandoc\\pandoc.exe")) GTEST_SKIP() << "Pandoc is installed here";
    test::write_file(root / L"where-output.txt", "");
    const auto result = convert_file(request("md", "docx"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Pandoc 未安装或无法运行: program not found");
}


// Ended, or never there: OpenProcess fails once the process is gone for good.
bool process_ends_within(DWORD pid, DWORD milliseconds) {
    const win32::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return !process || WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
}

std::vector<std::wstring> names_in(const fs::path& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().native());
    std::ranges::sort(names);
    return names;
}

// An output that names the source is refused before the converter runs,
// however it is spelt: letter case, "." and "..", the other separator.
TEST_F(ConvertFile, AnOutputThatIsItsOwnSourceIsRefused) {
    const fs::path source = root / L"文档" / L"Report.md";
    fs::create_directories(source.parent_path());
    test::write_file(source, "# 标题\r\n");
    const std::string folder = utf8(root / L"文档");
    const std::vector<std::string> outputs = {
        utf8(source),
        folder + "\\REPORT.MD",
        folder + "\\report.md",
        folder + "\\.\\Report.md",
        folder + "\\..\\文档\\Report.md",
        folder + "/Report.md",
    };
    for (const std::string& output : outputs) {
        const auto result = convert_file({utf8(source), output, "md", "md"});
        EXPECT_FALSE(result.success) << output;
        EXPECT_EQ(result.message, "转换失败: 输出文件不能与源文件相同") << output;
    }
    EXPECT_FALSE(fs::exists(root / L"args.bin")) << "the converter ran";
    EXPECT_EQ(test::read_file(source), "# 标题\r\n");
    EXPECT_EQ(names_in(source.parent_path()), std::vector<std::wstring>{L"Report.md"});
}

// Only a success replaces what was at the output path; the converter wrote to
// a hidden name beside it, with its extension, which is gone afterwards.
TEST_F(ConvertFile, OnlyASuccessReplacesTheOutput) {
    const auto req = request("md", "docx");
    const fs::path output = fs::path(std::u8string(req.output.begin(), req.output.end()));
    fs::create_directories(output.parent_path());
    test::write_file(output, "earlier");
    const test::ScopedVariable write(L"CORVESSA_TEST_CONVERTER_WRITE", L"new document");

    converter_answers(1, "pandoc: failed\r\n");
    EXPECT_FALSE(convert_file(req).success);
    EXPECT_EQ(test::read_file(output), "earlier");
    EXPECT_EQ(names_in(output.parent_path()), std::vector<std::wstring>{L"结果.docx"});

    converter_answers(0, "");
    const auto result = convert_file(req);
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.output_path, req.output);
    EXPECT_EQ(test::read_file(output), "new document");
    EXPECT_EQ(names_in(output.parent_path()), std::vector<std::wstring>{L"结果.docx"});
    const auto args = converter_args();
    ASSERT_GT(args.size(), 7u);
    const fs::path staged = fs::path(std::u8string(args[6].begin(), args[6].end()));
    EXPECT_EQ(staged.parent_path(), output.parent_path());
    EXPECT_TRUE(staged.filename().native().starts_with(L".corvessa-")) << args[6];
    EXPECT_EQ(staged.extension(), L".docx");
}

// A stop ends the converter and its child (the job object), answers
// "已停止转换" and leaves nothing: no scratch folder, no partial output, the
// earlier file as it was.
TEST_F(ConvertFile, StopEndsTheJobAndLeavesNothing) {
    // Written in one converter run, so that the run stopped is the one that writes.
    const auto req = request("md", "odt");
    const fs::path output = fs::path(std::u8string(req.output.begin(), req.output.end()));
    fs::create_directories(output.parent_path());
    test::write_file(output, std::string("earlier\0bytes\xff", 14));
    const fs::path temp = root / L"temp";
    fs::create_directories(temp);
    const test::ScopedVariable tmp(L"TMP", temp.native());
    const test::ScopedVariable temp_variable(L"TEMP", temp.native());
    const test::ScopedVariable write(L"CORVESSA_TEST_CONVERTER_WRITE", L"half a docum");
    const test::ScopedVariable spawn(L"CORVESSA_TEST_CONVERTER_SPAWN", (root / L"pids").native());
    converter_answers(0, "");

    std::stop_source stop;
    ConvertResult result;
    std::jthread worker([&] { result = convert_file(req, {.stop = stop.get_token()}); });
    for (int tries = 0; tries < 1500 && !fs::exists(root / L"pids"); ++tries) Sleep(20);
    std::ifstream pids(root / L"pids");
    DWORD converter = 0;
    DWORD grandchild = 0;
    pids >> converter >> grandchild;
    ASSERT_NE(grandchild, 0u);
    EXPECT_FALSE(process_ends_within(grandchild, 0));
    EXPECT_EQ(names_in(output.parent_path()).size(), 2u);  // the partial output, under another name

    stop.request_stop();
    worker.join();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "已停止转换");
    EXPECT_EQ(result.output_path, "");
    EXPECT_TRUE(process_ends_within(converter, 10000));
    EXPECT_TRUE(process_ends_within(grandchild, 10000));
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_EQ(names_in(output.parent_path()), std::vector<std::wstring>{L"结果.docx"});
    EXPECT_EQ(test::read_file(output), std::string("earlier\0bytes\xff", 14));
}

TEST_F(ConvertFile, StopBeforeTheStartStartsNothing) {
    converter_answers(0, "");
    std::stop_source stop;
    stop.request_stop();
    const auto result = convert_file(request("md", "docx"), {.stop = stop.get_token()});
    EXPECT_EQ(result.message, "已停止转换");
    EXPECT_FALSE(fs::exists(root / L"args.bin"));
}


// Pictures of a container source go into "<name>_media" beside a text
// output; an earlier folder of that name is replaced only by a success
// (Windows renames no folder over another: it steps aside first).
TEST_F(ConvertFile, MediaFolderIsReplacedOnlyBySuccess) {
    const auto req = request("docx", "md");
    ConvertRequest to_md = req;
    to_md.output = utf8(root / L"out dir" / L"结果.md");
    const fs::path output = root / L"out dir" / L"结果.md";
    const fs::path media = root / L"out dir" / L"结果_media";
    fs::create_directories(media);
    test::write_file(media / L"image1.png", "earlier picture");
    test::write_file(media / L"image9.png", "a picture of an earlier run");
    test::write_file(output, "earlier text");
    test::write_file(root / L"输入 文档.docx", "PK");
    to_md.input = utf8(root / L"输入 文档.docx");
    const test::ScopedVariable write(L"CORVESSA_TEST_CONVERTER_WRITE", L"![](结果_media/image1.png)");
    const test::ScopedVariable picture(L"CORVESSA_TEST_CONVERTER_MEDIA", L"new picture");

    converter_answers(1, "pandoc: failed\r\n");
    EXPECT_FALSE(convert_file(to_md).success);
    EXPECT_EQ(test::read_file(output), "earlier text");
    EXPECT_EQ(test::read_file(media / L"image1.png"), "earlier picture");
    EXPECT_EQ(test::read_file(media / L"image9.png"), "a picture of an earlier run");
    EXPECT_EQ(names_in(output.parent_path()), (std::vector<std::wstring>{L"结果.md", L"结果_media"}));

    converter_answers(0, "");
    const auto result = convert_file(to_md);
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(test::read_file(output), "![](结果_media/image1.png)");
    EXPECT_EQ(names_in(media), std::vector<std::wstring>{L"image1.png"});
    EXPECT_EQ(test::read_file(media / L"image1.png"), "new picture");
    EXPECT_EQ(names_in(output.parent_path()), (std::vector<std::wstring>{L"结果.md", L"结果_media"}));
    const auto args = converter_args();
    EXPECT_NE(std::find(args.begin(), args.end(), "--extract-media=结果_media"), args.end());
}

}  // namespace
}  // namespace corvessa
