/*
 * Checks the pure helpers that sit between a format key and Pandoc, without running a conversion.
 * is_supported_format accepts only exact keys. pandoc_format_name renames three keys and passes
 * every other text through. build_pandoc_args lays out the input, then the -f, -t and -o pairs,
 * and adds the engine option only for a pdf target. The last test pins find_pdf_engine to the
 * installed path, and the argument test builds its expected engine option from that same lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"

namespace corvessa {
namespace {

using namespace std::string_literals;

struct KeyCase {
    std::string key;
    bool supported;
};

// Matching is exact. A change of case, a leading or trailing space, a leading dot, a trailing NUL
// byte, a shortened key or a lengthened key each make it unsupported, as does the empty key.
TEST(FormatKeys, OnlyTheSixteenExactKeysAreSupported) {
    const std::vector<KeyCase> cases = {
        {"md", true},       {"markdown", true},    {"txt", true},    {"tex", true},
        {"latex", true},    {"pdf", true},         {"docx", true},   {"odt", true},
        {"rtf", true},      {"html", true},        {"epub", true},   {"json", true},
        {"rst", true},      {"org", true},         {"csv", true},    {"mediawiki", true},
        {"MD", false},      {"Md", false},         {" md", false},   {"md ", false},
        {"", false},        {"doc", false},        {"xml", false},   {"tsv", false},
        {"htm", false},     {"ipynb", false},      {"md\0"s, false}, {".md", false},
        {"markdow", false}, {"mediawikis", false},
    };
    for (const auto& [key, supported] : cases) {
        EXPECT_EQ(is_supported_format(key), supported) << "key '" << key << "'";
    }
}

// Renaming does no validation: doc, MD and the empty key are unsupported yet come back unchanged,
// just like the supported keys outside md, txt and tex.
TEST(FormatKeys, OnlyMdTxtAndTexAreRenamed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"md", "markdown"}, {"txt", "plain"}, {"tex", "latex"}, {"markdown", "markdown"},
        {"latex", "latex"}, {"docx", "docx"}, {"pdf", "pdf"},   {"mediawiki", "mediawiki"},
        {"doc", "doc"},     {"MD", "MD"},     {"", ""},
    };
    for (const auto& [key, name] : cases) {
        EXPECT_EQ(pandoc_format_name(key), name) << "key '" << key << "'";
    }
}

struct ArgsCase {
    std::string input, output, from, to;
    std::vector<std::string> expected;
};

// The list is input, -f name, -t name, -o output, using renamed names (txt becomes plain). A pdf
// target adds the engine as an eighth element, but pdf as a source adds nothing. Paths with spaces
// and empty paths each stay one element, unquoted.
TEST(ArgumentList, SevenElementsAndTheEngineOnlyForPdf) {
    // Built from the same lookup the code under test uses, so this test holds wherever the engine
    // is found.
    const std::string engine = "--pdf-engine=" + find_pdf_engine();
    const std::vector<ArgsCase> cases = {
        {"a.md", "a.docx", "md", "docx", {"a.md", "-f", "markdown", "-t", "docx", "-o", "a.docx"}},
        {"a.txt", "a.tex", "txt", "tex", {"a.txt", "-f", "plain", "-t", "latex", "-o", "a.tex"}},
        {"a.pdf", "a.docx", "pdf", "docx", {"a.pdf", "-f", "pdf", "-t", "docx", "-o", "a.docx"}},
        {"a.md", "a.md", "md", "md", {"a.md", "-f", "markdown", "-t", "markdown", "-o", "a.md"}},
        {"my doc.md",
         "out/x.pdf",
         "md",
         "pdf",
         {"my doc.md", "-f", "markdown", "-t", "pdf", "-o", "out/x.pdf", engine}},
        {"", "", "html", "pdf", {"", "-f", "html", "-t", "pdf", "-o", "", engine}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_pandoc_args(c.input, c.output, c.from, c.to), c.expected)
            << c.from << " -> " << c.to;
    }
}

TEST(ArgumentList, EngineIsTheInstalledWkhtmltopdf) {
    // Debian installs it here; the Windows places come first but do not exist.
    EXPECT_EQ(find_pdf_engine(), "/usr/bin/wkhtmltopdf");
}

}  // namespace
}  // namespace corvessa
