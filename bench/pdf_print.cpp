// HTML to PDF: the web engine's printer beside wkhtmltopdf, on the same
// standalone page that the converter writes, for a small and a 2 MB Markdown
// document. Prints the median time and the PDF size of each and their
// ratios; nothing is asserted. Needs a display (bench.sh runs it on Xvfb).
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
#include <vector>

#include "main/printer/pdf_printer.hpp"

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

template <typename Print>
Figures measure(int runs, const fs::path& pdf, Print print) {
    std::vector<double> times;
    Figures figures;
    for (int i = 0; i < runs; ++i) {
        fs::remove(pdf);
        const auto start = Clock::now();
        const bool ok = print();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        figures.ok = figures.ok && ok && fs::exists(pdf);
    }
    std::ranges::sort(times);
    figures.seconds = times[times.size() / 2];
    std::error_code error;
    figures.bytes = fs::file_size(pdf, error);
    return figures;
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
    const auto printer = corvessa::make_command_line_pdf_printer();

    struct Case {
        const char* name;
        std::size_t bytes;
        int runs;
    };
    const Case cases[] = {{"small (2 KB)", 2 * 1024, 5}, {"large (2 MB)", 2 * 1024 * 1024, 1}};

    std::printf("%-14s %12s %12s %8s %12s %12s %8s\n", "document", "engine s", "wkhtml s", "time x",
                "engine KB", "wkhtml KB", "size x");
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

        const Figures engine = measure(c.runs, folder / "engine.pdf", [&] {
            return printer->print({page.string(), (folder / "engine.pdf").string(), folder.string(), "基准文档"}, {})
                .has_value();
        });
        const Figures wkhtml = measure(c.runs, folder / "wkhtml.pdf", [&] {
            return run("wkhtmltopdf -q -s A4 -T 20mm -B 20mm -L 20mm -R 20mm --allow " + quoted(folder) + " " +
                       quoted(page) + " " + quoted(folder / "wkhtml.pdf") + " 2>/dev/null") == 0;
        });
        std::printf("%-14s %12.2f %12.2f %8.2f %12.0f %12.0f %8.2f%s\n", c.name, engine.seconds, wkhtml.seconds,
                    engine.seconds / wkhtml.seconds, engine.bytes / 1024.0, wkhtml.bytes / 1024.0,
                    wkhtml.bytes ? double(engine.bytes) / double(wkhtml.bytes) : 0.0,
                    engine.ok && wkhtml.ok ? "" : "   (a print failed)");
    }
    std::printf("median of 5 runs (small), one run (large); x = web engine / wkhtmltopdf\n");
    fs::remove_all(root);
    return 0;
}
