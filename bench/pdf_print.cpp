// HTML to PDF: the web engine's printer beside wkhtmltopdf, on the same
// standalone page that the converter writes, for a small and a 2 MB Markdown
// document. Prints the median time and the PDF size of each and their
// ratios, the engine's print and its font step (subset_embedded_fonts)
// apart; nothing is asserted. Needs a display (bench.sh runs it on Xvfb).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "main/printer/pdf_font_subset.hpp"
#include "main/printer/pdf_printer.hpp"
#include "main/printer/pdf_printer_gtk.hpp"
#include "main/toolkit/toolkit_thread_gtk.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string quoted(const fs::path& path) {
    std::string text = "'";
    for (char c : path.string()) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

// Headings, Chinese and English paragraphs, a list, a table and colour
// signs, repeated until the text reaches `bytes`.
std::string document(std::size_t bytes) {
    std::string text = "---\ntitle: 基准文档\n---\n\n";
    for (int section = 1; text.size() < bytes; ++section) {
        text += "## 第 " + std::to_string(section) + " 节\n\n";
        text += "这是一段用于测量的中文正文，包含标点符号、数字 12345 和 English words mixed in. 😀\n\n";
        text += "The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs.\n\n";
        text += "- 第一项\n- second item\n- 第三项\n\n";
        text += "| 名称 | 数量 | 备注 |\n|---|---:|---|\n| 苹果 | 12 | 新鲜 |\n| 香蕉 | 7 | 进口 |\n\n";
    }
    return text;
}

struct Figures {
    double seconds = 0;  // median
    std::uintmax_t bytes = 0;
    bool ok = true;
};

double median(std::vector<double> times) {
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// `print` writes `pdf`; `after`, when given, then works on it and is timed
// apart, its size taken as well.
template <typename Print, typename After>
std::pair<Figures, Figures> measure(int runs, const fs::path& pdf, Print print, After after) {
    std::vector<double> times;
    std::vector<double> after_times;
    Figures figures;
    Figures after_figures;
    std::error_code error;
    for (int i = 0; i < runs; ++i) {
        fs::remove(pdf);
        auto start = Clock::now();
        const bool ok = print();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        figures.ok = figures.ok && ok && fs::exists(pdf);
        figures.bytes = fs::file_size(pdf, error);
        start = Clock::now();
        after_figures.ok = after_figures.ok && after();
        after_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        after_figures.bytes = fs::file_size(pdf, error);
    }
    figures.seconds = median(times);
    after_figures.seconds = median(after_times);
    return {figures, after_figures};
}

}  // namespace

int main() {
    char pattern[] = "/tmp/corvessa-pdf-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root(pattern);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
    corvessa::gtk::ToolkitThread toolkit;
    if (!toolkit.started()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    // Fonts whole: the font step is timed on its own.
    const auto printer = std::make_unique<corvessa::GtkPdfPrinter>(corvessa::GtkPdfPrinter::Fonts::whole);

    struct Case {
        const char* name;
        std::size_t bytes;
        int runs;
    };
    const Case cases[] = {{"small (2 KB)", 2 * 1024, 5}, {"large (2 MB)", 2 * 1024 * 1024, 1}};

    std::printf("%-14s %9s %9s %9s %8s %11s %11s %11s %8s\n", "document", "print s", "fonts s", "wkhtml s",
                "time x", "printed KB", "fonts KB", "wkhtml KB", "size x");
    for (const Case& c : cases) {
        const fs::path folder = root / (c.bytes < 1024 * 1024 ? "small" : "large");
        fs::create_directories(folder);
        std::ofstream(folder / "doc.md", std::ios::binary) << document(c.bytes);
        // The page as the converter writes it for printing.
        if (run("cd " + quoted(folder) + " && pandoc doc.md -f markdown -t html -o page.html --standalone "
                "--extract-media=pictures 2>/dev/null") != 0) {
            std::fprintf(stderr, "pandoc failed for %s\n", c.name);
            return 1;
        }
        const fs::path page = folder / "page.html";
        const fs::path engine_pdf = folder / "engine.pdf";

        const auto [printed, subset] = measure(
            c.runs, engine_pdf,
            [&] {
                return printer->print({page.string(), engine_pdf.string(), folder.string(), "基准文档"}, {})
                    .has_value();
            },
            [&] {
                const auto figures = corvessa::subset_embedded_fonts(engine_pdf.string(), {});
                return figures && figures->fonts_subset > 0;
            });
        const auto [wkhtml, unused] = measure(
            c.runs, folder / "wkhtml.pdf",
            [&] {
                return run("wkhtmltopdf -q -s A4 -T 20mm -B 20mm -L 20mm -R 20mm --allow " + quoted(folder) + " " +
                           quoted(page) + " " + quoted(folder / "wkhtml.pdf") + " 2>/dev/null") == 0;
            },
            [] { return true; });
        std::printf("%-14s %9.2f %9.2f %9.2f %8.2f %11.0f %11.1f %11.1f %8.2f%s\n", c.name, printed.seconds,
                    subset.seconds, wkhtml.seconds, (printed.seconds + subset.seconds) / wkhtml.seconds,
                    printed.bytes / 1024.0, subset.bytes / 1024.0, wkhtml.bytes / 1024.0,
                    wkhtml.bytes ? double(subset.bytes) / double(wkhtml.bytes) : 0.0,
                    printed.ok && subset.ok && wkhtml.ok ? "" : "   (a print or the font step failed)");
    }
    std::printf("median of 5 runs (small), one run (large); fonts = the engine's font step after its print;\n"
                "x = web engine (print and fonts) / wkhtmltopdf\n");
    fs::remove_all(root);
    return 0;
}
