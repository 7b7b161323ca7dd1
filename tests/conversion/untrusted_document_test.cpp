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
#include "conversion/document/pdf_info.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "../common/loopback_server_posix.hpp"
#include "pdf_images.hpp"
#include "test_support.hpp"

#include <sys/socket.h>
#include <sys/un.h>

namespace corvessa {
namespace {

using namespace test;
using namespace std::literals;

const std::string kSecret = "Corvessa-Secret-7f3a <not yours> & more\n";
// The secret as a writer could carry it: as text, percent-encoded, escaped
// for HTML or XML, or as the start of its base64 form.
const std::vector<std::string> kSecretForms = {
    "Corvessa-Secret-7f3a",
    "Corvessa%2DSecret%2D7f3a",
    "Q29ydmVzc2EtU2VjcmV0LTdmM2Eg",  // base64 of "Corvessa-Secret-7f3a "
    "not yours",
};
constexpr std::string_view kIncluded = "Included-From-Beside";

std::string fixture(const std::string& name) {
    return read_file(fs::path(CORVESSA_FIXTURES_DIR) / "untrusted" / name);
}

std::string base64(const std::string& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
        unsigned value = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            value = (value << 8) | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0U);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            out.push_back(i <= n ? kDigits[(value >> (18 - 6 * i)) & 63] : '=');
        }
    }
    return out;
}

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
    const PandocRun run = run_pandoc(program, args);
    EXPECT_FALSE(run.start_error) << program;
    EXPECT_EQ(run.exit_code, 0U) << program << ": " << run.stderr_bytes;
    return run.stdout_bytes;
}

// Everything a result holds, as bytes: the file itself, each part of a zip
// container unpacked, the text of a PDF.
std::vector<std::string> views_of(const fs::path& result) {
    std::vector<std::string> views = {read_file(result)};
    if (views.front().starts_with("PK")) {
        TempDir parts;
        run_tool("/usr/bin/unzip", {"-qq", "-o", result.string(), "-d", parts.path().string()});
        for (const auto& entry : fs::recursive_directory_iterator(parts.path())) {
            if (entry.is_regular_file()) {
                views.push_back(read_file(entry.path()));
            }
        }
    } else if (views.front().starts_with("%PDF")) {
        views.push_back(run_tool("/usr/bin/pdftotext", {result.string(), "-"}));
    }
    return views;
}

bool any_holds(const std::vector<std::string>& views, std::string_view part) {
    return std::ranges::any_of(views, [&](const std::string& view) { return view.find(part) != std::string::npos; });
}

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

std::string with_root(std::string text, const fs::path& root) {
    return std::regex_replace(text, std::regex("ROOT"), root.string());
}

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
        if (const auto beside = kBeside.find(GetParam()); beside != kBeside.end()) {
            write_file(root / "doc" / beside->second.first, beside->second.second);
        }
        source_ = root / "doc" / ("hostile." + GetParam());
        write_file(source_, with_root(kHostile.at(GetParam()), root));
    }

    TempDir folder_;
    fs::path source_;
    EnvVar path_{"PATH", "/usr/bin:/bin"s};
    EnvVar home_{"HOME", std::nullopt};
    EnvVar display_{"DISPLAY", std::nullopt};
};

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
        for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
            written.push_back(entry.path());
        }
        EXPECT_EQ(written, std::vector{result});

        if (kBeside.contains(GetParam())) {
            EXPECT_TRUE(any_holds(views, kIncluded)) << "the file included from beside the document";
        }
        if (to == "pdf") {
            EXPECT_EQ(pdf_images(result), (std::vector<std::string>{"3 2", "5 4", "7 6"}));
        } else if (to == "html") {
            for (const std::string& picture : kept) {
                EXPECT_TRUE(any_holds(views, "base64," + base64(picture))) << "a picture of the document";
            }
            EXPECT_FALSE(any_holds(views, base64(outside))) << "the picture outside";
        } else {
            for (const std::string& picture : kept) {
                EXPECT_TRUE(std::ranges::find(views, picture) != views.end()) << "a picture of the document";
            }
            EXPECT_TRUE(std::ranges::find(views, outside) == views.end()) << "the picture outside";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, HostileDocument, testing::Values("md", "rst", "latex", "org", "html"),
                         [](const auto& info) { return info.param; });

// Documents that name addresses on the loopback, where a server counts every
// connection. HOST stands for the server, ROOT as above.
const std::map<std::string, std::string> kReaching = {
    {"md", R"doc(---
title: Reaching
css: http://HOST/meta.css
header-html: http://HOST/header.html
footer-html: http://HOST/footer.html
cover-image: http://HOST/cover.png
mainfont: "serif; background: url(http://HOST/mainfont.png)"
header-includes: <link rel="stylesheet" href="http://HOST/header-includes.css">
---

![remote](http://HOST/md-picture.png) ![kept](beside.png) ![svg](pointing.svg)

<img src="http://HOST/raw-img.png"> <img srcset="http://HOST/srcset.png 2x" src="beside.png">
<picture><source srcset="http://HOST/source.png"><img src="beside.png"></picture>
<video src="http://HOST/video.mp4" poster="http://HOST/poster.png"></video>
<audio src="http://HOST/audio.mp3"></audio>
<iframe src="http://HOST/iframe.html"></iframe>
<object data="http://HOST/object.svg"></object>
<embed src="http://HOST/embed.svg">
<link rel="stylesheet" href="http://HOST/link.css">
<script src="http://HOST/script.js"></script>
<base href="http://HOST/base/">
<meta http-equiv="refresh" content="0; url=http://HOST/refresh">

<style>
@import "http://HOST/import.css";
p { background: url(http://HOST/style-url.png) }
h1 { background: u\72l(http://HOST/escaped.png) }
</style>

<p style="background-image: url('http://HOST/style-attr.png')">styled</p>

<svg width="10" height="10"><image href="http://HOST/svg-image.png" width="10" height="10"/></svg>
)doc"},
    {"html", R"doc(<!DOCTYPE html>
<html><head><title>Reaching</title><link rel="stylesheet" href="http://HOST/html-link.css">
<style>body { background: url(http://HOST/html-style.png) }</style>
<script src="http://HOST/html-script.js"></script></head>
<body>
<p><img src="http://HOST/html-img.png" alt="remote"> <img src="beside.png" alt="kept">
<img src="file://ROOT/outside.png" alt="outside"> <img src="pointing.svg" alt="svg"></p>
<video src="http://HOST/html-video.mp4"></video>
<iframe src="http://HOST/html-iframe.html"></iframe>
</body></html>
)doc"},
    {"rst", R"doc(Reaching
========

.. image:: http://HOST/rst-image.png

.. figure:: http://HOST/rst-figure.png

   remote

.. image:: beside.png

.. raw:: html

   <img src="http://HOST/rst-raw.png">
)doc"},
    {"latex", R"doc(\documentclass{article}
\begin{document}
\includegraphics{http://HOST/tex-image.png}
\includegraphics{beside.png}
\end{document}
)doc"},
    {"org", R"doc(#+TITLE: Reaching

[[http://HOST/org-image.png]] [[file:beside.png]]

#+BEGIN_EXPORT html
<img src="http://HOST/org-raw.png">
#+END_EXPORT
)doc"},
};

// The remote picture of each document, by its address after the host.
const std::map<std::string, std::string> kRemotePicture = {
    {"md", "/md-picture.png"},     {"html", "/html-img.png"},  {"rst", "/rst-image.png"},
    {"latex", "/tex-image.png"},   {"org", "/org-image.png"},
};

// An SVG picture that loads another picture from the server when drawn.
constexpr std::string_view kPointingSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="4" height="4">)"
    R"(<image xlink:href="http://HOST/inner-svg.png" width="4" height="4"/></svg>)";

std::string with_host(std::string text, const std::string& host) {
    return std::regex_replace(text, std::regex("HOST"), host);
}

class ReachingDocument : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const fs::path root = folder_.path();
        fs::create_directories(root / "doc");
        write_file(root / "outside.png", fixture("outside.png"));
        write_file(root / "doc" / "beside.png", fixture("beside.png"));
        write_file(root / "doc" / "pointing.svg", with_host(std::string(kPointingSvg), server_.host()));
        source_ = root / "doc" / ("reaching." + GetParam());
        write_file(source_, with_host(with_root(kReaching.at(GetParam()), root), server_.host()));
    }

    LoopbackServer server_;
    TempDir folder_;
    fs::path source_;
    EnvVar path_{"PATH", "/usr/bin:/bin"s};
    EnvVar home_{"HOME", std::nullopt};
    EnvVar display_{"DISPLAY", std::nullopt};
};

// No conversion reaches an address the document names: a remote picture
// stays a link where the result keeps links as text, and becomes its
// description where the result would hold it. The document's own picture is
// kept throughout.
TEST_P(ReachingDocument, NeverReachesTheNetwork) {
    for (const std::string to : {"html", "md", "rst", "docx", "odt", "epub", "rtf", "pdf"}) {
        SCOPED_TRACE(GetParam() + " -> " + to);
        TempDir out;
        const fs::path result = out.path() / ("result." + to);
        const ConvertResult converted = convert_file({source_.string(), result.string(), GetParam(), to});
        ASSERT_TRUE(converted.success) << converted.message;
        EXPECT_EQ(server_.take_requests(), std::vector<std::string>{});

        const std::vector<std::string> views = views_of(result);
        if (to == "pdf") {
            const std::vector<std::string> images = pdf_images(result);
            EXPECT_FALSE(images.empty());
            EXPECT_TRUE(std::ranges::all_of(images, [](const std::string& size) { return size == "3 2"; }))
                << "only the picture beside";
        } else if (to == "html") {
            EXPECT_TRUE(any_holds(views, "base64," + base64(fixture("beside.png"))));
        } else if (to == "docx" || to == "odt" || to == "epub") {
            EXPECT_TRUE(std::ranges::find(views, fixture("beside.png")) != views.end()) << "the picture beside";
        }
        const std::string remote = server_.host() + kRemotePicture.at(GetParam());
        if (to == "html" || to == "md" || to == "rst") {
            EXPECT_TRUE(any_holds(views, remote)) << "a remote picture stays a link";
        } else {
            EXPECT_FALSE(any_holds(views, remote)) << "a remote picture becomes its description";
        }
        EXPECT_FALSE(any_holds(views, base64(fixture("outside.png")))) << "the picture outside";
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, ReachingDocument, testing::Values("md", "html", "rst", "latex", "org"),
                         [](const auto& info) { return info.param; });

// A Word document whose picture is an external relationship to the server.
TEST(ReachingWordDocument, ExternalPictureIsNeverFetched) {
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
    fs::remove_all(parts / "word" / "media");
    const fs::path rels = parts / "word" / "_rels" / "document.xml.rels";
    write_file(rels, std::regex_replace(read_file(rels), std::regex(R"#(Target="media/[^"]*")#"),
                                        "Target=\"http://" + server.host() + "/docx-external.png\" TargetMode=\"External\""));
    const fs::path body = parts / "word" / "document.xml";
    write_file(body, std::regex_replace(read_file(body), std::regex("r:embed="), "r:link="));
    const fs::path source = folder.path() / "external.docx";
    ASSERT_EQ(std::system(("cd '" + parts.string() + "' && /usr/bin/zip -qr '" + source.string() + "' .").c_str()), 0);

    for (const std::string to : {"docx", "odt", "epub", "html", "md", "pdf"}) {
        SCOPED_TRACE(to);
        TempDir out;
        const fs::path result = out.path() / ("result." + to);
        const ConvertResult converted = convert_file({source.string(), result.string(), "docx", to});
        EXPECT_TRUE(converted.success) << converted.message;
        EXPECT_EQ(server.take_requests(), std::vector<std::string>{});
    }
}

// A picture, style sheet or cover that is no regular file (a pipe, a socket, a
// folder) is refused at once, as a picture from outside is; the conversion
// goes on with the rest.
TEST(NoRegularFile, IsRefusedAtOnce) {
    TempDir folder;
    EnvVar path{"PATH", "/usr/bin:/bin"s};
    EnvVar display{"DISPLAY", std::nullopt};
    const fs::path doc = folder.path() / "doc";
    fs::create_directories(doc / "folder.png");
    ASSERT_EQ(::mkfifo((doc / "fifo.png").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((doc / "fifo.css").c_str(), 0600), 0);
    fs::create_symlink(doc / "fifo.png", doc / "to-fifo.png");
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (doc / "socket.png").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::ranges::copy(socket_path, address.sun_path);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    write_file(doc / "beside.png", fixture("beside.png"));
    const fs::path source = doc / "pipes.md";
    write_file(source,
               "---\ncss: fifo.css\ncover-image: fifo.png\n---\n\n"
               "![f](fifo.png) ![l](to-fifo.png) ![s](socket.png) ![d](folder.png) ![kept](beside.png)\n\n"
               "<img src=\"fifo.png\"> <img src=\"socket.png\">\n");

    for (const std::string to : {"html", "docx", "odt", "epub", "pdf"}) {
        SCOPED_TRACE(to);
        TempDir out;
        const fs::path result = out.path() / ("result." + to);
        const ConvertResult converted = convert_file({source.string(), result.string(), "md", to});
        ASSERT_TRUE(converted.success) << converted.message;
        const std::vector<std::string> views = views_of(result);
        if (to == "pdf") {
            EXPECT_EQ(pdf_images(result), (std::vector<std::string>{"3 2"}));
        } else if (to == "html") {
            EXPECT_TRUE(any_holds(views, "base64," + base64(fixture("beside.png"))));
        } else {
            EXPECT_TRUE(std::ranges::find(views, fixture("beside.png")) != views.end());
        }
    }
    ::close(listening);
}

class DocumentText : public testing::Test {
protected:
    ConvertResult convert(const std::string& name, const std::string& text, const std::string& to) {
        const fs::path source = folder_.path() / name;
        write_file(source, text);
        const std::string from = source.extension().string().substr(1);
        ConvertResult converted = convert_file({source.string(), (folder_.path() / ("result." + to)).string(), from, to});
        message_ = converted.message;
        return converted;
    }
    std::string result(const std::string& to) { return read_file(folder_.path() / ("result." + to)); }
    std::string part(const std::string& to, const std::string& name) {
        return run_tool("/usr/bin/unzip", {"-p", (folder_.path() / ("result." + to)).string(), name});
    }

    TempDir folder_;
    std::string message_;
    EnvVar path_{"PATH", "/usr/bin:/bin"s};
    EnvVar home_{"HOME", std::nullopt};
    EnvVar display_{"DISPLAY", std::nullopt};
};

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
    EXPECT_EQ(result("txt"),
              "* not a list\n_not emphasis_ and *not strong*\n# not a heading\n| not | a table |\n"
              "<b>not html</b> [not a link](x.png)\n![nor a picture](x.png)\n1. not a numbered list\n\n"
              "Second paragraph.\n");
}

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
    std::erase_if(extracted, [](char c) { return c == '\n' || c == '\f' || c == ' '; });
    EXPECT_EQ(extracted, "会议纪要一中文二，三四五。");
    const std::string info = run_tool("/usr/bin/pdfinfo", {pdf.string()});
    EXPECT_TRUE(std::regex_search(info, std::regex("(^|\n)Title: +会议纪要\n"))) << info;
}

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
    ASSERT_TRUE(convert("minutes.rst", "会议纪要\n========\n\n正文。\n", "pdf").success) << message_;
    const std::string info = run_tool("/usr/bin/pdfinfo", {(folder_.path() / "result.pdf").string()});
    EXPECT_TRUE(std::regex_search(info, std::regex("(^|\n)Title: +会议纪要\n"))) << info;
}

// The title is replaced however often it is set, the rest of the document
// information kept; what is no PDF is left alone.
TEST_F(DocumentText, PdfTitleIsReplacedAndOtherFilesLeftAlone) {
    ASSERT_TRUE(convert("notes.md", "Text.\n", "pdf").success) << message_;
    const fs::path pdf = folder_.path() / "result.pdf";
    for (const std::string title : {"First", "第二 (of two) \\ end"}) {
        ASSERT_TRUE(set_pdf_title(pdf.string(), title));
        const std::string info = run_tool("/usr/bin/pdfinfo", {pdf.string()});
        EXPECT_NE(info.find("Title:           " + title + "\n"), std::string::npos) << info;
        EXPECT_NE(info.find("Creator:         wkhtmltopdf"), std::string::npos) << info;
    }
    EXPECT_FALSE(run_tool("/usr/bin/pdftotext", {pdf.string(), "-"}).find("Text.") == std::string::npos);

    write_file(folder_.path() / "plain.txt", "%PDF-1.4 but no more than that, and long enough\n");
    EXPECT_FALSE(set_pdf_title((folder_.path() / "plain.txt").string(), "Title"));
    EXPECT_EQ(read_file(folder_.path() / "plain.txt"), "%PDF-1.4 but no more than that, and long enough\n");
}

}  // namespace
}  // namespace corvessa
