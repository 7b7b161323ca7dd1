// Hostile documents and what a conversion of them must give, shared by the
// installed route's tests and the built-in engine's (which run with the
// installed converters hidden). Real Pandoc reads the results back where it
// can be found.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../common/loopback_server_posix.hpp"
#include "conversion/convert.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "pdf_images.hpp"
#include "test_support.hpp"

namespace corvessa::untrusted {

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

inline std::string fixture(const std::string& name) {
    return read_file(fs::path(CORVESSA_FIXTURES_DIR) / "untrusted" / name);
}

inline std::string base64(const std::string& bytes) {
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

inline std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
    const PandocRun run = run_pandoc(program, args);
    EXPECT_FALSE(run.start_error) << program;
    EXPECT_EQ(run.exit_code, 0U) << program << ": " << run.stderr_bytes;
    return run.stdout_bytes;
}

// Everything a result holds, as bytes: the file itself, each part of a zip
// container unpacked, the text of a PDF.
inline std::vector<std::string> views_of(const fs::path& result) {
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

inline bool any_holds(const std::vector<std::string>& views, std::string_view part) {
    return std::ranges::any_of(views, [&](const std::string& view) { return view.find(part) != std::string::npos; });
}

inline std::string with_root(std::string text, const fs::path& root) {
    return std::regex_replace(text, std::regex("ROOT"), root.string());
}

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

inline std::string with_host(std::string text, const std::string& host) {
    return std::regex_replace(text, std::regex("HOST"), host);
}

inline const auto kReachingSources = testing::Values("md", "html", "rst", "latex", "org");

// A document of each source naming addresses on a loopback server, converted
// by the route under test to every target.
class ReachingCases : public testing::TestWithParam<std::string> {
protected:
    virtual ConvertResult convert(ConvertRequest request) = 0;

    void SetUp() override {
        const fs::path root = folder_.path();
        fs::create_directories(root / "doc");
        write_file(root / "outside.png", fixture("outside.png"));
        write_file(root / "doc" / "beside.png", fixture("beside.png"));
        write_file(root / "doc" / "pointing.svg", with_host(std::string(kPointingSvg), server_.host()));
        source_ = root / "doc" / ("reaching." + GetParam());
        write_file(source_, with_host(with_root(kReaching.at(GetParam()), root), server_.host()));
    }

    // No conversion reaches an address the document names: a remote picture
    // stays a link where the result keeps links as text, and becomes its
    // description where the result would hold it. The document's own picture
    // is kept throughout.
    void check_never_reaches() {
        for (const std::string to : {"html", "md", "rst", "docx", "odt", "epub", "rtf", "pdf"}) {
            SCOPED_TRACE(GetParam() + " -> " + to);
            TempDir out;
            const fs::path result = out.path() / ("result." + to);
            const ConvertResult converted = convert({source_.string(), result.string(), GetParam(), to});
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

    LoopbackServer server_;
    TempDir folder_;
    fs::path source_;
};

// Resources that may not be read fail no route: an HTML page's picture by
// a file: address outside its folder, and a style sheet outside the folder
// named in a document's metadata. The conversion succeeds without them.
class RefusedResources : public testing::Test {
protected:
    using Convert = std::function<ConvertResult(ConvertRequest)>;

    void check_refused_resources_pass(const Convert& convert) {
        const fs::path root = folder_.path();
        fs::create_directories(root / "doc");
        write_file(root / "outside.png", fixture("outside.png"));
        write_file(root / "secret.css", "body { color: red } /* " + kSecret + " */\n");
        write_file(root / "doc" / "beside.png", fixture("beside.png"));
        const std::map<std::string, std::string> documents = {
            {"html", with_root("<!DOCTYPE html><html><head><title>Page</title></head><body>"
                               "<p><img src=\"file://ROOT/outside.png\" alt=\"outside\">"
                               "<img src=\"beside.png\" alt=\"beside\"></p></body></html>\n",
                               root)},
            {"md", with_root("---\ntitle: Styled\ncss: ROOT/secret.css\n---\n\nText ![beside](beside.png)\n", root)},
        };
        for (const auto& [from, text] : documents) {
            const fs::path source = root / "doc" / ("refused." + from);
            write_file(source, text);
            for (const std::string to : {"html", "pdf"}) {
                SCOPED_TRACE(from + " -> " + to);
                TempDir out;
                const fs::path result = out.path() / ("result." + to);
                const ConvertResult converted = convert({source.string(), result.string(), from, to});
                ASSERT_TRUE(converted.success) << converted.message;
                const std::vector<std::string> views = views_of(result);
                EXPECT_FALSE(any_holds(views, base64(fixture("outside.png")))) << "the picture outside";
                for (const std::string& form : kSecretForms) {
                    EXPECT_FALSE(any_holds(views, form)) << "the style sheet outside";
                }
                if (to == "pdf") {
                    EXPECT_EQ(pdf_images(result), std::vector<std::string>{"3 2"});
                } else {
                    EXPECT_TRUE(any_holds(views, "base64," + base64(fixture("beside.png"))));
                }
            }
        }
    }

    TempDir folder_;
};

// A picture, style sheet or cover that is no regular file (a pipe, a socket, a
// folder) is refused at once, as a picture from outside is; the conversion
// goes on with the rest.
inline void check_no_regular_file_blocks(const std::function<ConvertResult(ConvertRequest)>& convert) {
    TempDir folder;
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
        const ConvertResult converted = convert({source.string(), result.string(), "md", to});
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

}  // namespace corvessa::untrusted
