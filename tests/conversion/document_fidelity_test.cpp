// What a real conversion keeps, with the installed Pandoc and wkhtmltopdf:
// the shared fidelity table, and what PDF making leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "document_fidelity_cases.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;
using namespace fidelity;
using namespace std::literals;

class DocumentFidelity : public FidelityTest {
protected:
    ConvertResult convert(const std::string& source, const std::string& from, const fs::path& output,
                          const std::string& to) override {
        return convert_file({*sources_ / source, output.string(), from, to});
    }

    EnvVar path_{"PATH", "/usr/bin:/bin"s};
    EnvVar home_{"HOME", std::nullopt};
    EnvVar display_{"DISPLAY", std::nullopt};
};

TEST_F(DocumentFidelity, ResultsKeepWhatTheSourceHolds) {
    const std::vector<std::string> before = {read_file(sources_->path() / "gbk.md"),
                                             read_file(sources_->path() / "utf16.md")};
    check_every_case(false);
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
