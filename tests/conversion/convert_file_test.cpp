#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/convert_json.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;
using namespace std::string_literals;

// convert_file with a fake converter found as `pandoc` through PATH.
class ConvertFile : public testing::Test {
protected:
    void use_converter(const std::string& fixture) {
        install_fixture(fixture, bin_.path(), "pandoc");
    }
    std::vector<std::string> recorded_args() const {
        return split_nul(read_file(record_.path() / "args"));
    }
    // The converter wrote to a hidden name beside the output, with its
    // extension, which is gone once the answer is given.
    static void expect_staged(const std::string& written, const std::string& output) {
        const fs::path staged = written;
        const fs::path target = output;
        EXPECT_EQ(staged.parent_path(), target.parent_path()) << written;
        EXPECT_EQ(staged.extension(), target.extension()) << written;
        const std::string name = staged.filename().string();
        EXPECT_TRUE(name.starts_with(".corvessa-")) << written;
        EXPECT_EQ(name.size(), 16 + target.extension().string().size()) << written;
        EXPECT_FALSE(fs::exists(staged)) << written;
    }

    TempDir bin_;
    TempDir out_;
    TempDir record_;
    EnvVar path_{"PATH", bin_.path().string()};
    EnvVar home_{"HOME", std::nullopt};
    EnvVar record_var_{"CORVESSA_RECORD", record_ / "args"};
};

TEST_F(ConvertFile, OutcomesBecomeTheFourMessages) {
    struct Case {
        std::string fixture;
        bool success;
        std::string message;
        std::string output_path;
    };
    const std::string r = "\uFFFD";
    const std::vector<Case> cases = {
        {"warn.sh", true, "转换成功: " + (out_ / "My File.DOCX"), out_ / "My File.DOCX"},
        {"fail_silent.sh", false, "转换失败: ", ""},
        {"bad_utf8.sh", false,
         "转换失败: bad " + r + " lone " + r + " cut " + r + " sur " + r + r + r + " ok 你\n", ""},
        {"killed.sh", false, "转换失败: about to die\n", ""},
    };
    for (const auto& c : cases) {
        use_converter(c.fixture);
        const ConvertResult result = convert_file({"in.md", out_ / "My File.DOCX", "md", "docx"});
        EXPECT_EQ(result.success, c.success) << c.fixture;
        EXPECT_EQ(result.message, c.message) << c.fixture;
        EXPECT_EQ(result.output_path, c.output_path) << c.fixture;
    }
}

TEST_F(ConvertFile, UnsupportedKeysStartNothing) {
    use_converter("argv.sh");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"MD", "docx", "不支持的格式: MD -> docx"},
        {"md", "DOCX", "不支持的格式: md -> DOCX"},
        {" md", "docx", "不支持的格式:  md -> docx"},
        {"md ", "docx", "不支持的格式: md  -> docx"},
        {"", "docx", "不支持的格式:  -> docx"},
        {"doc", "xml", "不支持的格式: doc -> xml"},
        {"tsv", "pdf", "不支持的格式: tsv -> pdf"},
        {"htm", "ipynb", "不支持的格式: htm -> ipynb"},
        {"md", "", "不支持的格式: md -> "},
    };
    for (const auto& [from, to, message] : cases) {
        const ConvertResult result = convert_file({"in", "out", from, to});
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, message);
        EXPECT_EQ(result.output_path, "");
    }
    EXPECT_FALSE(fs::exists(record_.path() / "args"));
}

// The specified list comes first and unchanged; what keeps a document whole
// follows it.
TEST_F(ConvertFile, SameKeyBothWaysIsRunAndPdfNamesTheEngine) {
    use_converter("argv.sh");
    auto first = [](std::vector<std::string> args, std::size_t count) {
        EXPECT_GT(args.size(), count);
        args.resize(std::min(args.size(), count));
        return args;
    };
    EXPECT_TRUE(convert_file({"/in/a.md", out_ / "b.md", "md", "md"}).success);
    std::vector<std::string> args = first(recorded_args(), 7);
    ASSERT_EQ(args.size(), 7U);
    expect_staged(args[6], out_ / "b.md");
    args[6] = "staged";
    EXPECT_EQ(args, (std::vector<std::string>{"/in/a.md", "-f", "markdown", "-t", "markdown", "-o", "staged"}));

    EXPECT_TRUE(convert_file({"", out_ / "c.pdf", "pdf", "pdf"}).success);
    args = first(recorded_args(), 8);
    ASSERT_EQ(args.size(), 8U);
    expect_staged(args[6], out_ / "c.pdf");
    args[6] = "staged";
    EXPECT_EQ(args, (std::vector<std::string>{"", "-f", "pdf", "-t", "pdf", "-o", "staged",
                                              "--pdf-engine=" + find_pdf_engine()}));
}

// The converter runs in a folder of its own: a relative path from a direct
// caller still means the program's current folder, and can never be read as
// an option.
TEST_F(ConvertFile, RelativePathsMeanTheCurrentFolder) {
    use_converter("argv.sh");
    TempDir current;
    ScopedCurrentFolder cd(current.path());
    fs::create_directory(current.path() / "sub");
    const ConvertResult result = convert_file({"--version", "sub/b.md", "md", "md"});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.output_path, "sub/b.md");
    const std::vector<std::string> args = recorded_args();
    ASSERT_GE(args.size(), 7U);
    EXPECT_EQ(args[0], current / "--version");
    expect_staged(args[6], current / "sub/b.md");
    EXPECT_EQ(read_file(current.path() / "sub/b.md"), "converted\n");
}

TEST_F(ConvertFile, UsesAConverterThatAppearedSinceTheLastCall) {
    TempDir later;
    {
        EnvVar path("PATH", bin_.path().string() + ":" + later.path().string());
        const ConvertResult before = convert_file({"/nonexistent/in.md", "out", "md", "html"});
        EXPECT_NE(before.message, "转换失败: fake converter ran");
        install_fixture("marker.sh", later.path(), "pandoc");
        const ConvertResult after = convert_file({"/nonexistent/in.md", "out", "md", "html"});
        EXPECT_EQ(after.message, "转换失败: fake converter ran");
    }
}

TEST_F(ConvertFile, UnstartableConverter) {
    // Found by existence in ~/.local/bin, but not executable.
    TempDir home;
    install_fixture("warn.sh", home.path() / ".local/bin", "pandoc", 0644);
    EnvVar home_var("HOME", home.path().string());
    const ConvertResult result = convert_file({"in.md", "out.docx", "md", "docx"});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message,
              "Pandoc 未安装或无法运行: "s + std::strerror(EACCES) + " (os error 13)");
    EXPECT_EQ(result.output_path, "");
}

// A converter that floods both streams costs a bounded message: the start and
// the end of its error output, where the cause usually stands.
TEST_F(ConvertFile, HugeErrorOutputIsShownByItsEdges) {
    use_converter("huge_error.sh");
    EnvVar size("CORVESSA_FLOOD_BYTES", std::to_string(256U << 20));
    const ConvertResult result = convert_file({"/in.md", out_ / "x.docx", "md", "docx"});
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.starts_with("转换失败: first line: starting\nprogress 文档"));
    EXPECT_NE(result.message.find("\n…（此处省略 "), std::string::npos);
    EXPECT_TRUE(result.message.ends_with("\nlast line: the cause\n"));
    EXPECT_LE(result.message.size(), 64U * 1024 + 100);
    EXPECT_GE(result.message.size(), 64U * 1024 - 10);
}

TEST_F(ConvertFile, HostileInputIsAFailureNotACrash) {
    use_converter("warn.sh");
    const std::string huge(1 << 20, 'x');
    const std::string o = out_ / "o";
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"input", "/in\u0000.md"s}, {"output", o}, {"from", "md"}, {"to", "docx"}},
         "Pandoc 未安装或无法运行: 参数含有空字符"},
        {Json{{"input", "/in.md"}, {"output", o + "\u0000"s}, {"from", "md"}, {"to", "pdf"}},
         "转换失败: 输出路径含有空字符"},
        {Json{{"input", "/" + huge}, {"output", o}, {"from", "md"}, {"to", "docx"}},
         "Pandoc 未安装或无法运行: "s + std::strerror(E2BIG) + " (os error 7)"},
        {Json{{"input", "/in"}, {"output", o}, {"from", huge}, {"to", "docx"}},
         "不支持的格式: " + huge + " -> docx"},
    };
    for (const auto& [args, message] : cases) {
        const auto request = decode_convert_request(args);
        ASSERT_TRUE(request.has_value());
        const Json answer = encode_convert_result(convert_file(*request));
        EXPECT_EQ(answer["success"], false);
        EXPECT_EQ(answer["message"], message);
        EXPECT_EQ(answer["output_path"], "");
    }
}


// What the output folder holds, names and contents, links not followed.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        contents[name] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
    }
    return contents;
}

// Only a success replaces what was at the output path, and then with the
// very file the converter wrote, moved in one rename; a failure leaves the
// earlier output, and the folder, exactly as they were.
TEST_F(ConvertFile, OnlyASuccessReplacesTheOutputAndThenInOneRename) {
    use_converter("media.sh");
    const fs::path output = out_.path() / "report.md";
    write_file(output, "earlier report");
    write_file(out_.path() / "notes.txt", "a neighbour");
    const std::map<std::string, std::string> before = folder_contents(out_.path());
    write_file(record_.path() / "in.md", "# in");
    const std::string input = record_ / "in.md";

    for (const std::string exit : {"1", "2", "143"}) {
        EnvVar code("CORVESSA_EXIT", exit);
        const ConvertResult result = convert_file({input, output.string(), "md", "md"});
        EXPECT_FALSE(result.success) << exit;
        EXPECT_EQ(folder_contents(out_.path()), before) << exit;
    }

    const ConvertResult result = convert_file({input, output.string(), "md", "md"});
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.output_path, output.string());
    EXPECT_EQ(read_file(output), "![](/image1.png)\n");
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    EXPECT_EQ(read_file(record_.path() / "args"), std::to_string(info.st_ino) + "\n");
    EXPECT_EQ(read_file(out_.path() / "notes.txt"), "a neighbour");
    EXPECT_EQ(folder_contents(out_.path()).size(), 2U);  // no temporary name left beside them
}

// Pictures of a container source go into "<name>_media" beside a text
// output, referred to by that name; an earlier folder of that name is
// replaced only when the conversion succeeds.
TEST_F(ConvertFile, MediaFolderIsReplacedOnlyBySuccess) {
    use_converter("media.sh");
    const fs::path output = out_.path() / "book.md";
    const fs::path media = out_.path() / "book_media";
    fs::create_directory(media);
    write_file(media / "image1.png", "earlier picture");
    write_file(media / "image9.png", "a picture of the earlier run");
    write_file(output, "earlier text");
    const std::map<std::string, std::string> before = folder_contents(out_.path());
    write_file(record_.path() / "in.docx", "PK");
    const std::string input = record_ / "in.docx";
    {
        EnvVar code("CORVESSA_EXIT", "1");
        EXPECT_FALSE(convert_file({input, output.string(), "docx", "md"}).success);
        EXPECT_EQ(folder_contents(out_.path()), before);
    }
    const ConvertResult result = convert_file({input, output.string(), "docx", "md"});
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(folder_contents(out_.path()),
              (std::map<std::string, std::string>{{"book.md", "![](book_media/image1.png)\n"},
                                                  {"book_media", "<folder>"},
                                                  {"book_media/image1.png", "new picture"}}));
}

// A converter that says it succeeded but wrote nothing has not converted.
TEST_F(ConvertFile, NoOutputWrittenIsAFailure) {
    const fs::path output = out_.path() / "x.html";
    write_file(output, "earlier");
    // A stand-in that ends well without writing anything.
    write_file(bin_.path() / "pandoc", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod((bin_.path() / "pandoc").c_str(), 0755), 0);
    const ConvertResult result = convert_file({"/in.md", output.string(), "html", "html"});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "转换失败: 转换器没有写出输出文件");
    EXPECT_EQ(folder_contents(out_.path()), (std::map<std::string, std::string>{{"x.html", "earlier"}}));
}


// A link at the output path is written through, as the converter itself
// would: the link stays, its target gets the result.
TEST_F(ConvertFile, ALinkAtTheOutputPathIsWrittenThrough) {
    use_converter("warn.sh");
    TempDir elsewhere;
    write_file(elsewhere.path() / "real.html", "earlier");
    fs::create_symlink(elsewhere.path() / "real.html", out_.path() / "link.html");
    const ConvertResult result = convert_file({"/in.html", out_ / "link.html", "html", "html"});
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.output_path, out_ / "link.html");
    EXPECT_TRUE(fs::is_symlink(out_.path() / "link.html"));
    EXPECT_EQ(read_file(elsewhere.path() / "real.html"), "converted\n");
    EXPECT_EQ(folder_contents(out_.path()).size(), 1U);
    EXPECT_EQ(folder_contents(elsewhere.path()).size(), 1U);
}


// The result has the permissions the replaced file had, or those of any new
// file; never the private mode its hidden name was made with.
TEST_F(ConvertFile, TheResultKeepsTheOutputsPermissions) {
    use_converter("warn.sh");
    const fs::path earlier = out_.path() / "earlier.html";
    write_file(earlier, "earlier");
    ASSERT_EQ(::chmod(earlier.c_str(), 0640), 0);
    ASSERT_TRUE(convert_file({"/in.html", earlier.string(), "html", "html"}).success);
    struct stat info {};
    ASSERT_EQ(::stat(earlier.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U);

    const mode_t mask = ::umask(027);
    const fs::path fresh = out_.path() / "fresh.html";
    const bool converted = convert_file({"/in.html", fresh.string(), "html", "html"}).success;
    ::umask(mask);
    ASSERT_TRUE(converted);
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
}

// An output that names the source, however spelt, is refused before the
// converter runs, and the source stays as it was.
TEST_F(ConvertFile, AnOutputThatIsItsOwnSourceIsRefused) {
    use_converter("argv.sh");
    TempDir current;
    ScopedCurrentFolder cd(current.path());
    fs::create_directories(current.path() / "docs/sub");
    const fs::path source = current.path() / "docs/x.md";
    write_file(source, "# 标题\n\n| a |\n|---|\n");
    fs::create_symlink(source, current.path() / "link.md");
    fs::create_hard_link(source, current.path() / "hard.md");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {source.string(), source.string()},
        {"docs/x.md", "docs/x.md"},
        {"docs/x.md", source.string()},
        {"./docs/x.md", "docs/x.md"},
        {"docs/sub/../x.md", "docs/x.md"},
        {"docs//x.md", "docs/./x.md"},
        {"link.md", "docs/x.md"},
        {"docs/x.md", current / "link.md"},
        {"hard.md", "docs/x.md"},
        {"docs/../docs/missing.md", "docs/missing.md"},
    };
    for (const auto& [input, output] : cases) {
        const ConvertResult result = convert_file({input, output, "md", "md"});
        EXPECT_FALSE(result.success) << input << " " << output;
        EXPECT_EQ(result.message, "转换失败: 输出文件不能与源文件相同") << input << " " << output;
        EXPECT_EQ(result.output_path, "");
    }
    EXPECT_FALSE(fs::exists(record_.path() / "args"));
    EXPECT_EQ(read_file(source), "# 标题\n\n| a |\n|---|\n");
    EXPECT_TRUE(fs::is_symlink(current.path() / "link.md"));
    EXPECT_EQ(folder_contents(current.path() / "docs"),
              (std::map<std::string, std::string>{{"sub", "<folder>"}, {"x.md", "# 标题\n\n| a |\n|---|\n"}}));

    // A neighbour of the same name elsewhere is another file.
    const ConvertResult other = convert_file({"docs/x.md", "docs/sub/x.md", "md", "md"});
    EXPECT_TRUE(other.success) << other.message;
}

}  // namespace
}  // namespace corvessa
