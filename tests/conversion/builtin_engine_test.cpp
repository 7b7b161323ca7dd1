// The built-in engine's job as the service builds it, and what the service
// writes of an engine's answer.
#include "conversion/routes/builtin_engine.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "conversion/document/document_filters.hpp"
#include "conversion/document/document_options.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct JobCase {
    const char* from;
    const char* to;
    const char* reader;
    const char* writer;
    bool embed_resources;
    bool with_media;  // pictures taken out beside the output
};

class EngineJobTest : public ::testing::TestWithParam<JobCase> {};

// The job carries what the installed converter would have been told.
TEST_P(EngineJobTest, TranslatesTheDocumentOptions) {
    const JobCase c = GetParam();
    TempDir dir;
    fs::create_directory(dir.path() / "scratch");
    const std::string input = dir / (std::string("文档.") + c.from);
    write_file(input, "# 标题\n\n正文\n");
    const std::string output = dir / (std::string("结果.") + c.to);
    const std::string scratch = dir / "scratch";
    const DocumentOptions options = document_options(input, output, c.from, c.to, scratch, false);

    auto job = engine_job(input, c.from, c.to, options, scratch);
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->from, c.reader);
    EXPECT_EQ(job->to, c.writer);
    EXPECT_TRUE(job->standalone);
    EXPECT_EQ(job->embed_resources, c.embed_resources);
    EXPECT_EQ(job->extract_media, c.with_media ? "结果_media" : "");
    EXPECT_EQ(job->input.path, std::string("文档.") + c.from);
    EXPECT_EQ(job->input.bytes, "# 标题\n\n正文\n");
    EXPECT_TRUE(job->resources.empty());
    // Each filter the service wrote goes along as its bytes, under its bare name.
    for (const EngineFile& filter : job->filters) {
        EXPECT_EQ(filter.path.find('/'), std::string::npos);
        EXPECT_TRUE(filter.path.ends_with(".lua"));
        EXPECT_EQ(filter.bytes, read_file(fs::path(scratch) / filter.path));
    }
}

// A picture the engine was not handed becomes its description; handed ones
// and web addresses stay. Run by the installed converter's Lua.
TEST(EngineJob, PicturesNotHandedOverBecomeTheirDescription) {
    TempDir dir;
    const EngineFile filter = handed_pictures_filter({{"images/a b.png", "PNG"}, {"x]]y.png", "PNG"}}, "html");
    write_file(dir.path() / filter.path, filter.bytes);
    write_file(dir.path() / "in.md",
               "![kept](./images/a%20b.png) ![odd](<x]]y.png>) ![web](https://example.org/w.png) "
               "![gone](/etc/passwd)\n");
    const std::string command = "cd '" + dir.path().string() +
                                "' && pandoc in.md -t html --lua-filter='" + filter.path + "' -o out.html 2>err.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir.path() / "err.txt");
    const std::string html = read_file(dir.path() / "out.html");
    EXPECT_NE(html.find("src=\"./images/a%20b.png\""), std::string::npos) << html;
    EXPECT_NE(html.find("src=\"https://example.org/w.png\""), std::string::npos) << html;
    EXPECT_NE(html.find("src=\"x%5D%5Dy.png\""), std::string::npos) << html;
    EXPECT_EQ(html.find("/etc/passwd"), std::string::npos) << html;
    EXPECT_NE(html.find("gone"), std::string::npos) << html;
    EXPECT_NE(read_file(dir.path() / "err.txt").find("/etc/passwd"), std::string::npos);
}

// Plain text is read by a reader of the service's own, which the engine takes
// only as a filter: the job hands the text beside an empty source, and the
// filter makes of it exactly what the reader makes of the file. Checked with
// the installed converter, laid out as the engine lays out a job.
TEST(EngineJob, PlainTextIsReadAsTheServiceReaderReadsIt) {
    TempDir dir;
    fs::create_directory(dir.path() / "scratch");
    const std::string input = dir / "notes.txt";
    const std::string text = "*not emphasis*  # nor a heading\r\n  two\tspaced   words\n\n\n<b>raw</b> $x$\n";
    write_file(input, text);
    const std::string scratch = dir / "scratch";
    const DocumentOptions options = document_options(input, dir / "notes.docx", "txt", "docx", scratch, false);
    auto job = engine_job(input, "txt", "docx", options, scratch);
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->from, "markdown");
    EXPECT_EQ(job->input.path, "notes.txt");
    EXPECT_EQ(job->input.bytes, "");
    ASSERT_EQ(job->resources.size(), 1u);
    EXPECT_EQ(job->resources[0].bytes, text);
    ASSERT_FALSE(job->filters.empty());

    fs::create_directory(dir.path() / "in");
    write_file(dir.path() / "in" / job->input.path, job->input.bytes);
    write_file(dir.path() / "in" / job->resources[0].path, job->resources[0].bytes);
    write_file(dir.path() / job->filters[0].path, job->filters[0].bytes);
    write_file(dir.path() / "reader.lua", std::string(plain_text_reader()));
    const std::string command = "cd '" + dir.path().string() + "' && pandoc in/notes.txt -f markdown --lua-filter='" +
                                job->filters[0].path + "' -t native -o engine.native 2>err.txt && pandoc notes.txt -f reader.lua -t native -o reader.native 2>>err.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir.path() / "err.txt");
    const std::string read = read_file(dir.path() / "reader.native");
    EXPECT_NE(read.find("Str \"*not\""), std::string::npos) << read;
    EXPECT_NE(read.find("Str \"<b>raw</b>\""), std::string::npos) << read;
    EXPECT_EQ(read_file(dir.path() / "engine.native"), read);
}

INSTANTIATE_TEST_SUITE_P(Formats, EngineJobTest,
                         ::testing::Values(JobCase{"md", "docx", "markdown", "docx", false, false},
                                           JobCase{"md", "html", "markdown", "html", true, false},
                                           JobCase{"docx", "md", "docx", "markdown", false, true},
                                           JobCase{"html", "tex", "html", "latex", false, false}));

// An option the engine cannot honour refuses the job instead of running
// without it, named as the installed converter would have been told it; a
// filter or header from anywhere but the scratch folder is never read.
TEST(EngineJob, RefusesWhatItCannotHandOver) {
    TempDir dir;
    fs::create_directory(dir.path() / "scratch");
    const std::string input = dir / "a.md";
    write_file(input, "text");
    const std::string outside = dir / "outside.lua";
    write_file(outside, "return {}");
    const std::string header = dir / "scratch/faces.html";
    write_file(header, "<style></style>");
    struct Case {
        std::string refused;  // the argument named
        const char* to;
        std::function<void(DocumentOptions&)> set;
    };
    const std::vector<Case> cases = {
        {"--lua-filter=" + outside, "docx", [&](DocumentOptions& d) { d.lua_filters = {outside}; }},
        {"--lua-filter=" + outside, "docx", [&](DocumentOptions& d) { d.reading_filter = outside; }},
        {"--lua-filter=", "docx", [](DocumentOptions& d) { d.reading_filter = ""; }},
        {"--extract-media=../up", "docx", [](DocumentOptions& d) { d.extract_media = "../up"; }},
        {"--extract-media=a/b", "docx", [](DocumentOptions& d) { d.extract_media = "a/b"; }},
        {"--pdf-engine-opt=--allow", "docx", [](DocumentOptions& d) { d.pdf_engine_options = {"--allow"}; }},
        {"--include-in-header=" + outside, "html", [&](DocumentOptions& d) { d.headers = {outside}; }},
        {"--include-in-header=" + header, "docx", [&](DocumentOptions& d) { d.headers = {header}; }},
        {"--from=reader.lua", "docx", [](DocumentOptions& d) { d.reader = "reader.lua"; }},
    };
    for (const Case& c : cases) {
        DocumentOptions document;
        c.set(document);
        auto job = engine_job(input, "md", c.to, document, dir / "scratch");
        ASSERT_FALSE(job) << c.refused;
        EXPECT_EQ(job.error(), "内置转换引擎不支持参数 " + c.refused);
    }
    // The same header for a page is taken, as a filter.
    DocumentOptions page_document;
    page_document.headers = {header};
    auto page = engine_job(input, "md", "html", page_document, dir / "scratch");
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->filters.size(), 1u);
    EXPECT_EQ(page->filters[0].path, "faces.lua");
    EXPECT_FALSE(engine_job(dir / "missing.md", "md", "docx", {}, dir / "scratch"));
    EXPECT_FALSE(engine_job(dir.path().string(), "md", "docx", {}, dir / "scratch"));
}

// The listing pass's sources are the document's text: only relative paths
// to files whose bytes are pictures go along, under the path as written.
TEST(PicturesToHandOver, OnlyPicturesByRelativePath) {
    TempDir dir;
    const fs::path docs = dir.path() / "docs";
    fs::create_directories(docs / "img");
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    write_file(docs / "img/a.png", png);
    write_file(dir.path() / "up.png", png);
    write_file(docs / "fake.png", "BMW is not a picture");
    write_file(docs / "secret.txt", "password");
    fs::create_symlink(docs / "secret.txt", docs / "link.png");
    fs::create_symlink(docs / "img/a.png", docs / "good-link.png");
    write_file(docs / "v.svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    nlohmann::json blocks = nlohmann::json::array();
    for (const char* src : {"img/a.png", "../up.png", "fake.png", "link.png", "good-link.png", "v.svg",
                            "secret.txt", "/etc/passwd", "http://example.com/a.png", "img/../../up.png",
                            "missing.png", "img/a.png", "./img/a.png", "data:image/png;base64,AAAA"}) {
        blocks.push_back({{"t", "Plain"}, {"c", {{{"t", "Str"}, {"c", src}}}}});
    }
    const nlohmann::json listing{{"pandoc-api-version", {1, 23}}, {"meta", nlohmann::json::object()},
                                 {"blocks", blocks}};
    const auto pictures = pictures_to_hand_over(listing.dump(), docs.string());
    std::vector<std::string> paths;
    for (const EngineFile& picture : pictures) {
        paths.push_back(picture.path);
        EXPECT_FALSE(picture.bytes.empty());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"img/a.png", "../up.png", "good-link.png", "v.svg"}));
    EXPECT_EQ(pictures.front().bytes, png);
    EXPECT_TRUE(pictures_to_hand_over("not json", docs.string()).empty());
}

// The engine's media paths are its own text: only names below the media
// folder are written, and a bad one stops the writing.
TEST(EngineOutcomeWriting, WritesOnlyBelowTheMediaFolder) {
    const std::vector<std::string> refused = {
        "m",  "../x.png", "m/../x.png", "/etc/x.png", "other/x.png", "m//x.png",
        "m/./x.png", "m/a\\b.png", "m/", "",
    };
    for (const std::string& path : refused) {
        TempDir dir;
        fs::create_directory(dir.path() / "stage");
        EngineOutcome outcome{.success = true, .output = "doc", .media = {{path, "png"}}, .errors = {}};
        auto written = write_engine_outcome(outcome, dir / "stage/out.md", dir / "stage", "m");
        EXPECT_FALSE(written) << path;
        EXPECT_FALSE(fs::exists(dir.path() / "x.png")) << path;
        EXPECT_FALSE(fs::exists(dir.path() / "other")) << path;
    }
    TempDir dir;
    fs::create_directory(dir.path() / "stage");
    EngineOutcome outcome{.success = true,
                          .output = std::string("out\0put", 7),
                          .media = {{"m/图片.png", "one"}, {"m/sub/b.jpg", "two"}},
                          .errors = {}};
    auto written = write_engine_outcome(outcome, dir / "stage/out.md", dir / "stage", "m");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(dir.path() / "stage/out.md"), std::string("out\0put", 7));
    EXPECT_EQ(read_file(dir.path() / "stage/m/图片.png"), "one");
    EXPECT_EQ(read_file(dir.path() / "stage/m/sub/b.jpg"), "two");
}

// Answers every job at once and keeps what it was asked: a listing pass
// finds the picture "a.png".
class RecordingEngine final : public BuiltinEngine {
public:
    std::expected<EngineOutcome, std::string> run(const EngineJob& job, std::stop_token,
                                                  const EnginePhaseReport&) override {
        passes.push_back(job.to);
        handed.clear();
        for (const EngineFile& resource : job.resources) handed.push_back(resource.path);
        if (job.to == "json") {
            return EngineOutcome{.success = true,
                                 .output = R"({"blocks":[{"t":"Plain","c":[{"t":"Str","c":"a.png"}]}]})",
                                 .media = {},
                                 .errors = {}};
        }
        return EngineOutcome{.success = true, .output = "converted", .media = {}, .errors = {}};
    }
    std::vector<std::string> passes;
    std::vector<std::string> handed;  // by the last pass
};

// The listing pass reads the whole source a second time: it is left out only
// where the source cannot name a picture, and pictures still go along where
// it can.
TEST(ConvertByEngine, ListsPicturesFirstUnlessTheSourceCannotNameOne) {
    struct Case {
        const char* what;
        const char* from;
        std::string text;
        bool listed;
    };
    const Case cases[] = {
        {"Markdown without a picture", "md", "# 标题\n\n[链接](a.png) 与 <img src=\"a.png\"> 和 \\includegraphics{a.png}\n", false},
        {"Markdown with a picture", "md", "正文 ![图](a.png)\n", true},
        {"Markdown with a picture by reference", "markdown", "![图][r]\n\n[r]: a.png\n", true},
        {"Markdown with a picture in raw HTML's place", "md", "<div>\n![图](a.png)\n</div>\n", true},
        {"HTML", "html", "<p>正文</p>", true},
        {"LaTeX", "latex", "正文", true},
        {"plain text", "txt", "![不是图片](a.png)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.path() / "doc.src", c.text);
        write_file(dir.path() / "a.png", "\x89PNG\r\n\x1a\nrest");
        fs::create_directory(dir.path() / "scratch");
        RecordingEngine engine;
        ConvertContext context;
        const std::string source = dir / "doc.src";
        const auto outcome =
            convert_by_engine(engine, source, source, c.from, "docx", {}, "", dir / "scratch", context);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->output, "converted");
        const std::vector<std::string> passes =
            c.listed ? std::vector<std::string>{"json", "docx"} : std::vector<std::string>{"docx"};
        EXPECT_EQ(engine.passes, passes);
        const bool handed = std::ranges::find(engine.handed, "a.png") != engine.handed.end();
        EXPECT_EQ(handed, c.listed);
    }
}

}  // namespace
}  // namespace corvessa
