// PDF through the web engine: real Pandoc, real WebKitGTK on a virtual
// display, no wkhtmltopdf anywhere (pdf_printer_env.sh hides it).
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stop_token>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/routes/pdf_two_step.hpp"
#include "main/printer/pdf_printer.hpp"
#include "main/printer/pdf_printer_gtk.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;

// Tests that drive WebKitGTK skip when DISPLAY is unset or empty.
bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// One toolkit thread for the whole process, as the command line has.
PdfPrinter& printer() {
    // A static built on first call, shared by every test and destroyed at process exit.
    static const std::unique_ptr<PdfPrinter> instance = make_command_line_pdf_printer();
    return *instance;
}

// Standard output of a command line; the exit status must be 0.
std::string run(const std::string& command) {
    std::string out;
    // popen runs the command through the shell, which is why the paths go through quoted.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    std::array<char, 4096> buffer{};
    // Reads until fread returns 0, at end of output or on error.
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        out.append(buffer.data(), n);
    }
    // pclose returns the wait status; a command killed by a signal fails the WIFEXITED test as
    // well.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return out;
}

// Wraps the path in single quotes, turning each inner quote into '\'' ; e.g. it's becomes
// 'it'\''s'.
std::string quoted(const fs::path& path) {
    std::string text = "'";
    for (char c : path.string()) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

void write_file(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
}

// With the error_code overload, a folder that is missing gives the end iterator instead of
// throwing, so the count is 0.
std::size_t entries(const fs::path& folder) {
    std::error_code error;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, error), fs::directory_iterator()));
}

class PdfPrinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep concurrent processes and tests apart; the folder is
        // removed first in case an earlier run left it behind.
        root_ = fs::temp_directory_path() / ("corvessa-printer-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "in");
        fs::create_directories(root_ / "out");
        fs::copy_file(fs::path(CORVESSA_TEST_FIXTURES) / "gray-picture.png", root_ / "in" / "gray-picture.png");
        // Artifacts stay after the test for a person to look at; TearDown does not remove them.
        artifacts_ = fs::path(CORVESSA_TEST_ARTIFACTS);
        fs::create_directories(artifacts_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Markdown to PDF through convert_file with the shared printer; an empty stop token by
    // default.
    ConvertResult convert(const fs::path& input, const fs::path& output, std::stop_token stop = {}) {
        return convert_file({input.string(), output.string(), "md", "pdf"},
                            ConvertContext{.stop = stop, .printer = &printer()});
    }

    fs::path root_;
    fs::path artifacts_;
};

// Front-matter title, a Chinese heading and text, emoji, a picture and a table, so one print
// covers each kind of content.
constexpr std::string_view kRichDocument = R"(---
title: 打印测试 & 标题
---

# 第一章 概述

这是一段中文正文，用来检查文字能否原样提取。

Colour signs: 😀 🎉 ❤️

![灰色图片](gray-picture.png)

| 名称 | 数量 |
|------|-----:|
| 苹果 | 12 |
| 香蕉 | 7 |
)";

// Counts pixels whose colour is clearly not a shade of grey in a binary PPM.
std::size_t coloured_pixels(const fs::path& ppm) {
    // Reads the P6 header (magic, width, height and maximum value), and the single get skips the
    // whitespace byte before the pixels.
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int width = 0;
    int height = 0;
    int depth = 0;
    in >> magic >> width >> height >> depth;
    in.get();
    EXPECT_EQ(magic, "P6");
    std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t count = 0;
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
        const int r = static_cast<unsigned char>(pixels[i]);
        const int g = static_cast<unsigned char>(pixels[i + 1]);
        const int b = static_cast<unsigned char>(pixels[i + 2]);
        // A spread above 80 between the largest and smallest channel counts as colour; e.g. (200,
        // 40, 60) gives 160 and counts, a grey (120, 120, 118) gives 2.
        if (std::max({r, g, b}) - std::min({r, g, b}) > 80) {
            ++count;
        }
    }
    return count;
}

TEST_F(PdfPrinterTest, NoWkhtmltopdfHere) {
    // Every case below would go to wkhtmltopdf otherwise.
    EXPECT_FALSE(pdf_engine_installed());
}

TEST_F(PdfPrinterTest, RichDocumentBecomesAnA4PdfWithTextPictureTitleAndColourSigns) {
    if (!has_display()) GTEST_SKIP() << "needs a display";
    // A Chinese file name checks that non-ASCII paths come through.
    const fs::path input = root_ / "in" / "文档.md";
    const fs::path output = root_ / "out" / "文档.pdf";
    write_file(input, kRichDocument);

    const ConvertResult result = convert(input, output);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "转换成功: " + output.string());
    EXPECT_EQ(result.output_path, output.string());
    EXPECT_EQ(entries(root_ / "out"), 1u) << "only the PDF is left";

    const std::string info = run("pdfinfo " + quoted(output));
    // Skia, which writes WebKit's PDF, keeps whole points: 595 x 842 for A4.
    EXPECT_NE(info.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << info;
    // The trailing newline makes the whole front-matter title match, not just a prefix of it.
    EXPECT_NE(info.find("Title:           打印测试 & 标题\n"), std::string::npos) << info;

    const std::string text = run("pdftotext -layout " + quoted(output) + " -");
    for (std::string_view expected : {"第一章 概述", "这是一段中文正文，用来检查文字能否原样提取。", "名称", "数量",
                                      "苹果", "12", "香蕉", "7", "Colour signs:"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " missing in:\n" << text;
    }

    // The picture, at its own size, among the page's images.
    const std::string images = run("pdfimages -list " + quoted(output));
    EXPECT_NE(images.find("    48    32  "), std::string::npos) << images;

    // Page 1 for a person to look at; the only colour on it is the signs'.
    const fs::path page = artifacts_ / "rich-document-page1";
    // The PNG is the artifact to look at; the second run writes the PPM that coloured_pixels
    // reads.
    run("pdftoppm -f 1 -l 1 -r 60 -singlefile -png " + quoted(output) + " " + quoted(page));
    run("pdftoppm -f 1 -l 1 -r 60 -singlefile " + quoted(output) + " " + quoted(page));
    // More than 200 clearly coloured pixels at 60 dots per inch.
    EXPECT_GT(coloured_pixels(page.string() + ".ppm"), 200u) << "colour signs drawn in colour";
}

// A page that a file:// load would sniff as XHTML (an XML declaration
// first): printed as the HTML it is, not as WebKit's XML error page.
TEST_F(PdfPrinterTest, PageIsPrintedAsHtmlWhateverItLooksLike) {
    if (!has_display()) GTEST_SKIP() << "needs a display";
    const fs::path scratch = root_ / "in";
    write_file(scratch / "page.html",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
               "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head>"
               "<body><p>Plain words &amp; <br> an unclosed tag<p>second</body></html>");
    const fs::path pdf = root_ / "out" / "page.pdf";
    // The printer is called directly, so the page reaches it exactly as written, XML declaration
    // included.
    const auto printed =
        printer().print({(scratch / "page.html").string(), pdf.string(), scratch.string(), "t"}, {});
    ASSERT_TRUE(printed.has_value()) << printed.error();
    const std::string text = run("pdftotext " + quoted(pdf) + " -");
    EXPECT_NE(text.find("Plain words &"), std::string::npos) << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
}

// The page may read its own folder only: a picture beside the scratch folder
// or on the network is not drawn, one inside is.
TEST_F(PdfPrinterTest, PageReadsOnlyInsideItsScope) {
    if (!has_display()) GTEST_SKIP() << "needs a display";
    const fs::path scope = root_ / "in" / "scope";
    fs::create_directories(scope);
    fs::copy_file(root_ / "in" / "gray-picture.png", scope / "inside.png");
    fs::create_symlink(root_ / "in" / "gray-picture.png", scope / "link.png");
    // Seven references, and only inside.png is a plain file inside the scope; the others go up a
    // level, through a symlink leading out, through an encoded "..", by absolute file URL, to the
    // network, or frame a system file.
    write_file(scope / "page.html",
               "<!DOCTYPE html><html><head><title>scope</title></head><body>"
               "<img src=\"inside.png\"><img src=\"../gray-picture.png\"><img src=\"link.png\">"
               "<img src=\"%2e%2e/gray-picture.png\"><img src=\"file://" +
                   (root_ / "in" / "gray-picture.png").string() +
                   "\"><img src=\"http://127.0.0.1:9/x.png\"><iframe src=\"file:///etc/hostname\"></iframe>"
                   "<p>end</p></body></html>");
    const fs::path pdf = root_ / "out" / "scope.pdf";
    const auto printed = printer().print({(scope / "page.html").string(), pdf.string(), scope.string(), "scope"}, {});
    ASSERT_TRUE(printed.has_value()) << printed.error();
    const std::string images = run("pdfimages -list " + quoted(pdf));
    std::size_t pictures = 0;
    // Counts every listed 48 x 32 image, restarting one past each match; exactly one means only
    // inside.png was drawn.
    for (std::size_t at = images.find("    48    32  "); at != std::string::npos;
         at = images.find("    48    32  ", at + 1)) {
        ++pictures;
    }
    EXPECT_EQ(pictures, 1u) << images;
}

// A page that sends its frame elsewhere stays where it is: its own words
// are printed, never another document or an error page.
TEST_F(PdfPrinterTest, PageThatLeavesForTheNetworkPrintsItselfOnly) {
    if (!has_display()) GTEST_SKIP() << "needs a display";
    const fs::path scope = root_ / "in";
    // A refresh after 0 seconds to a network address; the print must still show the page's own
    // words.
    write_file(scope / "page.html",
               "<!DOCTYPE html><html><head><title>away</title>"
               "<meta http-equiv=\"refresh\" content=\"0; url=http://127.0.0.1:9/\"></head>"
               "<body><p>its own words</p></body></html>");
    const fs::path pdf = root_ / "out" / "away.pdf";
    const auto printed = printer().print({(scope / "page.html").string(), pdf.string(), scope.string(), "away"}, {});
    ASSERT_TRUE(printed.has_value()) << printed.error();
    const std::string text = run("pdftotext " + quoted(pdf) + " -");
    EXPECT_NE(text.find("its own words"), std::string::npos) << text;
}

// A page that cannot be read is a failure, and nothing is written.
TEST_F(PdfPrinterTest, MissingPageIsAFailureThatWritesNothing) {
    if (!has_display()) GTEST_SKIP() << "needs a display";
    const fs::path pdf = root_ / "out" / "missing.pdf";
    const auto printed = printer().print(
        {(root_ / "in" / "missing.html").string(), pdf.string(), (root_ / "in").string(), ""}, {});
    ASSERT_FALSE(printed.has_value());
    EXPECT_TRUE(printed.error().starts_with("网页引擎无法载入待打印的页面: ")) << printed.error();
    // A failed load must leave out/ empty.
    EXPECT_EQ(entries(root_ / "out"), 0u);
}

// Runs a step around the real print.
class PrinterAround final : public PdfPrinter {
public:
    using Step = std::function<std::expected<void, std::string>(const PdfPrintJob&, std::stop_token)>;
    // Holds the step that print hands every job to.
    explicit PrinterAround(Step step) : step_(std::move(step)) {}
    // Delegates the whole print to the step, which may call the real printer and then change what
    // is answered.
    std::expected<void, std::string> print(const PdfPrintJob& job, std::stop_token stop) override {
        return step_(job, stop);
    }

private:
    Step step_;
};

// The output folder goes away before the print writes into it; or the print
// wrote its file and still failed. Either is a failure that leaves nothing.
TEST_F(PdfPrinterTest, FailedPrintIsAFailureThatLeavesNothing) {
    if (!has_display()) GTEST_SKIP() << "needs a display";
    const fs::path input = root_ / "in" / "doc.md";
    write_file(input, kRichDocument);
    const fs::path out = root_ / "out";
    struct Case {
        const char* name;
        PrinterAround::Step step;
        const char* message_part;
    };
    const Case cases[] = {
        {"output folder gone",
         [&](const PdfPrintJob& job, std::stop_token stop) {
             // out/ is removed before the real print, so the print has nowhere to write.
             fs::remove_all(out);
             return printer().print(job, stop);
         },
         "网页引擎打印 PDF 失败: "},
        {"written, then failed",
         [&](const PdfPrintJob& job, std::stop_token stop) -> std::expected<void, std::string> {
             // The real print succeeds and its file exists; the step then answers failure, and the
             // entries check requires that the written PDF is gone afterwards.
             auto printed = printer().print(job, stop);
             EXPECT_TRUE(printed.has_value());
             EXPECT_TRUE(fs::exists(job.pdf_path));
             return std::unexpected(std::string("late failure"));
         },
         "late failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recreated for each case, since the first case removes it.
        fs::create_directories(out);
        PrinterAround around(c.step);
        const ConvertResult result = convert_file({input.string(), (out / "doc.pdf").string(), "md", "pdf"},
                                                  ConvertContext{.stop = {}, .printer = &around});
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.starts_with("转换失败: ")) << result.message;
        EXPECT_NE(result.message.find(c.message_part), std::string::npos) << result.message;
        EXPECT_EQ(result.output_path, "");
        EXPECT_EQ(entries(out), 0u);
    }
}

TEST_F(PdfPrinterTest, StopDuringThePrintAnswersStoppedAndLeavesNothing) {
    if (!has_display()) GTEST_SKIP() << "needs a display";
    const fs::path input = root_ / "in" / "doc.md";
    write_file(input, kRichDocument);
    const fs::path output = root_ / "out" / "doc.pdf";

    // Stops as soon as the print has been handed over.
    class StoppingPrinter final : public PdfPrinter {
    public:
        explicit StoppingPrinter(std::stop_source& source) : source_(source) {}
        std::expected<void, std::string> print(const PdfPrintJob& job, std::stop_token stop) override {
            // The jthread requests stop on the shared source at once, racing the print; it is
            // joined when print returns.
            std::jthread stopper([this] { source_.request_stop(); });
            return printer().print(job, stop);
        }

    private:
        std::stop_source& source_;
    };
    std::stop_source source;
    StoppingPrinter stopping(source);
    const ConvertResult result = convert_file({input.string(), output.string(), "md", "pdf"},
                                              ConvertContext{.stop = source.get_token(), .printer = &stopping});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, kStoppedMessage);
    EXPECT_EQ(entries(root_ / "out"), 0u);

    // The printer is still fit for the next document.
    const ConvertResult next = convert(input, output);
    EXPECT_TRUE(next.success) << next.message;
}

// Under a German desktop GTK names its file printer in German, so a lookup
// by the English name finds nothing; the printer looks it up by the
// translated name and prints. Run by shell.pdf_printer_german.
TEST_F(PdfPrinterTest, PrintsUnderAGermanLocale) {
    if (!has_display()) GTEST_SKIP() << "needs a display";
    const char* language = std::getenv("LANGUAGE");
    // Only runs when LANGUAGE is exactly "de".
    if (language == nullptr || std::string_view(language) != "de") GTEST_SKIP() << "runs under LANGUAGE=de";
    // setlocale with "" takes the locale from the environment and returns null if it is not
    // installed.
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "the German locale is not there";
    const std::string english = "Print to File";
    // Looks the English name up in GTK's gtk30 domain; if the result were unchanged, the test
    // would prove nothing.
    const std::string translated = g_dgettext("gtk30", english.c_str());
    EXPECT_NE(translated, english);

    std::vector<std::string> names;
    // The command prints one printer name per line.
    std::istringstream lines(run(CORVESSA_PRINTER_NAMES));
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line);
    }
    EXPECT_EQ(std::ranges::count(names, english), 0) << "the English name is found after all";
    EXPECT_EQ(std::ranges::count(names, translated), 1) << "no printer named " << translated;

    const fs::path input = root_ / "in" / "doc.md";
    // Umlauts, Chinese and the picture in one short document.
    write_file(input, "# Überschrift\n\nGrüße, 中文 und ![grau](gray-picture.png)\n");
    const fs::path output = root_ / "out" / "doc.pdf";
    const ConvertResult result = convert(input, output);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_NE(run("pdfinfo " + quoted(output)).find("(A4)"), std::string::npos);
    const std::string text = run("pdftotext " + quoted(output) + " -");
    EXPECT_NE(text.find("Grüße, 中文 und"), std::string::npos) << text;
}

TEST_F(PdfPrinterTest, WithoutPrinterPandocFailsAsBefore) {
    const fs::path input = root_ / "in" / "doc.md";
    write_file(input, "plain\n");
    // An empty context has no printer, so the conversion's failure message names wkhtmltopdf.
    const ConvertResult result = convert_file(
        {input.string(), (root_ / "out" / "doc.pdf").string(), "md", "pdf"}, ConvertContext{});
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.message.find("wkhtmltopdf"), std::string::npos) << result.message;
    EXPECT_EQ(entries(root_ / "out"), 0u);
}

TEST_F(PdfPrinterTest, NoDisplayNamesBothWaysOut) {
    // The reverse of the other tests: runs only without a display.
    if (has_display()) GTEST_SKIP() << "runs without a display";
    const fs::path input = root_ / "in" / "doc.md";
    write_file(input, "plain\n");
    const ConvertResult result = convert(input, root_ / "out" / "doc.pdf");
    EXPECT_FALSE(result.success);
    // The whole message is the failure prefix plus kPdfNeedsDisplay, which must mention installing
    // wkhtmltopdf and a display.
    EXPECT_EQ(result.message, "转换失败: " + std::string(kPdfNeedsDisplay));
    EXPECT_NE(result.message.find("安装 wkhtmltopdf"), std::string::npos);
    EXPECT_NE(result.message.find("显示器"), std::string::npos);
    EXPECT_EQ(entries(root_ / "out"), 0u);
}

}  // namespace
}  // namespace corvessa
