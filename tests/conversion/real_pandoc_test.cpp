// Real conversions with the Pandoc and wkhtmltopdf that Debian installs.
#include <gtest/gtest.h>

#include <string>

#include "conversion/convert.hpp"
#include "conversion/pandoc_locator.hpp"
#include "conversion/pandoc_runner.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;
using namespace std::string_literals;

class RealPandoc : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(find_pandoc(), "/usr/bin/pandoc");
        write_file(dir_.path() / "source.md",
                   "# Quarterly notes\n\nThe *corvessa* round trip keeps 中文 text.\n");
    }
    ConvertResult convert(const std::string& input, const std::string& output,
                          const std::string& from, const std::string& to) {
        return convert_file({dir_ / input, dir_ / output, from, to});
    }

    EnvVar path_{"PATH", "/usr/bin:/bin"s};
    EnvVar home_{"HOME", std::nullopt};
    TempDir dir_;
};

TEST_F(RealPandoc, MarkdownToDocxAndBack) {
    const ConvertResult docx = convert("source.md", "out file.docx", "md", "docx");
    ASSERT_TRUE(docx.success) << docx.message;
    EXPECT_EQ(docx.message, "转换成功: " + (dir_ / "out file.docx"));
    EXPECT_EQ(docx.output_path, dir_ / "out file.docx");
    EXPECT_TRUE(read_file(dir_.path() / "out file.docx").starts_with("PK"));

    const ConvertResult md = convert("out file.docx", "back.md", "docx", "md");
    ASSERT_TRUE(md.success) << md.message;
    const std::string text = read_file(dir_.path() / "back.md");
    EXPECT_NE(text.find("Quarterly notes"), std::string::npos) << text;
    EXPECT_NE(text.find("round trip keeps 中文 text"), std::string::npos) << text;
}

TEST_F(RealPandoc, MarkdownToHtml) {
    const ConvertResult html = convert("source.md", "page.html", "md", "html");
    ASSERT_TRUE(html.success) << html.message;
    const std::string text = read_file(dir_.path() / "page.html");
    EXPECT_NE(text.find("<em>corvessa</em>"), std::string::npos) << text;
}

TEST_F(RealPandoc, MarkdownToPdfThroughWkhtmltopdf) {
    // Runs without an X display: Debian's build only warns about its runtime folder.
    EnvVar display("DISPLAY", std::nullopt);
    ASSERT_EQ(find_pdf_engine(), "/usr/bin/wkhtmltopdf");
    const ConvertResult pdf = convert("source.md", "print.pdf", "md", "pdf");
    ASSERT_TRUE(pdf.success) << pdf.message;
    EXPECT_TRUE(read_file(dir_.path() / "print.pdf").starts_with("%PDF-"));
}

TEST_F(RealPandoc, FailuresCarryPandocsOwnErrorText) {
    write_file(dir_.path() / "scan.pdf", "%PDF-1.4\n%%EOF\n");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"scan.pdf", "pdf", "pdf"},
        {"missing.md", "md", "missing.md"},
    };
    for (const auto& [input, from, mention] : cases) {
        const ConvertResult result = convert(input, "out.docx", from, "docx");
        EXPECT_FALSE(result.success) << input;
        EXPECT_EQ(result.output_path, "");
        const PandocRun direct = run_pandoc(
            "/usr/bin/pandoc", build_pandoc_args(dir_ / input, dir_ / "out.docx", from, "docx"));
        ASSERT_NE(direct.exit_code, 0U);
        EXPECT_EQ(result.message, "转换失败: " + direct.stderr_bytes) << input;
        EXPECT_NE(direct.stderr_bytes.find(mention), std::string::npos) << direct.stderr_bytes;
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "out.docx"));
}

}  // namespace
}  // namespace corvessa
