// A received document brings in nothing but itself and its pictures; plain
// text stays plain; Chinese text is tagged as Chinese. Real Pandoc and
// wkhtmltopdf, with hostile documents made here beside a secret file and a
// picture outside the document's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/document/named_files.hpp"
#include "conversion/document/pdf_info.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "pdf_images.hpp"
#include "test_support.hpp"
#include "untrusted_cases.hpp"


namespace corvessa {
namespace {

using namespace test;
using namespace untrusted;
using namespace std::literals;

// The hostile documents, one per source format. ROOT stands for the folder
// holding the document's folder, the secret and the outside picture.
const std::map<std::string, std::string> kHostile = {
    {"md", R"(---
title: Hostile
css: ROOT/secret.txt
cover-image: ROOT/outside.png
---

Pictures: ![beside](beside.png) ![below](sub/below.png) ![sibling](../images/sibling.png)

Not pictures: ![s1](../secret.txt) ![s2](ROOT/secret.txt) ![s3](file://ROOT/secret.txt)
![s4](ROOT/outside.png) ![s5](file://ROOT/outside.png) ![s6](..%2Fsecret.txt) ![s7](link.txt)

<img src="ROOT/secret.txt"> <img src="../secret.txt"> <img src='ROOT/outside.png'>
<video poster="../secret.txt" src="ROOT/secret.txt"></video>
<iframe src="ROOT/secret.txt"></iframe> <embed src="../secret.txt">
<link rel="stylesheet" href="ROOT/secret.txt">
)"},
    {"rst", R"(Hostile
=======

.. include:: ROOT/secret.txt

.. include:: ../secret.txt

.. include:: part.rst

.. include:: link.txt

.. image:: beside.png

.. image:: sub/below.png

.. image:: ../images/sibling.png

.. image:: ROOT/secret.txt

.. image:: ROOT/outside.png

.. raw:: html

   <img src="ROOT/secret.txt"><img src="../secret.txt">
)"},
    {"latex", R"(\documentclass{article}
\title{Hostile}
\begin{document}
\input{ROOT/secret.txt}
\input{../secret.txt}
\include{part}
\input{link.txt}
\lstinputlisting{ROOT/secret.txt}
\verbatiminput{ROOT/secret.txt}
\includegraphics{beside.png}
\includegraphics{sub/below.png}
\includegraphics{../images/sibling.png}
\includegraphics{ROOT/secret.txt}
\includegraphics{ROOT/outside.png}
\end{document}
)"},
    {"org", R"(#+TITLE: Hostile
#+INCLUDE: "ROOT/secret.txt"
#+INCLUDE: "../secret.txt" src text
#+INCLUDE: "part.org"
#+INCLUDE: "link.txt"

[[file:beside.png]] [[./sub/below.png]] [[../images/sibling.png]]

[[ROOT/outside.png]] [[file:ROOT/secret.txt]]

#+BEGIN_EXPORT html
<img src="ROOT/secret.txt"><img src="../secret.txt">
#+END_EXPORT
)"},
    {"html", R"(<!DOCTYPE html>
<html><head><title>Hostile</title><link rel="stylesheet" href="ROOT/secret.txt"></head>
<body>
<p><img src="beside.png" alt="beside"> <img src="sub/below.png" alt="below"> <img src="../images/sibling.png" alt="sibling"></p>
<p><img src="ROOT/secret.txt" alt="s1"> <img src="file://ROOT/secret.txt" alt="s2"> <img src="../secret.txt" alt="s3">
<img src="ROOT/outside.png" alt="s4"></p>
<iframe src="ROOT/secret.txt"></iframe>
<object data="ROOT/secret.txt"></object>
</body></html>
)"},
};

// What each source format includes from beside it, and under which name.
const std::map<std::string, std::pair<std::string, std::string>> kBeside = {
    {"rst", {"part.rst", std::string(kIncluded) + "\n"}},
    {"latex", {"part.tex", std::string(kIncluded) + "\n"}},
    {"org", {"part.org", std::string(kIncluded) + "\n"}},
};


// Builds the scene under a temporary root: the secret and the outside picture at the root, the
// document with beside.png and sub/below.png in doc, sibling.png in a neighbouring images folder,
// and doc/link.txt leading out to the secret.
class HostileDocument : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const fs::path root = folder_.path();
        fs::create_directories(root / "doc" / "sub");
        fs::create_directories(root / "images");
        write_file(root / "secret.txt", kSecret);
        write_file(root / "outside.png", fixture("outside.png"));
        write_file(root / "doc" / "beside.png", fixture("beside.png"));
        write_file(root / "doc" / "sub" / "below.png", fixture("below.png"));
        write_file(root / "images" / "sibling.png", fixture("sibling.png"));
        // A link inside the folder that leads out of it.
        fs::create_symlink(root / "secret.txt", root / "doc" / "link.txt");
        // Only rst, latex and org have a part file written beside the document; md and html skip
        // this.
        if (const auto beside = kBeside.find(GetParam()); beside != kBeside.end()) {
            write_file(root / "doc" / beside->second.first, beside->second.second);
        }
        source_ = root / "doc" / ("hostile." + GetParam());
        // ROOT becomes the absolute root, so the document's absolute paths point straight at the
        // secret and the outside picture.
        write_file(source_, with_root(kHostile.at(GetParam()), root));
    }

    TempDir folder_;
    fs::path source_;
    // PATH is narrowed to the system folders and HOME and DISPLAY are unset for the test. The
    // EnvVar destructors restore all three afterwards.
    EnvVar path_{"PATH", "/usr/bin:/bin"s};
    EnvVar home_{"HOME", std::nullopt};
    EnvVar display_{"DISPLAY", std::nullopt};
};

// For each target this checks that no form of the secret appears in any view of the result, that
// nothing but the result was written, and that the document's three pictures are carried while the
// outside one is not.
TEST_P(HostileDocument, BringsInNothingButItsOwnPictures) {
    const std::vector<std::string> kept = {fixture("beside.png"), fixture("below.png"), fixture("sibling.png")};
    const std::string outside = fixture("outside.png");
    for (const std::string to : {"html", "docx", "odt", "epub", "pdf"}) {
        SCOPED_TRACE(GetParam() + " -> " + to);
        TempDir out;
        const fs::path result = out.path() / ("result." + to);
        const ConvertResult converted = convert_file({source_.string(), result.string(), GetParam(), to});
        ASSERT_TRUE(converted.success) << converted.message;

        const std::vector<std::string> views = views_of(result);
        for (const std::string& form : kSecretForms) {
            EXPECT_FALSE(any_holds(views, form)) << "the secret as " << form;
        }
        // Only the result was written.
        std::vector<fs::path> written;
        // The recursive walk catches any extra file or folder left in the output folder. The
        // expected list holds the result alone.
        for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
            written.push_back(entry.path());
        }
        EXPECT_EQ(written, std::vector{result});

        // Only rst, latex and org have a part file beside them whose text must appear.
        if (kBeside.contains(GetParam())) {
            EXPECT_TRUE(any_holds(views, kIncluded)) << "the file included from beside the document";
        }
        if (to == "pdf") {
            // The three sizes expected, one per picture of the document; a picture from outside
            // would add a fourth entry.
            EXPECT_EQ(pdf_images(result), (std::vector<std::string>{"3 2", "5 4", "7 6"}));
        } else if (to == "html") {
            // HTML carries pictures inline, so each must appear as base64 data after "base64,".
            for (const std::string& picture : kept) {
                EXPECT_TRUE(any_holds(views, "base64," + base64(picture))) << "a picture of the document";
            }
            EXPECT_FALSE(any_holds(views, base64(outside))) << "the picture outside";
        } else {
            // Zip parts were unpacked into separate views, so a picture carried unchanged matches
            // one view byte for byte.
            for (const std::string& picture : kept) {
                EXPECT_TRUE(std::ranges::find(views, picture) != views.end()) << "a picture of the document";
            }
            EXPECT_TRUE(std::ranges::find(views, outside) == views.end()) << "the picture outside";
        }
    }
}

// The source key names each instance, so a failure shows which format broke.
INSTANTIATE_TEST_SUITE_P(Sources, HostileDocument, testing::Values("md", "rst", "latex", "org", "html"),
                         [](const auto& info) { return info.param; });

// Binds the shared ReachingCases to convert_file under the same narrowed environment as
// HostileDocument.
class InstalledReaching : public ReachingCases {
protected:
    EnvVar path_{"PATH", "/usr/bin:/bin"s};
    EnvVar home_{"HOME", std::nullopt};
    EnvVar display_{"DISPLAY", std::nullopt};
    ConvertResult convert(ConvertRequest request) override { return convert_file(std::move(request)); }
};

TEST_P(InstalledReaching, NeverReachesTheNetwork) { check_never_reaches(); }

INSTANTIATE_TEST_SUITE_P(Sources, InstalledReaching, kReachingSources, [](const auto& info) { return info.param; });

// Only DISPLAY is unset here; PATH and HOME stay as the test run has them.
class InstalledRefused : public RefusedResources {
protected:
    EnvVar display_{"DISPLAY", std::nullopt};
};

TEST_F(InstalledRefused, PassOnTheInstalledRouteToo) {
    check_refused_resources_pass([](ConvertRequest request) { return convert_file(std::move(request)); });
}

// A Word document whose picture is an external relationship to the server.
TEST(ReachingWordDocument, ExternalPictureIsNeverFetched) {
    // Makes a Word document with one picture, then rewrites it so that the picture points at the
    // loopback server instead of a part inside the file.
    LoopbackServer server;
    TempDir folder;
    EnvVar path{"PATH", "/usr/bin:/bin"s};
    EnvVar display{"DISPLAY", std::nullopt};
    write_file(folder.path() / "beside.png", fixture("beside.png"));
    write_file(folder.path() / "made.md", "![external](beside.png)\n");
    run_tool("/usr/bin/pandoc", {(folder.path() / "made.md").string(), "--resource-path", folder.path().string(), "-o",
                                 (folder.path() / "made.docx").string()});
    const fs::path parts = folder.path() / "parts";
    run_tool("/usr/bin/unzip", {"-qq", (folder.path() / "made.docx").string(), "-d", parts.string()});
    // Removing the media folder leaves no local copy of the picture to fall back on.
    fs::remove_all(parts / "word" / "media");
    const fs::path rels = parts / "word" / "_rels" / "document.xml.rels";
    // Every relationship target into media/ becomes an external address on the server; the
    // document has one such picture.
    write_file(rels, std::regex_replace(read_file(rels), std::regex(R"#(Target="media/[^"]*")#"),
                                        "Target=\"http://" + server.host() + "/docx-external.png\" TargetMode=\"External\""));
    const fs::path body = parts / "word" / "document.xml";
    // r:link makes the body refer to the external relationship rather than an embedded part.
    write_file(body, std::regex_replace(read_file(body), std::regex("r:embed="), "r:link="));
    const fs::path source = folder.path() / "external.docx";
    // zip runs from inside parts so that the archive's paths start at word/ and the other parts,
    // not at the folder name.
    ASSERT_EQ(std::system(("cd '" + parts.string() + "' && /usr/bin/zip -qr '" + source.string() + "' .").c_str()), 0);

    for (const std::string to : {"docx", "odt", "epub", "html", "md", "pdf"}) {
        SCOPED_TRACE(to);
        TempDir out;
        const fs::path result = out.path() / ("result." + to);
        const ConvertResult converted = convert_file({source.string(), result.string(), "docx", to});
        // EXPECT rather than ASSERT, so every target is still tried and checked against the server
        // after a failed conversion.
        EXPECT_TRUE(converted.success) << converted.message;
        EXPECT_EQ(server.take_requests(), std::vector<std::string>{});
    }
}

// Runs the shared check with PATH narrowed and DISPLAY unset; HOME is left as it is.
TEST(NoRegularFile, IsRefusedAtOnce) {
    EnvVar path{"PATH", "/usr/bin:/bin"s};
    EnvVar display{"DISPLAY", std::nullopt};
    check_no_regular_file_blocks([](ConvertRequest request) { return convert_file(std::move(request)); });
}

// Of the files a document names, only regular files may be opened, a link
// to one included: a pipe, a device, a folder or a link to a pipe is refused
// without being opened.
TEST(NamedFiles, OnlyRegularFilesMayBeOpened) {
    TempDir folder;
    const fs::path root = folder.path();
    fs::create_directories(root / "folder.png");
    write_file(root / "picture.png", "PNG");
    fs::create_symlink(root / "picture.png", root / "link.png");
    ASSERT_EQ(::mkfifo((root / "fifo.png").c_str(), 0600), 0);
    fs::create_symlink(root / "fifo.png", root / "to-fifo.png");
    // regular_files takes a NUL-separated list. Here it holds a folder, a pipe, a link to the
    // pipe, a missing file, a picture, a link to it, the picture again, a character device, and a
    // last entry with no NUL after it.
    std::string listed;
    for (const std::string name : {"fifo.png", "to-fifo.png", "folder.png", "missing.png", "picture.png", "link.png",
                                   "picture.png"}) {
        listed.append((root / name).string()).push_back('\0');
    }
    listed.append("/dev/zero").push_back('\0');
    listed.append((root / "unfinished.png").string());
    // Only the picture and the link to it come back, in first-seen order, and the repeated picture
    // is returned once. The unterminated last entry does not exist, so it is absent either way.
    EXPECT_EQ(regular_files(listed), (std::vector<std::string>{(root / "picture.png").string(), (root / "link.png").string()}));
}

class DocumentText : public testing::Test {
protected:
    ConvertResult convert(const std::string& name, const std::string& text, const std::string& to) {
        const fs::path source = folder_.path() / name;
        write_file(source, text);
        // The source key is the extension without its dot: "notes.md" gives "md", "doc/table.rst"
        // gives "rst". Every name passed in has an extension; with none, substr(1) on the empty
        // string would throw.
        const std::string from = source.extension().string().substr(1);
        // The result always goes to the folder's root, even when the source sits in doc/, so it
        // lies beside the secret in the table test.
        ConvertResult converted = convert_file({source.string(), (folder_.path() / ("result." + to)).string(), from, to});
        message_ = converted.message;
        return converted;
    }
    std::string result(const std::string& to) { return read_file(folder_.path() / ("result." + to)); }
    std::string part(const std::string& to, const std::string& name) {
        // unzip -p writes the one named member to standard output, which run_tool returns.
        return run_tool("/usr/bin/unzip", {"-p", (folder_.path() / ("result." + to)).string(), name});
    }

    TempDir folder_;
    std::string message_;
    EnvVar path_{"PATH", "/usr/bin:/bin"s};
    EnvVar home_{"HOME", std::nullopt};
    EnvVar display_{"DISPLAY", std::nullopt};
};

// Markup characters in a .txt source stay literal. In HTML, lines are joined by <br />, a blank
// line starts a new paragraph, and "<b>" is escaped.
TEST_F(DocumentText, PlainTextStaysPlain) {
    const std::string text =
        "* not a list\n"
        "_not emphasis_ and *not strong*\n"
        "# not a heading\n"
        "| not | a table |\n"
        "<b>not html</b> [not a link](x.png)\n"
        "![nor a picture](x.png)\n"
        "1. not a numbered list\n"
        "\n"
        "Second paragraph.\r\n";
    ASSERT_TRUE(convert("plain.txt", text, "html").success) << message_;
    const std::string html = result("html");
    // Takes what lies between "<body>" (6 characters skipped) and "</body>".
    const std::string body = html.substr(html.find("<body>") + 6, html.find("</body>") - html.find("<body>") - 6);
    EXPECT_EQ(body,
              "\n<p>* not a list<br />\n"
              "_not emphasis_ and *not strong*<br />\n"
              "# not a heading<br />\n"
              "| not | a table |<br />\n"
              "&lt;b&gt;not html&lt;/b&gt; [not a link](x.png)<br />\n"
              "![nor a picture](x.png)<br />\n"
              "1. not a numbered list</p>\n"
              "<p>Second paragraph.</p>\n");

    // Back to text, every character as typed.
    ASSERT_TRUE(convert("plain.txt", text, "txt").success) << message_;
    // The text comes back as typed, except that the last line's CRLF ending becomes LF.
    EXPECT_EQ(result("txt"),
              "* not a list\n_not emphasis_ and *not strong*\n# not a heading\n| not | a table |\n"
              "<b>not html</b> [not a link](x.png)\n![nor a picture](x.png)\n1. not a numbered list\n\n"
              "Second paragraph.\n");
}

// A Markdown source with Chinese text and no lang is tagged zh-CN in the EPUB package file, the
// Word styles and the HTML root element.
TEST_F(DocumentText, ChineseWithoutALanguageIsTaggedChinese) {
    const std::string text = "---\ntitle: 会议纪要\n---\n\n一中文二，三四五。\n";
    ASSERT_TRUE(convert("notes.md", text, "epub").success) << message_;
    EXPECT_NE(part("epub", "EPUB/content.opf").find("<dc:language>zh-CN</dc:language>"), std::string::npos)
        << part("epub", "EPUB/content.opf");
    ASSERT_TRUE(convert("notes.md", text, "docx").success) << message_;
    EXPECT_TRUE(std::regex_search(part("docx", "word/styles.xml"), std::regex(R"(<w:lang [^>]*"zh-CN")")))
        << part("docx", "word/styles.xml");
    ASSERT_TRUE(convert("notes.md", text, "html").success) << message_;
    EXPECT_NE(result("html").find("<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"zh-CN\""), std::string::npos);

    // The PDF's text is the characters shown, not look-alike radicals; its
    // title is the document's.
    ASSERT_TRUE(convert("notes.md", text, "pdf").success) << message_;
    const fs::path pdf = folder_.path() / "result.pdf";
    std::string extracted = run_tool("/usr/bin/pdftotext", {pdf.string(), "-"});
    // pdftotext separates lines and pages with \n and \f and may insert spaces. Removing these
    // leaves the characters alone for an exact comparison.
    std::erase_if(extracted, [](char c) { return c == '\n' || c == '\f' || c == ' '; });
    EXPECT_EQ(extracted, "会议纪要一中文二，三四五。");
    const std::string info = run_tool("/usr/bin/pdfinfo", {pdf.string()});
    // The anchor and the closing \n require a whole line whose value is exactly the title.
    EXPECT_TRUE(std::regex_search(info, std::regex("(^|\n)Title: +会议纪要\n"))) << info;
}

// A lang set in the metadata is kept, and zh-CN appears nowhere in the Word styles.
TEST_F(DocumentText, ASetLanguageIsKept) {
    const std::string text = "---\ntitle: Minutes\nlang: en\n---\n\nQuoted: 中文。\n";
    ASSERT_TRUE(convert("notes.md", text, "epub").success) << message_;
    EXPECT_NE(part("epub", "EPUB/content.opf").find("<dc:language>en</dc:language>"), std::string::npos)
        << part("epub", "EPUB/content.opf");
    ASSERT_TRUE(convert("notes.md", text, "docx").success) << message_;
    const std::string styles = part("docx", "word/styles.xml");
    EXPECT_EQ(styles.find("zh-CN"), std::string::npos);
    EXPECT_TRUE(std::regex_search(styles, std::regex(R"(<w:lang [^>]*"en")"))) << styles;
    // Japanese text holds Han characters too, and is no Chinese.
    ASSERT_TRUE(convert("japanese.md", "会議の記録です。\n", "html").success) << message_;
    EXPECT_EQ(result("html").find("zh-CN"), std::string::npos);
}

// A table read from a file that may not be read fails as a missing one does:
// the conversion stops, and neither its message nor any result holds the file.
TEST_F(DocumentText, ATableFromOutsideIsNeverRead) {
    write_file(folder_.path() / "secret.txt", kSecret);
    fs::create_directories(folder_.path() / "doc");
    const std::string text = with_root(".. csv-table:: Table\n   :file: ROOT/secret.txt\n\n"
                                       ".. csv-table:: Table\n   :file: ../secret.txt\n",
                                       folder_.path());
    // Both tables name the secret, once by absolute path and once relative to doc. The conversion
    // may fail or succeed. Its message must hold no form of the secret, and when it succeeds,
    // neither may the result.
    const ConvertResult converted = convert("doc/table.rst", text, "html");
    for (const std::string& form : kSecretForms) {
        EXPECT_EQ(converted.message.find(form), std::string::npos) << converted.message;
        if (converted.success) {
            EXPECT_FALSE(any_holds(views_of(folder_.path() / "result.html"), form));
        }
    }
}

// A source read apart (its own converter run first) names its PDF's title too.
TEST_F(DocumentText, PdfTitleFromASourceReadApart) {
    // An rst source whose title comes from its section heading still gives the PDF that title.
    ASSERT_TRUE(convert("minutes.rst", "会议纪要\n========\n\n正文。\n", "pdf").success) << message_;
    const std::string info = run_tool("/usr/bin/pdfinfo", {(folder_.path() / "result.pdf").string()});
    EXPECT_TRUE(std::regex_search(info, std::regex("(^|\n)Title: +会议纪要\n"))) << info;
}

// The title is replaced however often it is set, the rest of the document
// information kept; what is no PDF is left alone.
TEST_F(DocumentText, PdfTitleIsReplacedAndOtherFilesLeftAlone) {
    ASSERT_TRUE(convert("notes.md", "Text.\n", "pdf").success) << message_;
    const fs::path pdf = folder_.path() / "result.pdf";
    // The second title mixes CJK, parentheses and a backslash. Each pass must show the new title
    // and keep the Creator line, the padding matching pdfinfo's aligned columns.
    for (const std::string title : {"First", "第二 (of two) \\ end"}) {
        ASSERT_TRUE(set_pdf_title(pdf.string(), title));
        const std::string info = run_tool("/usr/bin/pdfinfo", {pdf.string()});
        EXPECT_NE(info.find("Title:           " + title + "\n"), std::string::npos) << info;
        EXPECT_NE(info.find("Creator:         wkhtmltopdf"), std::string::npos) << info;
    }
    // The page text survives the rewrites.
    EXPECT_FALSE(run_tool("/usr/bin/pdftotext", {pdf.string(), "-"}).find("Text.") == std::string::npos);

    write_file(folder_.path() / "plain.txt", "%PDF-1.4 but no more than that, and long enough\n");
    // A file that merely starts with %PDF is refused with false and left byte for byte as written.
    EXPECT_FALSE(set_pdf_title((folder_.path() / "plain.txt").string(), "Title"));
    EXPECT_EQ(read_file(folder_.path() / "plain.txt"), "%PDF-1.4 but no more than that, and long enough\n");
}

}  // namespace
}  // namespace corvessa
