// The route of a conversion, decided before it runs, where a Pandoc is found.
// The rows without one are checked with the converters hidden
// (tests/shell/engine_fidelity_test.cpp).
#include "conversion/routes/conversion_plan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../common/unused_helpers.hpp"
#include "conversion/routes/pdf_two_step.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;

TEST(ConversionPlan, AFoundPandocConvertsAndWkhtmltopdfMakesItsPdf) {
    TempDir bin;
    const std::string program = install_fixture("argv.sh", bin.path(), "pandoc");
    const EnvVar path{"PATH", bin.path().string()};
    const EnvVar home{"HOME", std::nullopt};
    ASSERT_TRUE(pdf_engine_installed()) << "wkhtmltopdf is installed here";
    UnusedEngine engine;  // planning runs nothing
    UnusedPrinter printer;
    struct Case {
        const char* to;
        BuiltinEngine* engine;
        PdfPrinter* printer;
        PdfPath pdf;
    };
    const Case cases[] = {
        {"docx", nullptr, nullptr, PdfPath::none},
        {"docx", &engine, &printer, PdfPath::none},
        {"pdf", nullptr, nullptr, PdfPath::pdf_engine},
        {"pdf", &engine, &printer, PdfPath::pdf_engine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.to) + (c.engine != nullptr ? " with engine and printer" : ""));
        const auto plan = plan_conversion("md", c.to, ConvertContext{.stop = {}, .printer = c.printer, .engine = c.engine, .engine_phase = {}});
        ASSERT_TRUE(plan) << plan.error().message;
        EXPECT_EQ(plan->converter, Converter::installed);
        EXPECT_EQ(plan->program, program);
        EXPECT_EQ(plan->pdf, c.pdf);
        EXPECT_EQ(plan->reader, Reader::pandoc);
    }
    // A PDF source is read by the web engine's reader, where an engine is lent.
    const ConvertContext lent{.stop = {}, .printer = &printer, .engine = &engine, .engine_phase = {}};
    EXPECT_EQ(plan_conversion("pdf", "docx", lent).value().reader, Reader::pdf_reader);
    EXPECT_EQ(plan_conversion("pdf", "docx", {}).value().reader, Reader::pandoc);
}

// The converter is looked up for each plan: one that appeared since is used.
TEST(ConversionPlan, LooksForTheConverterAnewEachTime) {
    TempDir first;
    TempDir second;
    const EnvVar path{"PATH", first.path().string() + ":" + second.path().string()};
    const EnvVar home{"HOME", std::nullopt};
    const std::string later = install_fixture("argv.sh", second.path(), "pandoc");
    auto plan = plan_conversion("md", "md", {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->program, later);
    const std::string sooner = install_fixture("argv.sh", first.path(), "pandoc");
    plan = plan_conversion("md", "md", {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->program, sooner);
}

}  // namespace
}  // namespace corvessa
