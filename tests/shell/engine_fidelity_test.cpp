// The document-fidelity table through the built-in engine: the installed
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
#include <thread>

#include "builtin_engine_gtk.hpp"
#include "conversion/convert.hpp"
#include "conversion/pandoc_locator.hpp"
#include "conversion/pdf_two_step.hpp"
#include "document_fidelity_cases.hpp"
#include "gobject_ptr.hpp"
#include "pdf_printer.hpp"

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

class EngineFidelity : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sources_ = new TempDir;
        make_sources(sources_->path());
    }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }

    ConvertResult convert(const std::string& source, const std::string& from, const fs::path& output,
                          const std::string& to) {
        ConvertContext context;
        context.engine = helpers().engine;
        context.printer = helpers().printer;
        return convert_file({*sources_ / source, output.string(), from, to}, context);
    }

    static inline TempDir* sources_ = nullptr;
};

TEST_F(EngineFidelity, NoConverterIsInstalledHere) {
    ASSERT_NE(helpers().engine, nullptr) << "no engine page in " << gtk::engine_page_folder();
    EXPECT_EQ(find_pandoc(), "pandoc");
    EXPECT_FALSE(pdf_engine_installed());
    EXPECT_TRUE(fs::exists(installed_pandoc())) << "the installed Pandoc, kept aside for reading results";
}

TEST_F(EngineFidelity, ResultsKeepWhatTheSourceHolds) {
    ASSERT_NE(helpers().engine, nullptr);
    for (const Case& c : cases()) {
        const std::string name = c.source + " -> " + c.to + ": " + c.what;
        SCOPED_TRACE(name);
        TempDir folder;
        const fs::path output = folder.path() / ("result." + c.to);
        const ConvertResult result = convert(c.source, c.from, output, c.to);
        std::printf("[ engine   ] %-60s %s\n", name.c_str(),
                    !c.engine ? "as installed" : c.engine->how.c_str());
        if (c.engine && c.engine->refused) {
            EXPECT_FALSE(result.success);
            EXPECT_NE(result.message.find(*c.engine->refused), std::string::npos) << result.message;
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        EXPECT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.output_path, result.success ? output.string() : "");
        if (result.success) {
            (c.engine && c.engine->check ? c.engine->check : c.check)(output, folder.path());
        }
    }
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
    int status = 1;
    std::jthread tests([&status] {
        status = RUN_ALL_TESTS();
        corvessa::post_to_main_loop([] { gtk_main_quit(); });
    });
    gtk_main();
    tests.join();
    corvessa::helpers() = {};
    printer.reset();
    engine.reset();
    return status;
}
