// Real conversions with the Pandoc and wkhtmltopdf that Debian installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/pandoc/pandoc_locator.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;
using namespace std::string_literals;

class RealPandoc : public testing::Test {
protected:
    void SetUp() override {
        // The locator must pick the system Pandoc from the PATH set below; every other test here
        // depends on it.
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
    // The output name contains a blank, so the path has to reach Pandoc as a single argument.
    const ConvertResult docx = convert("source.md", "out file.docx", "md", "docx");
    ASSERT_TRUE(docx.success) << docx.message;
    EXPECT_EQ(docx.message, "转换成功: " + (dir_ / "out file.docx"));
    EXPECT_EQ(docx.output_path, dir_ / "out file.docx");
    // A .docx file is a ZIP archive, and every ZIP archive starts with "PK".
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
    // Only a header and an end marker, which Pandoc cannot take as a PDF input.
    write_file(dir_.path() / "scan.pdf", "%PDF-1.4\n%%EOF\n");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"scan.pdf", "pdf", "pdf"},
        {"missing.md", "md", "missing.md"},
    };
    for (const auto& [input, from, mention] : cases) {
        const ConvertResult result = convert(input, "out.docx", from, "docx");
        EXPECT_FALSE(result.success) << input;
        EXPECT_EQ(result.output_path, "");
        // Running Pandoc directly with the same arguments gives the exact stderr that the
        // converter's message must carry after the failure prefix.
        const PandocRun direct = run_pandoc(
            "/usr/bin/pandoc", build_pandoc_args(dir_ / input, dir_ / "out.docx", from, "docx"));
        ASSERT_NE(direct.exit_code, 0U);
        EXPECT_EQ(result.message, "转换失败: " + direct.stderr_bytes) << input;
        EXPECT_NE(direct.stderr_bytes.find(mention), std::string::npos) << direct.stderr_bytes;
    }
    // No failing case may leave a target file behind.
    EXPECT_FALSE(fs::exists(dir_.path() / "out.docx"));
}


// Pictures of a container source land in "<name>_media" beside a text output
// and the text refers to them there; an earlier folder of that name is
// replaced whole, and nothing else is left beside the output.
TEST_F(RealPandoc, PicturesOfADocxGoBesideTheTextWhole) {
    // The Markdown source refers to a real picture, so the Word file built from it embeds that
    // picture.
    fs::copy_file(fs::path(CORVESSA_FIXTURES_DIR) / "picture.png", dir_.path() / "picture.png");
    write_file(dir_.path() / "with picture.md", "# Notes\n\n![a picture](picture.png)\n");
    ASSERT_TRUE(convert("with picture.md", "book.docx", "md", "docx").success);

    const fs::path out = dir_.path() / "out";
    // An earlier book_media with a stale picture and an earlier book.md are set up so the test can
    // check that both get replaced.
    fs::create_directories(out / "book_media" / "media");
    write_file(out / "book_media" / "media" / "stale.png", "a picture of an earlier run");
    write_file(out / "book.md", "earlier text");
    // The output lies in another folder, so the media folder must be made beside the output, not
    // beside the source.
    const ConvertResult md = convert_file({dir_ / "book.docx", (out / "book.md").string(), "docx", "md"});
    ASSERT_TRUE(md.success) << md.message;
    const std::string text = read_file(out / "book.md");
    EXPECT_NE(text.find("](book_media/"), std::string::npos) << text;
    std::vector<std::string> pictures;
    for (const auto& entry : fs::recursive_directory_iterator(out / "book_media")) {
        if (entry.is_regular_file()) {
            pictures.push_back(fs::relative(entry.path(), out).string());
            EXPECT_EQ(read_file(entry.path()), read_file(dir_.path() / "picture.png"));
        }
    }
    // Only the embedded picture may remain, byte for byte the same as the source image; the stale
    // file is gone because the whole folder was replaced.
    ASSERT_EQ(pictures.size(), 1U);
    EXPECT_NE(text.find("](" + pictures[0] + ")"), std::string::npos) << text;
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(out)) {
        beside.push_back(entry.path().filename().string());
    }
    std::ranges::sort(beside);
    // Beside the output there is only the text and its media folder, with no staging leftovers.
    EXPECT_EQ(beside, (std::vector<std::string>{"book.md", "book_media"}));
}

}  // namespace
}  // namespace corvessa
