// The document-fidelity table and the hostile documents through the built-in
// engine: the installed
// Pandoc and wkhtmltopdf are hidden (without_converters.sh), so convert_file
// hands every conversion to Pandoc's WebAssembly build in the program's own
// web engine. The results are read back with the installed Pandoc where it
// was moved to. The engine is made once, on the main thread, which runs the
// GTK main loop; the tests run on a worker, as conversions do.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "conversion/convert.hpp"
#include "conversion/pandoc/pandoc_locator.hpp"
#include "conversion/routes/conversion_plan.hpp"
#include "conversion/routes/pdf_two_step.hpp"
#include "document_fidelity_cases.hpp"
#include "main/engine_host/builtin_engine_gtk.hpp"
#include "main/printer/pdf_printer.hpp"
#include "main/toolkit/gobject_ptr.hpp"
#include "tests_beside_main_loop_gtk.hpp"
#include "untrusted_cases.hpp"

namespace corvessa {
namespace {

using namespace test;
using namespace fidelity;

struct Helpers {
    BuiltinEngine* engine = nullptr;
    PdfPrinter* printer = nullptr;
};

Helpers& helpers() {
    static Helpers made;
    return made;
}

using RefusedResourcesFixture = untrusted::RefusedResources;

class EngineFidelity : public FidelityTest {
protected:
    ConvertResult convert(const std::string& source, const std::string& from, const fs::path& output,
                          const std::string& to) override {
        ConvertContext context;
        context.engine = helpers().engine;
        context.printer = helpers().printer;
        return convert_file({*sources_ / source, output.string(), from, to}, context);
    }
};

TEST_F(EngineFidelity, NoConverterIsInstalledHere) {
    ASSERT_NE(helpers().engine, nullptr) << "no engine page in " << gtk::engine_page_folder();
    EXPECT_EQ(find_pandoc(), "pandoc");
    EXPECT_FALSE(pdf_engine_installed());
    EXPECT_TRUE(fs::exists(installed_pandoc())) << "the installed Pandoc, kept aside for reading results";
}

// Without an installed converter the lent engine converts and the lent
// printer makes every PDF; without an engine the bare name is started, and
// its start error is the answer.
TEST_F(EngineFidelity, TheRouteIsPlannedWithoutAConverter) {
    ASSERT_NE(helpers().engine, nullptr);
    struct Case {
        const char* to;
        bool engine;
        bool printer;
        Converter converter;
        PdfPath pdf;
    };
    const Case cases[] = {
        {"docx", true, true, Converter::engine, PdfPath::none},
        {"pdf", true, true, Converter::engine, PdfPath::printer},
        {"docx", false, false, Converter::installed, PdfPath::none},
        {"pdf", false, true, Converter::installed, PdfPath::printer},
        {"pdf", false, false, Converter::installed, PdfPath::pdf_engine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.to) + (c.engine ? " engine" : "") + (c.printer ? " printer" : ""));
        ConvertContext context;
        context.engine = c.engine ? helpers().engine : nullptr;
        context.printer = c.printer ? helpers().printer : nullptr;
        const auto plan = plan_conversion("md", c.to, context);
        ASSERT_TRUE(plan) << plan.error().message;
        EXPECT_EQ(plan->converter, c.converter);
        EXPECT_EQ(plan->pdf, c.pdf);
        if (c.converter == Converter::installed) {
            EXPECT_EQ(plan->program, "pandoc");
        }
    }
    // A PDF by the engine needs a printer for its page: refused before anything runs.
    ConvertContext without_printer;
    without_printer.engine = helpers().engine;
    const auto refused = plan_conversion("md", "pdf", without_printer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "转换失败: 内置转换引擎无法在此生成 PDF，请安装 Pandoc");
    EXPECT_FALSE(refused.error().success);
}

TEST_F(EngineFidelity, ResultsKeepWhatTheSourceHolds) {
    ASSERT_NE(helpers().engine, nullptr);
    check_every_case(true);
}

// A conversion long enough that WebKit drops its shared JavaScript context
// (after about 10 s idle) while the engine page's next engine:take is held,
// since the page asks for the next job as soon as it has one: a 1 MB
// document takes that long here. The answer to that held call is given when
// the next job comes, and the program crashed there before. Both must succeed.
TEST_F(EngineFidelity, ALargeDocumentAndTheNextOneConvert) {
    ASSERT_NE(helpers().engine, nullptr);
    TempDir folder;
    std::string text = "# 大文档\n\n";
    for (int section = 1; text.size() < 1024 * 1024; ++section) {
        text += "## 第 " + std::to_string(section) + " 节\n\n这是一段中文正文，*English* words and 12345.\n\n"
                "- 第一项\n- second item\n\n| 名称 | 数量 |\n|---|---:|\n| 苹果 | 12 |\n\n";
    }
    write_file(folder / "large.md", text);
    ConvertContext context;
    context.engine = helpers().engine;
    const ConvertResult large =
        convert_file({folder / "large.md", folder / "large.html", "markdown", "html"}, context);
    ASSERT_TRUE(large.success) << large.message;
    EXPECT_NE(read_file(fs::path(folder / "large.html")).find("第 100 节"), std::string::npos);
    const ConvertResult next =
        convert_file({*sources_ / "notes.md", folder / "next.docx", "markdown", "docx"}, context);
    EXPECT_TRUE(next.success) << next.message;
}

ConvertResult convert_by_the_engine(ConvertRequest request) {
    ConvertContext context;
    context.engine = helpers().engine;
    context.printer = helpers().printer;
    return convert_file(std::move(request), context);
}

class EngineReaching : public untrusted::ReachingCases {
protected:
    ConvertResult convert(ConvertRequest request) override { return convert_by_the_engine(std::move(request)); }
};

TEST_P(EngineReaching, NeverReachesTheNetwork) {
    ASSERT_NE(helpers().engine, nullptr);
    check_never_reaches();
}

INSTANTIATE_TEST_SUITE_P(Sources, EngineReaching, untrusted::kReachingSources,
                         [](const auto& info) { return info.param; });

TEST_F(RefusedResourcesFixture, PassThroughTheEngineToo) {
    ASSERT_NE(helpers().engine, nullptr);
    check_refused_resources_pass(convert_by_the_engine);
}

TEST(EngineNoRegularFile, IsRefusedAtOnce) {
    ASSERT_NE(helpers().engine, nullptr);
    untrusted::check_no_regular_file_blocks(convert_by_the_engine);
}

}  // namespace
}  // namespace corvessa

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Set before any thread starts: no converter in a home folder either.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::unsetenv("HOME");
    gtk_init(&argc, &argv);
    // Made and ended on the main thread, which runs the loop they need.
    std::unique_ptr<corvessa::BuiltinEngine> engine =
        corvessa::gtk::make_builtin_engine(corvessa::gtk::engine_page_folder());
    std::unique_ptr<corvessa::PdfPrinter> printer = corvessa::make_window_pdf_printer();
    corvessa::helpers() = {engine.get(), printer.get()};
    const int status = corvessa::test::run_all_tests_beside_main_loop();
    corvessa::helpers() = {};
    printer.reset();
    engine.reset();
    return status;
}
