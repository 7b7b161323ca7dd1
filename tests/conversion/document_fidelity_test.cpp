// What a real conversion keeps: pictures, whole documents with their title
// block, plain-text and legacy-encoded sources, a clean failure text. Real
// Pandoc and wkhtmltopdf, with documents made here from one Markdown file and
// a picture beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/pandoc_runner.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;
using namespace std::literals;

constexpr std::string_view kPandoc = "/usr/bin/pandoc";

const std::string kMarkdown = R"(---
title: 会议纪要
author: 张三
date: 2024-05-01
abstract: 本次会议的摘要。
---

# 第一节

Quarterly *corvessa* notes with a picture:

![月亮](picture.png)
)";

std::string picture_bytes() {
    return read_file(fs::path(CORVESSA_FIXTURES_DIR) / "picture.png");
}

std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    return files;
}

// The pictures a document holds, as Pandoc itself extracts them.
std::vector<std::string> pictures_inside(const fs::path& document, const std::string& format) {
    TempDir media;
    const PandocRun run = run_pandoc(std::string(kPandoc), {document.string(), "-f", format, "-t", "markdown",
                                                            "-o", media / "out.md", "--extract-media=" + (media / "x")});
    EXPECT_EQ(run.exit_code, 0U) << run.stderr_bytes;
    std::vector<std::string> pictures;
    if (fs::exists(media.path() / "x")) {
        for (const fs::path& file : files_below(media.path() / "x")) {
            pictures.push_back(read_file(file));
        }
    }
    return pictures;
}

// "width height" of each image `pdfimages -list` finds.
std::vector<std::string> pdf_images(const fs::path& pdf) {
    const PandocRun run = run_pandoc("/usr/bin/pdfimages", {"-list", pdf.string()});
    EXPECT_EQ(run.exit_code, 0U) << run.stderr_bytes;
    std::vector<std::string> images;
    std::istringstream lines(run.stdout_bytes);
    std::string line;
    for (int header = 0; header < 2 && std::getline(lines, line); ++header) {
    }
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string page, num, type, width, height;
        if (fields >> page >> num >> type >> width >> height) {
            images.push_back(width + " " + height);
        }
    }
    return images;
}

class DocumentFidelity : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sources_ = new TempDir;
        const fs::path dir = sources_->path();
        write_file(dir / "notes.md", kMarkdown);
        fs::copy_file(fs::path(CORVESSA_FIXTURES_DIR) / "picture.png", dir / "picture.png");
        // Containers made by Pandoc itself, run where the picture is found.
        for (const std::string format : {"docx", "odt", "epub"}) {
            const PandocRun run =
                run_pandoc(std::string(kPandoc), {*sources_ / "notes.md", "-o", *sources_ / ("notes." + format),
                                                  "--resource-path=" + dir.string()});
            ASSERT_EQ(run.exit_code, 0U) << run.stderr_bytes;
            ASSERT_EQ(pictures_inside(dir / ("notes." + format), format), std::vector{picture_bytes()});
        }
        write_file(dir / "moved.md", "Kept ![月亮](picture.png), lost ![旧图 *caption*](gone.png).\n");
        write_file(dir / "plain.txt", "Plain *notes* for 中文 readers.\n");
        // "会议纪要 中文" as a Chinese Windows saves it: GBK, and UTF-16 with its mark.
        write_file(dir / "gbk.md", "# \xBB\xE1\xD2\xE9\xBC\xCD\xD2\xAA\n\n\xD6\xD0\xCE\xC4\n");
        std::string utf16 = "\xFF\xFE";
        for (char16_t unit : u"# 会议纪要\n\n中文\n"sv) {
            utf16.push_back(static_cast<char>(unit & 0xFF));
            utf16.push_back(static_cast<char>(unit >> 8));
        }
        write_file(dir / "utf16.md", utf16);
    }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }

    ConvertResult convert(const std::string& source, const std::string& from, const fs::path& output,
                          const std::string& to) {
        return convert_file({*sources_ / source, output.string(), from, to});
    }

    static inline TempDir* sources_ = nullptr;
    EnvVar path_{"PATH", "/usr/bin:/bin"s};
    EnvVar home_{"HOME", std::nullopt};
    EnvVar display_{"DISPLAY", std::nullopt};
};

struct Case {
    std::string source;
    std::string from;
    std::string to;
    std::string what;
    // Checks the result; the folder held nothing before the conversion.
    std::function<void(const fs::path& output, const fs::path& folder)> check;
};

void holds_the_picture(const fs::path& output, const std::string& format) {
    EXPECT_EQ(pictures_inside(output, format), std::vector{picture_bytes()});
}

void one_picture_at_its_size(const fs::path& output) {
    EXPECT_EQ(pdf_images(output), std::vector<std::string>{"37 23"});
}

void contains(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        EXPECT_NE(text.find(part), std::string::npos) << "missing " << part << " in\n" << text.substr(0, 4000);
    }
}

TEST_F(DocumentFidelity, ResultsKeepWhatTheSourceHolds) {
    const std::string picture = picture_bytes();
    const std::vector<Case> cases = {
        {"notes.md", "md", "docx", "the picture beside the source",
         [](const fs::path& out, const fs::path&) { holds_the_picture(out, "docx"); }},
        {"notes.md", "md", "odt", "the picture beside the source",
         [](const fs::path& out, const fs::path&) { holds_the_picture(out, "odt"); }},
        {"notes.md", "md", "epub", "the picture beside the source",
         [](const fs::path& out, const fs::path&) { holds_the_picture(out, "epub"); }},
        {"notes.md", "md", "pdf", "the picture at its size",
         [](const fs::path& out, const fs::path&) { one_picture_at_its_size(out); }},
        {"notes.docx", "docx", "pdf", "the picture inside the docx",
         [](const fs::path& out, const fs::path&) { one_picture_at_its_size(out); }},
        {"notes.odt", "odt", "pdf", "the picture inside the odt",
         [](const fs::path& out, const fs::path&) { one_picture_at_its_size(out); }},
        {"notes.epub", "epub", "pdf", "the picture inside the epub",
         [](const fs::path& out, const fs::path&) { one_picture_at_its_size(out); }},
        {"notes.md", "md", "html", "one page with charset, title block and the picture inside",
         [](const fs::path& out, const fs::path& folder) {
             EXPECT_EQ(files_below(folder), std::vector{out});
             const std::string html = read_file(out);
             contains(html, {"<html", "<meta charset=\"utf-8\"", "<title>会议纪要</title>", "张三",
                             "本次会议的摘要", "src=\"data:image/png;base64,iVBORw0KGgo"});
             EXPECT_EQ(html.find("picture.png"), std::string::npos);
         }},
        {"moved.md", "md", "html", "one page even when a picture is gone: its description stays",
         [](const fs::path& out, const fs::path& folder) {
             EXPECT_EQ(files_below(folder), std::vector{out});
             const std::string html = read_file(out);
             contains(html, {"src=\"data:image/png;base64,iVBORw0KGgo", "lost 旧图", "<em>caption</em>."});
             EXPECT_EQ(html.find("gone.png"), std::string::npos);
         }},
        {"notes.docx", "docx", "html", "one page with the picture inside the docx",
         [](const fs::path& out, const fs::path& folder) {
             EXPECT_EQ(files_below(folder), std::vector{out});
             const std::string html = read_file(out);
             contains(html, {"<title>会议纪要</title>", "src=\"data:image/png;base64,iVBORw0KGgo"});
             EXPECT_EQ(html.find("media/"), std::string::npos);
         }},
        {"notes.docx", "docx", "md", "pictures written beside the result and referred to from it",
         [picture](const fs::path& out, const fs::path& folder) {
             const std::string md = read_file(out);
             contains(md, {"title: 会议纪要", "张三"});
             const std::regex reference(R"(\]\((result_media/[^)\s]+\.png)\))");
             std::smatch match;
             ASSERT_TRUE(std::regex_search(md, match, reference)) << md;
             EXPECT_EQ(read_file(folder / match[1].str()), picture) << match[1];
         }},
        {"notes.md", "md", "rtf", "an RTF file with its title block and the picture",
         [](const fs::path& out, const fs::path&) {
             const std::string rtf = read_file(out);
             EXPECT_TRUE(rtf.starts_with("{\\rtf1")) << rtf.substr(0, 200);
             // 会议纪要, 张三 and the abstract's 摘要 as RTF writes them.
             contains(rtf, {"\\u20250?\\u35758?\\u32426?\\u35201?", "\\u24352?\\u19977?",
                            "\\u25688?\\u35201?", "\\pict\\pngblip\\picw37\\pich23"});
         }},
        {"notes.md", "md", "latex", "a LaTeX document with its abstract",
         [](const fs::path& out, const fs::path&) {
             contains(read_file(out), {"\\documentclass", "\\title{会议纪要}", "\\author{张三}",
                                       "\\begin{abstract}"});
         }},
        {"notes.md", "md", "txt", "plain text with its title block",
         [](const fs::path& out, const fs::path&) {
             const std::string text = read_file(out);
             contains(text, {"会议纪要", "张三", "本次会议的摘要。\n\n第一节", "Quarterly"});
             EXPECT_EQ(text.find("---"), std::string::npos) << text;
         }},
        {"notes.md", "md", "rst", "reStructuredText with its title block and abstract",
         [](const fs::path& out, const fs::path&) {
             contains(read_file(out), {"会议纪要\n", ":Author: 张三", "本次会议的摘要。\n\n第一节\n"});
         }},
        {"notes.md", "md", "org", "Org with its title block and abstract",
         [](const fs::path& out, const fs::path&) {
             contains(read_file(out), {"#+title: 会议纪要", "#+author: 张三", "本次会议的摘要。\n\n* 第一节"});
         }},
        {"plain.txt", "txt", "html", "a plain-text source, every character as typed",
         [](const fs::path& out, const fs::path&) {
             contains(read_file(out), {"<p>Plain *notes* for 中文 readers.</p>"});
         }},
        {"gbk.md", "md", "html", "Chinese text saved as GBK",
         [](const fs::path& out, const fs::path&) { contains(read_file(out), {"会议纪要", "<p>中文</p>"}); }},
        {"utf16.md", "md", "html", "Chinese text saved as UTF-16",
         [](const fs::path& out, const fs::path&) { contains(read_file(out), {"会议纪要", "<p>中文</p>"}); }},
    };
    const std::vector<std::string> before = {read_file(sources_->path() / "gbk.md"),
                                             read_file(sources_->path() / "utf16.md")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.to + ": " + c.what);
        TempDir folder;
        const fs::path output = folder.path() / ("result." + c.to);
        const ConvertResult result = convert(c.source, c.from, output, c.to);
        EXPECT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.output_path, result.success ? output.string() : "");
        if (result.success) {
            c.check(output, folder.path());
        }
    }
    // The user's files are read, never rewritten.
    EXPECT_EQ(read_file(sources_->path() / "gbk.md"), before[0]);
    EXPECT_EQ(read_file(sources_->path() / "utf16.md"), before[1]);
}

// Pandoc writes its temporary page and PDF into its current folder; the
// program's own may be anything, even gone. Nothing stays behind in the
// temporary folder either.
TEST_F(DocumentFidelity, PdfNeedsNoWritableCurrentFolderAndLeavesNothing) {
    TempDir temp;
    EnvVar tmpdir("TMPDIR", temp.path().string());
    TempDir output;
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "current folder removed" : "current folder empty");
        TempDir current;
        ScopedCurrentFolder cd(current.path());
        if (gone) {
            // Not writable for anyone, root included.
            fs::remove(current.path());
        }
        const fs::path pdf = output.path() / (gone ? "gone.pdf" : "here.pdf");
        const ConvertResult result = convert("notes.md", "md", pdf, "pdf");
        ASSERT_TRUE(result.success) << result.message;
        one_picture_at_its_size(pdf);
        if (!gone) {
            EXPECT_TRUE(fs::is_empty(current.path()));
        }
        EXPECT_EQ(std::ranges::count_if(fs::directory_iterator(temp.path()),
                                        [](const auto& entry) { return !entry.path().filename().string().starts_with("runtime-"); }),
                  0);
    }
}

// The PDF engine draws progress bars with carriage returns; the failure reads
// as a terminal would have shown it, ending with Pandoc's own words.
TEST_F(DocumentFidelity, PdfFailureTextReadsCleanly) {
    TempDir folder;
    const fs::path pdf = folder.path() / "missing folder" / "out.pdf";
    const ConvertResult result = convert("notes.md", "md", pdf, "pdf");
    ASSERT_FALSE(result.success);
    ASSERT_TRUE(result.message.starts_with("转换失败: ")) << result.message;
    EXPECT_EQ(result.message.find('\r'), std::string::npos) << result.message;
    EXPECT_FALSE(std::regex_search(result.message, std::regex(R"((^|\n)\[[=> ]*\])"))) << result.message;
    contains(result.message, {"Loading page (1/2)\n", "\nDone\n"});
    EXPECT_TRUE(result.message.ends_with("pandoc: " + pdf.string() +
                                         ": openBinaryFile: does not exist (No such file or directory)\n"))
        << result.message;
}

}  // namespace
}  // namespace corvessa
