// A PDF source: the engine's reader hands back an HTML document and its
// pictures, which land in the scratch folder; the installed Pandoc then
// writes the target from them with every usual rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/routes/builtin_engine.hpp"
#include "conversion/routes/pdf_reader.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;
using namespace std::string_literals;

// Stands in for the engine page's reader: answers a PDF job with a fixed
// document and picture, or with the refusal it is told.
class ReaderEngine final : public BuiltinEngine {
public:
    // Records each job for later checks, then answers either with the refusal text as an error or
    // with the fixed HTML and picture as a successful outcome.
    std::expected<EngineOutcome, std::string> run(const EngineJob& job, std::stop_token,
                                                  const EnginePhaseReport&) override {
        jobs.push_back(job);
        if (!refusal.empty()) {
            return std::unexpected(refusal);
        }
        return EngineOutcome{.success = true, .output = html, .media = media, .errors = {}};
    }
    std::vector<EngineJob> jobs;
    std::string refusal;
    // The page has a Chinese title and heading, inline bold text, a two-item list and an image
    // whose src is the exact path of the single media entry below.
    std::string html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\" /><title>季度报告</title></head><body>\n"
        "<h1>季度报告</h1>\n<p>中文段落与 <strong>bold</strong> text.</p>\n"
        "<ul>\n<li>first</li>\n<li>second</li>\n</ul>\n"
        "<p><img src=\"pdf-pictures/picture-001.png\" alt=\"\" /></p>\n</body></html>\n";
    // The picture's path is relative and inside the pdf-pictures folder, matching the img src, so
    // the writer can find the file once it is placed in the scratch folder.
    std::vector<EngineFile> media = {{"pdf-pictures/picture-001.png", read_file(fs::path(CORVESSA_FIXTURES_DIR) / "picture.png")}};
};

class PdfSource : public testing::Test {
protected:
    // TheReaderGetsOnlyThePdfsBytes compares the job input with this exact text.
    void SetUp() override { write_file(dir_.path() / "report.pdf", "%PDF-1.7 stand-in bytes"); }
    ConvertResult convert(const std::string& output, const std::string& to) {
        ConvertContext context;
        // Lending the engine is what makes "pdf" a readable source; without it the converter
        // itself answers, as PdfSourceWithoutEngine shows.
        context.engine = &engine_;
        return convert_file({dir_ / "report.pdf", dir_ / output, "pdf", to}, context);
    }
    // PATH is limited to the system folders so that the installed Pandoc is the one that runs.
    EnvVar path_{"PATH", "/usr/bin:/bin"s};
    EnvVar home_{"HOME", std::nullopt};
    TempDir dir_;
    ReaderEngine engine_;
};

TEST_F(PdfSource, TheReaderGetsOnlyThePdfsBytes) {
    ASSERT_TRUE(convert("report.docx", "docx").success);
    ASSERT_EQ(engine_.jobs.size(), 1u);
    const EngineJob& job = engine_.jobs[0];
    EXPECT_EQ(job.kind, EngineJob::Kind::read_pdf);
    EXPECT_EQ(job.input.bytes, "%PDF-1.7 stand-in bytes");
    EXPECT_EQ(job.picture_folder, kPdfPictureFolder);
    // The reader gets only the PDF's bytes and the picture folder name, with no extra resources or
    // filters.
    EXPECT_TRUE(job.resources.empty());
    EXPECT_TRUE(job.filters.empty());
}

TEST_F(PdfSource, WordFromPdfKeepsHeadingsListsPicturesAndChinese) {
    const ConvertResult result = convert("report.docx", "docx");
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "转换成功: " + (dir_ / "report.docx"));
    // Converting the Word file back to Markdown exposes its content as text; the embedded picture
    // comes out under back_media, named after the output's stem.
    ASSERT_TRUE(convert_file({dir_ / "report.docx", dir_ / "back.md", "docx", "md"}).success);
    const std::string back = read_file(dir_.path() / "back.md");
    EXPECT_NE(back.find("# 季度报告"), std::string::npos) << back;
    EXPECT_NE(back.find("中文段落与 **bold** text."), std::string::npos) << back;
    EXPECT_NE(back.find("-   first"), std::string::npos) << back;
    EXPECT_NE(back.find("![](back_media/"), std::string::npos) << back;
}

TEST_F(PdfSource, MarkdownFromPdfWritesItsPicturesBesideIt) {
    const ConvertResult result = convert("report.md", "md");
    ASSERT_TRUE(result.success) << result.message;
    const std::string md = read_file(dir_.path() / "report.md");
    EXPECT_NE(md.find("# 季度报告"), std::string::npos) << md;
    // The picture is written beside the output, where the Markdown names it.
    const auto at = md.find("![](");
    ASSERT_NE(at, std::string::npos) << md;
    // Takes the text between "![](" (4 characters) and the next ")", which is the picture path
    // relative to the output's folder.
    const std::string named = md.substr(at + 4, md.find(')', at) - at - 4);
    EXPECT_TRUE(read_file(dir_.path() / named) == engine_.media[0].bytes) << named << "\n" << md;
}

TEST_F(PdfSource, WhatTheReaderCannotReadFailsWithItsOwnMessageAndLeavesNothing) {
    for (std::string_view refusal : {kPdfNoText, kPdfLocked, kPdfDamaged}) {
        // Each of the reader's three refusal texts must become the whole failure message, after
        // the fixed prefix.
        engine_.refusal = std::string(refusal);
        const ConvertResult result = convert("report.docx", "docx");
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, "转换失败: "s + std::string(refusal));
        EXPECT_EQ(result.output_path, "");
        // Nothing beside the source: no output, no staged file.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
        // After a failure the folder holds only the source, so neither the target nor any staged
        // file was left beside it.
        EXPECT_EQ(names, std::vector<std::string>{"report.pdf"});
    }
    EXPECT_EQ(pdf_refusal_text("no-text"), kPdfNoText);
    EXPECT_EQ(pdf_refusal_text("password"), kPdfLocked);
    // Any code other than "no-text" and "password" maps to the damaged-file text.
    EXPECT_EQ(pdf_refusal_text("anything else"), kPdfDamaged);
}

TEST_F(PdfSource, PicturePathsOutsideTheirFolderAreRefused) {
    // A media path that climbs out of the picture folder makes the conversion fail, and nothing is
    // written where that path points.
    engine_.media = {{"../escape.png", "x"}};
    const ConvertResult result = convert("report.docx", "docx");
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.starts_with("转换失败: ")) << result.message;
    EXPECT_FALSE(fs::exists(dir_.path() / "escape.png"));
}

// A caller that lends no engine has no reader: the converter answers.
TEST(PdfSourceWithoutEngine, GetsTheConvertersOwnAnswer) {
    EnvVar path{"PATH", "/usr/bin:/bin"s};
    TempDir dir;
    write_file(dir.path() / "a.pdf", "%PDF-1.7");
    const ConvertResult result = convert_file({dir / "a.pdf", dir / "a.md", "pdf", "md"});
    EXPECT_FALSE(result.success);
    // With no engine lent, the PDF goes straight to Pandoc, whose own error text reaches the
    // message.
    EXPECT_NE(result.message.find("Unknown input format pdf"), std::string::npos) << result.message;
}

}  // namespace
}  // namespace corvessa
