#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/pandoc_runner.hpp"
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

TEST_F(ConvertFile, SuccessIgnoresWarnings) {
    converter_answers(0, "[WARNING] something\n");
    const auto req = request("md", "docx");
    const auto result = convert_file(req);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "转换成功: " + req.output);
    EXPECT_EQ(result.output_path, req.output);
    EXPECT_EQ(converter_args(),
              (std::vector<std::string>{req.input, "-f", "markdown", "-t", "docx", "-o", req.output}));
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
    ASSERT_EQ(args.size(), 8u);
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
    ASSERT_EQ(args.size(), 8u);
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

TEST_F(ConvertFile, ConverterNotInstalled) {
    if (fs::exists(L"C:\\Program Files\\Pandoc\\pandoc.exe")) GTEST_SKIP() << "Pandoc is installed here";
    test::write_file(root / L"where-output.txt", "");
    const auto result = convert_file(request("md", "docx"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Pandoc 未安装或无法运行: program not found");
}

}  // namespace
}  // namespace corvessa
