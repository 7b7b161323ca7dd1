// The document-fidelity table: what a real conversion keeps (pictures, whole
// documents with their title block, plain-text and legacy-encoded sources),
// made from one Markdown file and a picture beside it. Run against the
// installed Pandoc and against the built-in engine; where the engine's newer
// Pandoc gives another result, the case says which and checks that instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "pdf_images.hpp"
#include "test_support.hpp"

namespace corvessa::fidelity {

using namespace test;
using namespace std::literals;

// The installed Pandoc that makes the sources and reads results back. Where
// the test hides it from the program, CORVESSA_TEST_PANDOC names where it
// still is.
inline std::string installed_pandoc() {
    const char* moved = std::getenv("CORVESSA_TEST_PANDOC");
    return moved != nullptr && *moved != '\0' ? moved : "/usr/bin/pandoc";
}

inline const std::string kMarkdown = R"(---
title: 会议纪要
author: 张三
date: 2024-05-01
abstract: 本次会议的摘要。
---

# 第一节

Quarterly *corvessa* notes with a picture:

![月亮](picture.png)
)";

inline std::string picture_bytes() {
    return read_file(fs::path(CORVESSA_FIXTURES_DIR) / "picture.png");
}

inline std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    return files;
}

// The pictures a document holds, as Pandoc itself extracts them.
inline std::vector<std::string> pictures_inside(const fs::path& document, const std::string& format) {
    TempDir media;
    const PandocRun run = run_pandoc(installed_pandoc(), {document.string(), "-f", format, "-t", "markdown",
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

inline void holds_the_picture(const fs::path& output, const std::string& format) {
    EXPECT_EQ(pictures_inside(output, format), std::vector{picture_bytes()});
}

inline void one_picture_at_its_size(const fs::path& output) {
    EXPECT_EQ(pdf_images(output), std::vector<std::string>{"37 23"});
}

inline void contains(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        EXPECT_NE(text.find(part), std::string::npos) << "missing " << part << " in\n" << text.substr(0, 4000);
    }
}

// The sources every case reads, written into `dir`: the Markdown file, its
// picture, the containers the installed Pandoc makes of them, and the text
// files a user's machine may hold.
inline void make_sources(const fs::path& dir) {
    write_file(dir / "notes.md", kMarkdown);
    fs::copy_file(fs::path(CORVESSA_FIXTURES_DIR) / "picture.png", dir / "picture.png");
    // Containers made by Pandoc itself, run where the picture is found.
    for (const std::string format : {"docx", "odt", "epub"}) {
        const PandocRun run = run_pandoc(installed_pandoc(), {(dir / "notes.md").string(), "-o",
                                                              (dir / ("notes." + format)).string(),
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

// Checks a result; the folder held nothing before the conversion.
using Check = std::function<void(const fs::path& output, const fs::path& folder)>;

// What the built-in engine gives where it is not what the installed Pandoc gives.
struct EngineResult {
    std::string how;                        // said in the test's trace and output
    Check check;                            // a success checked thus, when set
    std::optional<std::string> refused;     // else a failure whose message holds this
};

struct Case {
    std::string source;
    std::string from;
    std::string to;
    std::string what;
    Check check;
    std::optional<EngineResult> engine;     // unset: the engine gives the same
};

inline std::vector<Case> cases() {
    const std::string picture = picture_bytes();
    const auto html_of_notes = [](const fs::path& out, const fs::path& folder) {
        EXPECT_EQ(files_below(folder), std::vector{out});
        const std::string html = read_file(out);
        contains(html, {"<html", "<meta charset=\"utf-8\"", "<title>会议纪要</title>", "张三",
                        "本次会议的摘要", "src=\"data:image/png;base64,iVBORw0KGgo"});
        EXPECT_EQ(html.find("picture.png"), std::string::npos);
    };
    // RTF writes each Chinese character as \uN and a fallback "?".
    const auto rtf_of_notes = [](const std::string& gap) -> Check {
        return [gap](const fs::path& out, const fs::path&) {
            const std::string rtf = read_file(out);
            EXPECT_TRUE(rtf.starts_with("{\\rtf1")) << rtf.substr(0, 200);
            const auto u = [&gap](std::initializer_list<int> codes) {
                std::string text;
                for (int code : codes) {
                    text += "\\u" + std::to_string(code) + gap + "?";
                }
                return text;
            };
            // 会议纪要, 张三 and the abstract's 摘要.
            contains(rtf, {u({20250, 35758, 32426, 35201}), u({24352, 19977}), u({25688, 35201}),
                           "\\pict\\pngblip\\picw37\\pich23"});
        };
    };
    return {
        {"notes.md", "md", "docx", "the picture beside the source",
         [](const fs::path& out, const fs::path&) { holds_the_picture(out, "docx"); }, {}},
        {"notes.md", "md", "odt", "the picture beside the source",
         [](const fs::path& out, const fs::path&) { holds_the_picture(out, "odt"); }, {}},
        {"notes.md", "md", "epub", "the picture beside the source",
         [](const fs::path& out, const fs::path&) { holds_the_picture(out, "epub"); }, {}},
        {"notes.md", "md", "pdf", "the picture at its size",
         [](const fs::path& out, const fs::path&) { one_picture_at_its_size(out); }, {}},
        {"notes.docx", "docx", "pdf", "the picture inside the docx",
         [](const fs::path& out, const fs::path&) { one_picture_at_its_size(out); }, {}},
        {"notes.odt", "odt", "pdf", "the picture inside the odt",
         [](const fs::path& out, const fs::path&) { one_picture_at_its_size(out); }, {}},
        {"notes.epub", "epub", "pdf", "the picture inside the epub",
         [](const fs::path& out, const fs::path&) { one_picture_at_its_size(out); }, {}},
        {"notes.md", "md", "html", "one page with charset, title block and the picture inside", html_of_notes, {}},
        {"moved.md", "md", "html", "one page even when a picture is gone: its description stays",
         [](const fs::path& out, const fs::path& folder) {
             EXPECT_EQ(files_below(folder), std::vector{out});
             const std::string html = read_file(out);
             contains(html, {"src=\"data:image/png;base64,iVBORw0KGgo", "lost 旧图", "<em>caption</em>."});
             EXPECT_EQ(html.find("gone.png"), std::string::npos);
         }, {}},
        {"notes.docx", "docx", "html", "one page with the picture inside the docx",
         [](const fs::path& out, const fs::path& folder) {
             EXPECT_EQ(files_below(folder), std::vector{out});
             const std::string html = read_file(out);
             contains(html, {"<title>会议纪要</title>", "src=\"data:image/png;base64,iVBORw0KGgo"});
             EXPECT_EQ(html.find("media/"), std::string::npos);
         }, {}},
        {"notes.docx", "docx", "md", "pictures written beside the result and referred to from it",
         [picture](const fs::path& out, const fs::path& folder) {
             const std::string md = read_file(out);
             contains(md, {"title: 会议纪要", "张三"});
             const std::regex reference(R"(\]\((result_media/[^)\s]+\.png)\))");
             std::smatch match;
             ASSERT_TRUE(std::regex_search(md, match, reference)) << md;
             EXPECT_EQ(read_file(folder / match[1].str()), picture) << match[1];
         }, {}},
        {"notes.md", "md", "rtf", "an RTF file with its title block and the picture", rtf_of_notes(""),
         EngineResult{"same content; Pandoc 3 puts a space between each \\uN and its ? fallback",
                      rtf_of_notes(" "), {}}},
        {"notes.md", "md", "latex", "a LaTeX document with its abstract",
         [](const fs::path& out, const fs::path&) {
             contains(read_file(out), {"\\documentclass", "\\title{会议纪要}", "\\author{张三}",
                                       "\\begin{abstract}"});
         }, {}},
        {"notes.md", "md", "txt", "plain text with its title block",
         [](const fs::path& out, const fs::path&) {
             const std::string text = read_file(out);
             contains(text, {"会议纪要", "张三", "本次会议的摘要。\n\n第一节", "Quarterly"});
             EXPECT_EQ(text.find("---"), std::string::npos) << text;
         }, {}},
        {"notes.md", "md", "rst", "reStructuredText with its title block and abstract",
         [](const fs::path& out, const fs::path&) {
             contains(read_file(out), {"会议纪要\n", ":Author: 张三", "本次会议的摘要。\n\n第一节\n"});
         }, {}},
        {"notes.md", "md", "org", "Org with its title block and abstract",
         [](const fs::path& out, const fs::path&) {
             contains(read_file(out), {"#+title: 会议纪要", "#+author: 张三", "本次会议的摘要。\n\n* 第一节"});
         }, {}},
        {"plain.txt", "txt", "html", "a plain-text source, every character as typed",
         [](const fs::path& out, const fs::path&) {
             contains(read_file(out), {"<p>Plain *notes* for 中文 readers.</p>"});
         }, {}},
        {"gbk.md", "md", "html", "Chinese text saved as GBK",
         [](const fs::path& out, const fs::path&) { contains(read_file(out), {"会议纪要", "<p>中文</p>"}); }, {}},
        {"utf16.md", "md", "html", "Chinese text saved as UTF-16",
         [](const fs::path& out, const fs::path&) { contains(read_file(out), {"会议纪要", "<p>中文</p>"}); }, {}},
    };
}

// A suite over the table: the sources are made once for all its tests.
class FidelityTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sources_ = new TempDir;
        make_sources(sources_->path());
    }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }

    // The conversion under test, of a file among the sources.
    virtual ConvertResult convert(const std::string& source, const std::string& from, const fs::path& output,
                                  const std::string& to) = 0;

    // Converts each case into an empty folder of its own and checks the
    // result. Through the built-in engine a case's engine result is checked
    // where it has one, and each case says which it got.
    void check_every_case(bool through_engine) {
        for (const Case& c : cases()) {
            const std::string name = c.source + " -> " + c.to + ": " + c.what;
            SCOPED_TRACE(name);
            TempDir folder;
            const fs::path output = folder.path() / ("result." + c.to);
            const ConvertResult result = convert(c.source, c.from, output, c.to);
            const EngineResult* engine = through_engine && c.engine ? &*c.engine : nullptr;
            if (through_engine) {
                std::printf("[ engine   ] %-60s %s\n", name.c_str(),
                            engine == nullptr ? "as installed" : engine->how.c_str());
            }
            if (engine != nullptr && engine->refused) {
                EXPECT_FALSE(result.success);
                EXPECT_NE(result.message.find(*engine->refused), std::string::npos) << result.message;
                EXPECT_FALSE(fs::exists(output));
                continue;
            }
            EXPECT_TRUE(result.success) << result.message;
            EXPECT_EQ(result.output_path, result.success ? output.string() : "");
            if (result.success) {
                (engine != nullptr && engine->check ? engine->check : c.check)(output, folder.path());
            }
        }
    }

    static inline TempDir* sources_ = nullptr;
};

}  // namespace corvessa::fidelity
