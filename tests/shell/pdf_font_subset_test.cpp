// The printed PDF's fonts cut down to the glyphs it draws: real WebKitGTK
// prints on a virtual display, read back with poppler's pdffonts, pdftotext
// and pdftoppm. Files the web engine never writes (forms, annotations, a
// CID-to-glyph map) are made from a real print with qpdf.
#include <gtest/gtest.h>

#include <glib.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "main/printer/pdf_font_subset.hpp"
#include "main/printer/pdf_printer_gtk.hpp"
#include "main/toolkit/toolkit_thread_gtk.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;

// What a program prints on its standard output; it must exit with 0.
std::string output_of(const std::vector<std::string>& argv) {
    // Builds the null-terminated argv that g_spawn_sync takes; each pointer borrows from a string
    // in argv, which outlives the call, so the const_cast only satisfies the C signature.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    // G_SPAWN_SEARCH_PATH lets bare names like pdftotext be found on PATH; standard error goes to
    // /dev/null, so only standard output lands in out.
    const bool ran = g_spawn_sync(nullptr, args.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &out, nullptr, &status, &error);
    // The text is copied before out is freed; if the spawn failed, out stays null and the result
    // is an empty string, while the expectations below record the failure without ending the test.
    std::string text = out != nullptr ? out : "";
    g_free(out);
    EXPECT_TRUE(ran) << argv[0] << ": " << (error != nullptr ? error->message : "");
    if (error != nullptr) {
        g_error_free(error);
    }
    // A program that ran but exited non-zero or was killed still fails here; ran is checked first,
    // so the status is only inspected after a real spawn.
    EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << argv[0] << " failed";
    return text;
}

// Reads the whole file as raw bytes; a missing file gives an empty string, because the stream
// simply fails.
std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the bytes verbatim; opening the stream truncates, so any existing file is replaced and
// not appended to.
void put_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

std::string text_of(const fs::path& pdf) {
    // The trailing "-" sends the text to standard output so output_of returns it; -layout keeps
    // each line's words together, so whole lines can be searched for.
    return output_of({"pdftotext", "-layout", pdf.string(), "-"});
}

// Page 1 as RGB pixels (a binary PPM).
std::string page_one(const fs::path& pdf) {
    // With -singlefile, pdftoppm adds only ".ppm" to the given root, which is why the file read
    // back is image plus ".ppm"; removing it afterwards leaves the PDF's folder as it was.
    const fs::path image = pdf.string() + ".page1";
    // Only page 1 (-f 1 -l 1) at 100 dots per inch; without -png, pdftoppm writes the PPM read
    // back below.
    output_of({"pdftoppm", "-f", "1", "-l", "1", "-r", "100", "-singlefile", pdf.string(), image.string()});
    const std::string ppm = bytes_of(image.string() + ".ppm");
    fs::remove(image.string() + ".ppm");
    return ppm;
}

// Pixels of two renderings that differ by more than anti-aliasing would.
std::size_t differing_pixels(const std::string& a, const std::string& b) {
    // Equal sizes mean equal page dimensions; the loop still walks only the shorter string, so a
    // size mismatch cannot read past either end.
    EXPECT_EQ(a.size(), b.size()) << "pages of different sizes";
    std::size_t count = 0;
    // Steps one RGB pixel (three bytes) at a time; a pixel counts once if any channel differs by
    // more than 24, e.g. 100 against 130 differs by 30 and counts, 100 against 120 does not; the
    // break stops a pixel being counted twice.
    for (std::size_t i = 0; i + 2 < std::min(a.size(), b.size()); i += 3) {
        for (std::size_t c = i; c < i + 3; ++c) {
            if (std::abs(static_cast<unsigned char>(a[c]) - static_cast<unsigned char>(b[c])) > 24) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// Each font pdffonts lists: its name, type and whether it is embedded as a subset.
struct ListedFont {
    std::string name;
    // Set when the line mentions "Type 3" anywhere, not just in the type column.
    bool type3 = false;
    // Read from the emb column, which pdffonts prints as yes or no.
    bool embedded = false;
    // Read from the sub column; the subset test checks it for every font that is not Type 3.
    bool subset = false;
};
// Splits each table line into whitespace-separated words; the name comes first and the flags are
// counted from the end, because the type column between them can span several words.
std::vector<ListedFont> fonts_of(const fs::path& pdf) {
    std::vector<ListedFont> fonts;
    std::istringstream lines(output_of({"pdffonts", pdf.string()}));
    std::string line;
    // The first two lines are the column titles and a dashed rule; neither holds a font.
    std::getline(lines, line);  // header
    std::getline(lines, line);  // rule
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        const std::vector<std::string> word{std::istream_iterator<std::string>(words), {}};
        // A line needs the name plus the five trailing columns, so anything shorter is skipped.
        if (word.size() < 6) {
            continue;
        }
        // The last five: emb sub uni object generation.
        const std::size_t emb = word.size() - 5;
        // With 9 words, emb = 4: word[4] is emb and word[5] is sub, whatever the type column
        // holds.
        fonts.push_back({word[0], line.find("Type 3") != std::string::npos, word[emb] == "yes",
                         word[emb + 1] == "yes"});
    }
    return fonts;
}

// Counts what a folder holds; the tests use it to show that no temporary file is left beside the
// output.
std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::ranges::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The fonts' glyphs are what the printer draws; the test prints with fonts
// whole, then runs the step itself, or lets the printer run it.
class PdfFontSubsetTest : public ::testing::Test {
protected:
    // A function-local static: one toolkit thread is started on first use and shared by every test
    // in the process.
    static gtk::ToolkitThread& toolkit() {
        static gtk::ToolkitThread thread;
        return thread;
    }
    // One printer per fonts setting, each built on first request and kept for the process; the
    // argument picks which one is used.
    static GtkPdfPrinter& printer(GtkPdfPrinter::Fonts fonts) {
        static GtkPdfPrinter whole(GtkPdfPrinter::Fonts::whole);
        static GtkPdfPrinter subset(GtkPdfPrinter::Fonts::subset);
        return fonts == GtkPdfPrinter::Fonts::whole ? whole : subset;
    }

    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        // GTEST_SKIP in SetUp skips the test body; root_ is still empty, so TearDown removes
        // nothing.
        if (display == nullptr || *display == '\0') {
            GTEST_SKIP() << "needs a display";
        }
        // A failed ASSERT returns from SetUp early, again with root_ empty.
        ASSERT_TRUE(toolkit().started());
        // g_dir_make_tmp creates a new folder in the temp directory, filling in the XXXXXX, or
        // returns null; its string is copied into root_ and then freed.
        gchar* made = g_dir_make_tmp("corvessa-fonts-XXXXXX", nullptr);
        ASSERT_NE(made, nullptr);
        root_ = made;
        g_free(made);
        // The page's folder, the only one it may read; outputs go beside it.
        for (const char* folder : {"in", "out"}) {
            fs::create_directory(root_ / folder);
        }
        // The picture case loads gray-picture.png by a relative name, so it must be in in/ next to
        // the pages.
        fs::copy_file(fs::path(CORVESSA_TEST_FIXTURES) / "gray-picture.png", root_ / "in" / "gray-picture.png");
    }
    void TearDown() override {
        if (!root_.empty()) {
            fs::remove_all(root_);
        }
    }

    // Prints `body` as a page into out/<name>/<name>.pdf.
    fs::path print(const std::string& name, const std::string& body,
                   GtkPdfPrinter::Fonts fonts = GtkPdfPrinter::Fonts::whole) {
        // The page is written into in/, with name as its title.
        const fs::path page = root_ / "in" / (name + ".html");
        put_bytes(page, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + name + "</title></head><body>" +
                            body + "</body></html>");
        // Each print gets its own out/<name> folder, so the entries check sees only this print's
        // files.
        const fs::path pdf = root_ / "out" / name / (name + ".pdf");
        fs::create_directories(pdf.parent_path());
        // The job is the page, the PDF to write, in/ as the folder the page may read, and the
        // title; {} is a stop token that is never stopped.
        const auto printed = printer(fonts).print({page.string(), pdf.string(), (root_ / "in").string(), name}, {});
        // Only an EXPECT, so the path is still returned; later checks then fail on a missing file
        // instead of the test stopping here.
        EXPECT_TRUE(printed.has_value()) << printed.error();
        return pdf;
    }

    fs::path root_;
};

// Two short Chinese paragraphs shared by several tests; printed with whole fonts, this page's
// subset must fit in 24 KiB.
constexpr std::string_view kMemo = "<p>各位同事：明天上午十点在三楼会议室开会。</p><p>请准时参加，谢谢。</p>";

TEST_F(PdfFontSubsetTest, PrintedFontsKeepOnlyTheirGlyphsAndTheTextAndPageStayAsTheyWere) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> words;
        // Upper bound on the file size once the step has run, e.g. 24 * 1024 = 24576 bytes for the
        // Chinese case.
        std::uintmax_t at_most;  // bytes after the step
    };
    const Case cases[] = {
        {"chinese", std::string(kMemo), {"各位同事：明天上午十点在三楼会议室开会。", "请准时参加，谢谢。"}, 24 * 1024},
        {"latin",
         "<h1>Quarterly notes</h1><p>The quick brown fox jumps over the lazy dog: naïve café, 12 × 7 = 84.</p>",
         {"Quarterly notes", "The quick brown fox jumps over the lazy dog: naïve café, 12 × 7 = 84."},
         40 * 1024},
        {"emoji", "<p>Signs 😀 🎉 ❤️ and 中文 words</p>", {"Signs", "中文 words"}, 60 * 1024},
        {"picture", "<p>A grey picture:</p><img src=\"gray-picture.png\"><p>图片下方的说明</p>",
         {"A grey picture:", "图片下方的说明"}, 40 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Printed with whole fonts, the default, so the step below has something to cut.
        const fs::path pdf = print(c.name, c.body);
        // The copy goes into in/, not beside the PDF, so the output folder still holds one entry
        // when it is counted.
        const fs::path before = root_ / "in" / (std::string(c.name) + "-before.pdf");
        fs::copy_file(pdf, before);

        // Rewrites pdf in place; the empty token means no stop, and the figures report sizes and
        // font counts.
        const auto figures = subset_embedded_fonts(pdf.string(), {});
        ASSERT_TRUE(figures.has_value()) << figures.error().detail;
        std::printf("%-8s %9ju -> %7ju bytes, %d fonts subset\n", c.name, figures->bytes_before,
                    figures->bytes_after, figures->fonts_subset);
        // bytes_before must match the untouched copy and bytes_after the rewritten file, so the
        // figures describe real files.
        EXPECT_EQ(figures->bytes_before, fs::file_size(before));
        EXPECT_EQ(figures->bytes_after, fs::file_size(pdf));
        EXPECT_GE(figures->fonts_subset, 1);
        // None of these prints may hold a font the step had to leave whole.
        EXPECT_EQ(figures->fonts_kept_whole, 0);
        EXPECT_LE(figures->bytes_after, c.at_most);
        EXPECT_EQ(entries(pdf.parent_path()), 1u) << "only the PDF is left";

        const std::string text = text_of(pdf);
        // The extracted text must match the original exactly, so the step keeps the text mapping
        // as well as the glyph outlines.
        EXPECT_EQ(text, text_of(before));
        for (const std::string& words : c.words) {
            EXPECT_NE(text.find(words), std::string::npos) << words << " missing in:\n" << text;
        }
        const std::vector<ListedFont> fonts = fonts_of(pdf);
        EXPECT_FALSE(fonts.empty());
        for (const ListedFont& font : fonts) {
            EXPECT_TRUE(font.embedded) << font.name;
            // A Type 3 font is drawings, one per glyph used, with no font file.
            if (!font.type3) {
                EXPECT_TRUE(font.subset) << font.name;
                // A subset font's name starts with a six-character tag followed by '+', so the '+'
                // sits at index 6.
                EXPECT_EQ(font.name.find('+'), 6u) << font.name;
            }
        }
        // No pixel beyond the threshold means every drawn glyph survived the cut.
        EXPECT_EQ(differing_pixels(page_one(before), page_one(pdf)), 0u);
    }
}

TEST_F(PdfFontSubsetTest, ThePrinterWritesTheSmallFileItself) {
    // Here the printer runs the step itself; the same 24 KiB bound as the Chinese case applies,
    // and the folder must hold only the PDF.
    const fs::path pdf = print("memo", std::string(kMemo), GtkPdfPrinter::Fonts::subset);
    EXPECT_LE(fs::file_size(pdf), 24u * 1024);
    EXPECT_EQ(entries(pdf.parent_path()), 1u);
    EXPECT_NE(text_of(pdf).find("请准时参加，谢谢。"), std::string::npos);
    for (const ListedFont& font : fonts_of(pdf)) {
        // Type 3 fonts have no font file to cut, so they pass without the subset flag.
        EXPECT_TRUE(font.subset || font.type3) << font.name;
    }
}

// The memo's one page and its one font, to be rearranged.
struct MemoParts {
    // Page 1 of the memo.
    QPDFPageObjectHelper page;
    // The page's only font resource, whose /DescendantFonts and /Encoding the cases change.
    QPDFObjectHandle font;  // the Type 0 font
};
// Takes page 1 and the first key of its /Font dictionary, which must hold at least one entry; the
// memo has a single font, so that is the one the page shows.
MemoParts memo_parts(QPDF& pdf) {
    QPDFPageObjectHelper page = QPDFPageDocumentHelper(pdf).getAllPages().at(0);
    // getAttribute also finds /Resources inherited from the page tree; false returns the
    // dictionary itself, so the changes land on the shared object.
    QPDFObjectHandle fonts = page.getAttribute("/Resources", false).getKey("/Font");
    QPDFObjectHandle font = fonts.getKey(*fonts.getKeys().begin());
    return {page, font};
}

// Opens from, lets change edit the object graph, and writes the result to to; the callers always
// pass two different paths.
void rewrite(const fs::path& from, const fs::path& to, const std::function<void(QPDF&)>& change) {
    QPDF pdf;
    pdf.processFile(from.c_str());
    change(pdf);
    QPDFWriter writer(pdf, to.c_str());
    writer.write();
}

// The page's content and resources as a form, the page left with neither.
QPDFObjectHandle page_as_form(QPDF& pdf, QPDFPageObjectHelper& page) {
    QPDFObjectHandle dict = page.getObjectHandle();
    // Takes the page's content as its decoded bytes; /Contents must be a single stream here, not
    // an array.
    const auto content = dict.getKey("/Contents").getStreamData();
    QPDFObjectHandle form = QPDFObjectHandle::newStream(
        &pdf, std::string(reinterpret_cast<const char*>(content->getBuffer()), content->getSize()));
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    // A bounding box equal to the page's MediaBox means the form draws over the whole page in the
    // same coordinates.
    form.getDict().replaceKey("/BBox", dict.getKey("/MediaBox"));
    // The form takes over the page's resources, including its font, so its text still draws with
    // them.
    form.getDict().replaceKey("/Resources", dict.getKey("/Resources"));
    // The page is left with just an empty /XObject dictionary, ready for the caller to add the
    // form; the font is then reachable only through the form.
    dict.replaceKey("/Resources", QPDFObjectHandle::parse("<< /XObject << >> >>"));
    // An empty content stream, so the page itself draws nothing.
    dict.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, ""));
    return form;
}

// Files with the memo's glyphs shown from other places than the page's own
// content: each must keep the glyphs it draws.
TEST_F(PdfFontSubsetTest, GlyphsAreFoundWhereverTheContentDrawsThem) {
    struct Case {
        const char* name;
        std::function<void(QPDF&)> change;
        bool text_kept;  // pdftotext reads page content only
    };
    const Case cases[] = {
        {"in a form",
         [](QPDF& pdf) {
             MemoParts memo = memo_parts(pdf);
             QPDFObjectHandle form = page_as_form(pdf, memo.page);
             // The form is registered as /Fx in the page's new /XObject dictionary.
             memo.page.getAttribute("/Resources", false).getKey("/XObject").replaceKey("/Fx", form);
             // "q /Fx Do Q" draws the form inside a saved and restored graphics state.
             memo.page.getObjectHandle().replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, "q /Fx Do Q\n"));
         },
         true},
        {"in an annotation's appearance",
         [](QPDF& pdf) {
             MemoParts memo = memo_parts(pdf);
             QPDFObjectHandle form = page_as_form(pdf, memo.page);
             // A Stamp annotation whose /Rect covers the whole 595 x 842 page; /F 4 sets the Print
             // flag, and the empty /AP receives the form as its normal appearance /N.
             QPDFObjectHandle annotation = pdf.makeIndirectObject(QPDFObjectHandle::parse(
                 "<< /Type /Annot /Subtype /Stamp /F 4 /Rect [0 0 595 842] /AP << >> >>"));
             annotation.getKey("/AP").replaceKey("/N", form);
             // The page's own content is empty, so the glyphs appear only through the annotation,
             // which pdftotext does not read.
             memo.page.getObjectHandle().replaceKey("/Annots", QPDFObjectHandle::newArray({annotation}));
         },
         false},
        {"through a CID-to-glyph map",
         [](QPDF& pdf) {
             // Each shown code becomes its neighbour, which the map turns back.
             MemoParts memo = memo_parts(pdf);
             // 65536 two-byte big-endian entries, entry cid holding cid ^ 1; e.g. cid 0x0A3D maps
             // to glyph 0x0A3C, and 0x0A3C to 0x0A3D.
             std::string map(2 * 65536, '\0');
             for (std::size_t cid = 0; cid < 65536; ++cid) {
                 map[2 * cid] = static_cast<char>((cid ^ 1) >> 8);
                 map[2 * cid + 1] = static_cast<char>((cid ^ 1) & 0xff);
             }
             memo.font.getKey("/DescendantFonts").getArrayItem(0).replaceKey(
                 "/CIDToGIDMap", QPDFObjectHandle::newStream(&pdf, map));
             QPDFObjectHandle contents = memo.page.getObjectHandle().getKey("/Contents");
             const auto data = contents.getStreamData();
             const std::string content(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
             std::string changed;
             // Matches the hex strings the content shows; each code inside is two bytes, written
             // as four hex digits.
             const std::regex hex("<([0-9a-fA-F]+)>");
             auto last = content.cbegin();
             for (std::sregex_iterator at(content.begin(), content.end(), hex), end; at != end; ++at) {
                 // Copies the content between matches unchanged.
                 changed.append(last, (*at)[0].first);
                 std::string codes = (*at)[1].str();
                 // The last digit of each four-digit code sits at index 3, 7, 11 and so on;
                 // flipping its low bit is cid ^ 1, e.g. 0a3c becomes 0a3d, which the map sends
                 // back to glyph 0a3c.
                 for (std::size_t i = 3; i < codes.size(); i += 4) {
                     const int digit = std::stoi(codes.substr(i, 1), nullptr, 16) ^ 1;
                     // The digit is written back in lowercase; hex strings in PDF content ignore
                     // case.
                     codes[i] = "0123456789abcdef"[digit];
                 }
                 changed += "<" + codes + ">";
                 last = (*at)[0].second;
             }
             // Copies the text after the last match.
             changed.append(last, content.cend());
             // Null filter and parameters store the new content unfiltered.
             contents.replaceStreamData(changed, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
         },
         false},
    };
    // Printed once; every case rebuilds its file from this print.
    const fs::path printed = print("memo", std::string(kMemo));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // before lives outside out/, so it keeps its rearranged form for the pixel comparison.
        const fs::path before = root_ / "before.pdf";
        const fs::path pdf = root_ / "out" / "memo-changed.pdf";
        rewrite(printed, before, c.change);
        // Each case reuses the same name, hence the overwrite.
        fs::copy_file(before, pdf, fs::copy_options::overwrite_existing);

        const auto figures = subset_embedded_fonts(pdf.string(), {});
        ASSERT_TRUE(figures.has_value()) << figures.error().detail;
        EXPECT_EQ(figures->fonts_subset, 1);
        // The file must shrink more than tenfold, e.g. 300000 bytes before must end below 30000.
        EXPECT_LT(figures->bytes_after * 10, figures->bytes_before);
        if (c.text_kept) {
            EXPECT_NE(text_of(pdf).find("请准时参加，谢谢。"), std::string::npos);
        }
        const std::string page = page_one(before);
        // The first comparison shows that the rearranged file still draws the memo; the second
        // shows that the step kept it that way.
        EXPECT_EQ(differing_pixels(page_one(printed), page), 0u) << "the rearranged file draws the memo";
        EXPECT_EQ(differing_pixels(page, page_one(pdf)), 0u);
    }
}

// Codes read through a CMap other than Identity cannot be told apart from
// glyph ids here: the font is left whole, and so is the file.
TEST_F(PdfFontSubsetTest, FontWithAnotherEncodingIsLeftWhole) {
    const fs::path printed = print("memo", std::string(kMemo));
    const fs::path pdf = root_ / "out" / "other.pdf";
    rewrite(printed, pdf,
            [](QPDF& pdf) { memo_parts(pdf).font.replaceKey("/Encoding", QPDFObjectHandle::newName("/UniGB-UCS2-H")); });
    // The bytes are taken before the step, so they can prove the file was not touched.
    const std::string bytes = bytes_of(pdf);

    const auto figures = subset_embedded_fonts(pdf.string(), {});
    ASSERT_TRUE(figures.has_value()) << figures.error().detail;
    EXPECT_EQ(figures->fonts_subset, 0);
    EXPECT_EQ(figures->fonts_kept_whole, 1);
    // Leaving the font whole also means the file is not rewritten, so its size stays the same.
    EXPECT_EQ(figures->bytes_after, figures->bytes_before);
    EXPECT_EQ(bytes_of(pdf), bytes);
}

// Whatever is wrong with the file, it stays byte for byte as it was, and
// nothing is left beside it.
TEST_F(PdfFontSubsetTest, DamagedPdfIsKeptAsItWas) {
    // A real print to damage; its folder is removed, so out/ holds only damaged.pdf when it is
    // counted.
    const std::string good = bytes_of(print("memo", std::string(kMemo)));
    fs::remove_all(root_ / "out" / "memo");
    // rfind takes the last startxref, the one a reader starts from.
    const std::size_t start_xref = good.rfind("startxref");
    // /Length1 belongs to an embedded font file's stream dictionary, so the next "stream" keyword
    // starts that font's data; 100 bytes past it lies inside the data.
    const std::size_t font_file = good.find("stream", good.find("/Length1"));
    ASSERT_NE(start_xref, std::string::npos);
    ASSERT_NE(font_file, std::string::npos);
    struct Case {
        const char* name;
        std::string bytes;
        bool readable;  // parses, though a part of it is damaged
    };
    // The offset's first digit, one up.
    std::string wrong_xref = good;
    // The first digit after the keyword is the offset's first digit; adding one wraps 9 to 0, e.g.
    // 7 becomes 8.
    const std::size_t digit = good.find_first_of("0123456789", start_xref);
    wrong_xref[digit] = static_cast<char>('0' + (good[digit] - '0' + 1) % 10);
    std::string broken_font = good;
    // 64 bytes of the font data are replaced by the same number of bytes, so the offsets stay
    // right and the file still parses while the font data is damaged.
    broken_font.replace(font_file + 100, 64, std::string(64, '\x55'));
    const Case cases[] = {
        {"empty", "", false},
        {"not a PDF", "Just some words, no PDF at all.\n", false},
        {"cut in half", good.substr(0, good.size() / 2), false},
        {"cross-reference offset wrong", wrong_xref, false},
        {"font file's data damaged", broken_font, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pdf = root_ / "out" / "damaged.pdf";
        // Each case overwrites the same file.
        put_bytes(pdf, c.bytes);
        const auto figures = subset_embedded_fonts(pdf.string(), {});
        if (c.readable) {
            ASSERT_TRUE(figures.has_value()) << figures.error().detail;
            // Readable, but the damaged font is left as it was, so nothing is counted as subset.
            EXPECT_EQ(figures->fonts_subset, 0);
        } else {
            ASSERT_FALSE(figures.has_value());
            EXPECT_EQ(figures.error().reason, FontSubsetSkip::unreadable);
        }
        // The bytes must be exactly those written, and the folder must hold only that file,
        // whether or not the step could read it.
        EXPECT_EQ(bytes_of(pdf), c.bytes);
        EXPECT_EQ(entries(pdf.parent_path()), 1u);
    }
}

TEST_F(PdfFontSubsetTest, StopLeavesTheFileAsItWas) {
    const fs::path pdf = print("memo", std::string(kMemo));
    const std::string bytes = bytes_of(pdf);
    std::stop_source stop;
    // Stop is requested before the call, so the step must see it at once and return stopped.
    stop.request_stop();
    const auto figures = subset_embedded_fonts(pdf.string(), stop.get_token());
    ASSERT_FALSE(figures.has_value());
    EXPECT_EQ(figures.error().reason, FontSubsetSkip::stopped);
    EXPECT_EQ(bytes_of(pdf), bytes);
    // No partial output or temporary file may be left beside the PDF.
    EXPECT_EQ(entries(pdf.parent_path()), 1u);
}

}  // namespace
}  // namespace corvessa
