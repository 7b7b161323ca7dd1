// The Windows PDF printer where Wine can show it (Wine has no WebView2
// runtime): the refusal with the missing-engine text, the version rule
// through the shipped loader, and the scratch folder as the only thing the
// printed page can read.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app_test_support.hpp"
#include "main/printer/pdf_printer_win32.hpp"
#include "main/toolkit/webview2_loader_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::test {
namespace {

// The loader shipped beside corvessa.exe, not whatever sits beside the tests.
win32::WebView2Loader shipped_loader() {
    // The loader is read from the program's own folder; a failure throws, which the test framework
    // reports as a failure of the test that asked.
    const std::filesystem::path program = program_path();
    auto loader = win32::WebView2Loader::load_from((program.parent_path() / L"WebView2Loader.dll").native());
    if (!loader) throw std::runtime_error(loader.error());
    return std::move(*loader);
}

// A scratch folder holding page.html and a media file whose name has a space and non-ASCII
// characters, plus one file outside it.
class ScratchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        scope_ = std::filesystem::temp_directory_path() /
                 (L"corvessa-print-test-" + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::create_directories(scope_ / L"media");
        std::ofstream(scope_ / L"page.html") << "<p>x</p>";
        std::ofstream(scope_ / L"media" / L"图 1.png", std::ios::binary) << "PNG bytes";
        // The outside file sits beside the scope with a name that starts with the scope folder's
        // name, so a check comparing only string prefixes would count it as inside.
        outside_ = scope_.parent_path() / (scope_.filename().native() + L"-outside.txt");
        std::ofstream(outside_) << "secret";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(scope_, ignored);
        // Removed on its own, since it is not under scope_.
        std::filesystem::remove(outside_, ignored);
    }
    std::wstring scope() const { return scope_.native(); }

    std::filesystem::path scope_;
    std::filesystem::path outside_;
};

TEST(PdfPrinterRuntime, WithoutARuntimeThePrintIsRefusedWithTheMissingEngineText) {
    ASSERT_FALSE(program_path().empty()) << "CORVESSA_EXE is not set";
    const auto loader = shipped_loader();
    ASSERT_FALSE(loader.runtime_version()) << "this test expects no WebView2 runtime";
    auto checked = check_print_runtime(loader);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), kNoPdfEngineMessage);

    // The printer itself: refused before any view is made, nothing written.
    int posted = 0;
    // The poster only counts what would be run on the main thread; zero shows the refusal came
    // before anything was handed there.
    auto printer = make_win32_pdf_printer(loader, [&](std::move_only_function<void()>) { ++posted; });
    const auto pdf = std::filesystem::temp_directory_path() / L"corvessa-refused.pdf";
    // Any file left by an earlier run is removed so the final check reflects this one.
    std::filesystem::remove(pdf);
    const PdfPrintJob job{.html_path = "C:\\nowhere\\page.html",
                          .pdf_path = win32::narrow(pdf.native()),
                          .read_scope = "C:\\nowhere",
                          .title = "t"};
    std::stop_source stop;
    auto printed = printer->print(job, stop.get_token());
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error(), kNoPdfEngineMessage);
    EXPECT_EQ(posted, 0);
    EXPECT_FALSE(std::filesystem::exists(pdf));
}

TEST(PdfPrinterRuntime, RuntimesOlderThanPrintToPdfAreTold) {
    ASSERT_FALSE(program_path().empty()) << "CORVESSA_EXE is not set";
    const auto loader = shipped_loader();
    struct Case {
        const wchar_t* version;
        int order;  // against 95.0.1020.30
    };
    for (const Case& c : {Case{L"94.0.992.31", -1}, Case{L"95.0.1020.29", -1}, Case{L"95.0.1020.30", 0},
                          Case{L"95.0.1020.53", 1}, Case{L"120.0.2210.91", 1}, Case{L"86.0.622.38", -1}}) {
        // Components compare as numbers: 120.0.2210.91 sorts after 95.0.1020.30 although "1" comes
        // before "9" as text, and 95.0.1020.29 sorts before it on its last part alone.
        auto order = loader.compare_versions(c.version, std::wstring(kMinimumPrintRuntime));
        ASSERT_TRUE(order) << win32::narrow(c.version);
        // Only the sign of the result is checked, so any negative or positive value is folded to
        // -1 or 1.
        EXPECT_EQ(*order < 0 ? -1 : *order > 0 ? 1 : 0, c.order) << win32::narrow(c.version);
    }
}

// Accepted paths start with one slash, decode their escapes as UTF-8 and turn slashes into
// backslashes; the refused ones cover dot segments, literal or escaped, escaped separators, empty
// segments, a trailing slash, a drive letter, a stream colon, NUL, bad escapes, a device name, a
// trailing space and invalid UTF-8.
TEST_F(ScratchFixture, RequestPathsNameOnlyFilesBelowTheScratchFolder) {
    struct Case {
        const char* url_path;
        std::optional<std::wstring> file;  // below the scope
    };
    const Case cases[] = {
        {"/page.html", L"page.html"},
        {"/media/%E5%9B%BE%201.png", L"media\\图 1.png"},
        {"/media/a~b_c-d.e.png", L"media\\a~b_c-d.e.png"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"page.html", std::nullopt},
        {"/../outside.txt", std::nullopt},
        {"/media/../../outside.txt", std::nullopt},
        {"/%2e%2e/outside.txt", std::nullopt},
        {"/%2E%2E%5Coutside.txt", std::nullopt},
        {"/media%2f..%2f..%2foutside.txt", std::nullopt},
        {"/./page.html", std::nullopt},
        {"//page.html", std::nullopt},
        {"/media/", std::nullopt},
        {"/C:%5CWindows%5Cwin.ini", std::nullopt},
        {"/page.html:stream", std::nullopt},
        {"/page%00.html", std::nullopt},
        {"/page%2", std::nullopt},
        {"/page%zz", std::nullopt},
        {"/NUL.", std::nullopt},
        {"/page.html ", std::nullopt},
        {"/%C3%28.png", std::nullopt},  // not UTF-8
    };
    for (const Case& c : cases) {
        const auto file = print_scope_file(scope(), c.url_path);
        if (c.file) {
            ASSERT_TRUE(file) << c.url_path;
            // The expected name is the scope, one backslash and the relative name, so no separator
            // is doubled or left as a slash.
            EXPECT_EQ(*file, scope() + L"\\" + *c.file) << c.url_path;
        } else {
            // On failure the message shows the name that was produced.
            EXPECT_FALSE(file) << c.url_path << " named " << win32::narrow(file.value_or(L""));
        }
    }
}

// Reads are bounded by a byte limit and fail with a Windows error code, checked for the size case
// below.
TEST_F(ScratchFixture, OnlyOrdinaryFilesWhoseFinalPathIsBelowTheScopeAreRead) {
    // 1 << 20 is 1048576 bytes, far above both files.
    auto page = read_print_scope_file(scope(), scope() + L"\\page.html", 1 << 20);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, "<p>x</p>");
    // The path comes from print_scope_file, so the two functions are checked to agree on the
    // escaped name.
    auto picture = read_print_scope_file(scope(), *print_scope_file(scope(), "/media/%E5%9B%BE%201.png"), 1 << 20);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(*picture, "PNG bytes");

    struct Refused {
        std::wstring file;
        const char* why;
    };
    // The first entry is below the scope as text, but its .. leaves the scope once the path is
    // resolved, which the test's name calls the final path.
    const Refused refused[] = {
        {scope() + L"\\..\\" + outside_.filename().native(), "outside the scope"},
        {outside_.native(), "outside the scope"},
        {scope() + L"\\media", "a folder"},
        {scope() + L"\\NUL", "a device"},
        {scope() + L"\\CON", "a device"},
        {scope() + L"\\missing.png", "missing"},
    };
    for (const Refused& r : refused) {
        EXPECT_FALSE(read_print_scope_file(scope(), r.file, 1 << 20)) << r.why << ": " << win32::narrow(r.file);
    }
    // page.html holds the 8 bytes of "<p>x</p>", so a limit of 3 must fail with
    // ERROR_FILE_TOO_LARGE rather than give a shortened read.
    auto too_large = read_print_scope_file(scope(), scope() + L"\\page.html", 3);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
}

// print_url_path is checked as the inverse of print_scope_file, on a name with a space, #, % and a
// subfolder.
TEST_F(ScratchFixture, ThePageUrlRoundTripsToThePage) {
    for (const std::wstring relative : {L"page.html", L"子 目录\\页 #1%.html"}) {
        const std::wstring page = scope() + L"\\" + relative;
        const auto url = print_url_path(scope(), page);
        ASSERT_TRUE(url) << win32::narrow(relative);
        // A raw space, #, ? or backslash would change how the URL is parsed, so each must be
        // escaped; % may appear as the escape itself.
        EXPECT_EQ(url->find_first_of(" #?\\"), std::string::npos) << *url;
        const auto back = print_scope_file(scope(), *url);
        ASSERT_TRUE(back) << *url;
        EXPECT_EQ(*back, page);
    }
    EXPECT_EQ(print_url_path(scope(), scope() + L"\\page.html"), "/page.html");
    // No URL exists for a file outside the scope, nor for the scope folder itself.
    EXPECT_FALSE(print_url_path(scope(), outside_.native()));
    EXPECT_FALSE(print_url_path(scope(), scope()));
}

}  // namespace
}  // namespace corvessa::test
