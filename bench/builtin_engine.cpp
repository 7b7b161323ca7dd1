// The built-in engine (Pandoc's WebAssembly build in the program's web
// engine) beside the installed Pandoc, through convert_file, on a small and a
// 1 MB Markdown document to docx and to html: the first conversion (the
// engine's start included), warm conversions, and the resident memory of the
// engine's web process, each printed with its ratio to the installed
// converter; then the first conversion again with a fresh engine prepared
// at the document pick, as the window does. Nothing is asserted.
//
// Run by bench.sh under tests/shell/without_converters.sh: the installed
// Pandoc is hidden from discovery and kept at CORVESSA_TEST_PANDOC, which
// this program puts on PATH for the installed converter's rows only. The
// main thread runs the GTK main loop the engine needs; the conversions run
// on a worker, as in the program.
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/routes/builtin_engine.hpp"
#include "main/engine_host/builtin_engine_gtk.hpp"
#include "main/toolkit/gobject_ptr.hpp"
#include "main/toolkit/main_thread_gtk.hpp"
#include "web_processes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Headings, Chinese and English paragraphs, a list and a table, repeated
// until the text reaches `bytes`.
std::string document(std::size_t bytes) {
    std::string text = "---\ntitle: 基准文档\nauthor: 张三\n---\n\n";
    for (int section = 1; text.size() < bytes; ++section) {
        text += "## 第 " + std::to_string(section) + " 节\n\n";
        text += "这是一段用于测量的中文正文，包含标点符号、数字 12345 和 *English* words mixed in.\n\n";
        text += "The quick brown fox jumps over the lazy dog; pack my box with **five dozen** liquor jugs.\n\n";
        text += "- 第一项\n- second item\n- 第三项\n\n";
        text += "| 名称 | 数量 | 备注 |\n|---|---:|---|\n| 苹果 | 12 | 新鲜 |\n| 香蕉 | 7 | 进口 |\n\n";
    }
    return text;
}

// Resident and peak resident size in KiB of a process, from /proc.
struct Memory {
    long rss_kib = 0;
    long peak_kib = 0;
    long anon_kib = 0;  // of rss_kib: not backed by files
};

std::optional<Memory> memory_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) {
        return std::nullopt;
    }
    Memory memory;
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> memory.rss_kib;
        } else if (key == "VmHWM:") {
            status >> memory.peak_kib;
        } else if (key == "RssAnon:") {
            status >> memory.anon_kib;
        }
        status.ignore(4096, '\n');
    }
    return memory;
}

std::string engine_memory_text() {
    const auto pids = corvessa::test::own_web_processes();
    if (pids.empty()) {
        return "no engine process";
    }
    std::string text;
    for (int pid : pids) {
        if (auto memory = memory_of(pid)) {
            text += "RSS " + std::to_string(memory->rss_kib / 1024) + " MiB (anonymous " +
                    std::to_string(memory->anon_kib / 1024) + " MiB, peak " +
                    std::to_string(memory->peak_kib / 1024) + " MiB) ";
        }
    }
    return text;
}

long engine_rss_kib() {
    long total = 0;
    for (int pid : corvessa::test::own_web_processes()) {
        if (auto memory = memory_of(pid)) {
            total += memory->rss_kib;
        }
    }
    return total;
}

// Peak resident size in KiB of the installed Pandoc on the same conversion,
// run directly, as the kernel accounts it for the waited child.
long installed_peak_kib(const std::string& pandoc, const fs::path& source, const std::string& to) {
    const std::string output = (source.parent_path() / ("peak." + to)).string();
    std::vector<std::string> args = {pandoc, source.string(), "-f", "markdown", "-t", to, "-o", output};
    if (to == "html") {
        args.emplace_back("--standalone");
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return 0;
    }
    fs::remove(output);
    return usage.ru_maxrss;
}

struct Timing {
    double first = 0;
    double warm = 0;  // median of the runs after the first
    double load = 0;  // of the first: until the engine said it was ready (fetch, compile, instantiate)
    bool ok = true;
    std::string failure;
};

Timing measure(const fs::path& source, const std::string& to, int warm_runs, corvessa::BuiltinEngine* engine) {
    Timing timing;
    std::vector<double> warm;
    for (int run = 0; run <= warm_runs; ++run) {
        const fs::path output = source.parent_path() / ("out." + to);
        fs::remove(output);
        corvessa::ConvertContext context;
        context.engine = engine;
        const auto start = Clock::now();
        std::optional<Clock::time_point> ready;
        context.engine_phase = [&ready](corvessa::EnginePhase phase) {
            if (phase == corvessa::EnginePhase::ready) {
                ready = Clock::now();
            }
        };
        const corvessa::ConvertResult result = corvessa::convert_file({source.string(), output.string(), "md", to},
                                                                      context);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!result.success && timing.ok) {
            timing.ok = false;
            timing.failure = result.message.substr(0, 300);
        }
        (run == 0 ? timing.first : warm.emplace_back()) = seconds;
        if (run == 0 && ready) {
            timing.load = std::chrono::duration<double>(*ready - start).count();
        }
    }
    std::ranges::sort(warm);
    timing.warm = warm.empty() ? timing.first : warm[warm.size() / 2];
    return timing;
}

// Runs `task` on the main thread and waits until it is done.
void on_main_thread(std::function<void()> task) {
    std::promise<void> done;
    corvessa::post_to_main_loop([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

// Changes the environment on the main thread, where the toolkit reads it.
void set_path(const std::string& value) {
    on_main_thread([&value] { ::setenv("PATH", value.c_str(), 1); });
}

// How long a user is taken to spend between picking a document and pressing
// convert: choosing the format and where to save.
constexpr int kChoosingSeconds = 15;

// The first conversion when the engine was prepared at the document pick:
// `engine` is a fresh one, its process not yet started.
void prepared_row(const fs::path& source, corvessa::BuiltinEngine* engine, const Timing& cold, const Timing& installed) {
    engine->prepare();
    std::this_thread::sleep_for(std::chrono::seconds(kChoosingSeconds));
    std::printf("prepared at the pick, %d s before convert: engine process %s\n", kChoosingSeconds,
                engine_memory_text().c_str());
    const Timing prepared = measure(source, "docx", 0, engine);
    std::printf("%-22s %10.2f %10s %10.2f %10s %8.2f  (engine prepared at the pick; cold start: %.2f)\n",
                "small (2 KB) -> docx", installed.first, "", prepared.first, "", prepared.first / installed.first,
                cold.first);
    if (!prepared.ok) {
        std::printf("    the conversion failed: %s\n", prepared.failure.c_str());
    }
    if (prepared.load > 0) {
        std::printf("    it still waited %.2f s for the engine to load\n", prepared.load);
    }
}

int bench(corvessa::BuiltinEngine* engine, corvessa::BuiltinEngine* fresh, const std::function<void()>& end_first) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
    const char* installed = std::getenv("CORVESSA_TEST_PANDOC");
    if (engine == nullptr || fresh == nullptr || installed == nullptr) {
        std::fprintf(stderr, "needs the engine page and CORVESSA_TEST_PANDOC (run under without_converters.sh)\n");
        return 1;
    }
    char pattern[] = "/tmp/corvessa-engine-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root(pattern);
    // The installed Pandoc under its own name, on PATH for its rows only.
    fs::create_directories(root / "installed");
    fs::create_symlink(installed, root / "installed" / "pandoc");
    const std::string without = "/usr/bin:/bin";
    const std::string with = (root / "installed").string() + ":" + without;

    struct Document {
        const char* name;
        std::size_t bytes;
        int warm_runs;
    };
    const Document documents[] = {{"small (2 KB)", 2 * 1024, 5}, {"large (1 MB)", 1024 * 1024, 2}};
    const char* targets[] = {"docx", "html"};
    struct Row {
        std::string name;
        Timing installed;
        Timing engine;
    };
    std::vector<Row> rows;
    std::vector<fs::path> sources;
    for (const Document& d : documents) {
        const fs::path folder = root / (d.bytes < 1024 * 1024 ? "small" : "large");
        fs::create_directories(folder);
        std::ofstream(folder / "doc.md", std::ios::binary) << document(d.bytes);
        sources.push_back(folder / "doc.md");
    }

    // The installed converter first, while the engine's process does not exist.
    set_path(with);
    for (std::size_t i = 0; i < std::size(documents); ++i) {
        for (const char* to : targets) {
            rows.push_back({std::string(documents[i].name) + " -> " + to,
                            measure(sources[i], to, documents[i].warm_runs, nullptr), {}});
        }
    }
    std::vector<long> installed_peaks;  // per document, the larger of its two targets
    for (std::size_t i = 0; i < std::size(documents); ++i) {
        installed_peaks.push_back(0);
        for (const char* to : targets) {
            const long kib = installed_peak_kib(installed, sources[i], to);
            std::printf("installed Pandoc, %s -> %s: peak RSS %ld MiB\n", documents[i].name, to, kib / 1024);
            installed_peaks.back() = std::max(installed_peaks.back(), kib);
        }
    }

    set_path(without);
    std::printf("engine process before the first conversion: %s\n", engine_memory_text().c_str());
    const auto memory_line = [](const char* when, long installed_peak) {
        const long kib = engine_rss_kib();
        std::printf("memory %s: engine process %s= %.1fx the installed Pandoc's peak on that document (%ld MiB)\n",
                    when, engine_memory_text().c_str(), installed_peak ? double(kib) / double(installed_peak) : 0.0,
                    installed_peak / 1024);
    };
    std::printf("seconds; warm = median of %d (small) and %d (large) runs after the first; x = built-in / "
                "installed.\nThe engine's first row includes its start; Markdown that names a picture takes two engine passes "
                "(pictures listed, then converted).\n",
                documents[0].warm_runs, documents[1].warm_runs);
    std::printf("%-22s %10s %10s %10s %10s %8s %8s\n", "document -> target", "inst 1st", "inst warm", "eng 1st",
                "eng warm", "1st x", "warm x");
    // Each row as soon as it is measured, the large document last.
    std::size_t row = 0;
    for (std::size_t i = 0; i < std::size(documents); ++i) {
        for (const char* to : targets) {
            Row& r = rows[row];
            r.engine = measure(sources[i], to, documents[i].warm_runs, engine);
            std::printf("%-22s %10.2f %10.2f %10.2f %10.2f %8.2f %8.2f\n", r.name.c_str(), r.installed.first,
                        r.installed.warm, r.engine.first, r.engine.warm, r.engine.first / r.installed.first,
                        r.engine.warm / r.installed.warm);
            for (const Timing* t : {&r.installed, &r.engine}) {
                if (!t->ok) {
                    std::printf("    a conversion failed: %s\n", t->failure.c_str());
                }
            }
            if (row == 0) {
                std::printf("    of the engine's first: %.2f s until its module was compiled and instantiated, "
                            "%.2f s for the conversion\n",
                            r.engine.load, r.engine.first - r.engine.load);
                memory_line("after the first conversion", installed_peaks[i]);
            }
            ++row;
        }
        memory_line(i == 0 ? "after the small document" : "after the large document", installed_peaks[i]);
    }
    // The window starts the engine's load when a document is picked on a
    // machine without Pandoc; the first engine is ended so that the second
    // starts from nothing.
    end_first();
    prepared_row(sources[0], fresh, rows[0].engine, rows[0].installed);
    fs::remove_all(root);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::unsetenv("HOME");  // no converter in a home folder
    gtk_init(&argc, &argv);
    // Made and ended on the main thread, which runs the loop it needs.
    auto engine = corvessa::gtk::make_builtin_engine(corvessa::gtk::engine_page_folder());
    auto fresh = corvessa::gtk::make_builtin_engine(corvessa::gtk::engine_page_folder());
    int status = 1;
    std::jthread work([&status, &engine, &fresh] {
        status = bench(engine.get(), fresh.get(), [&engine] { on_main_thread([&engine] { engine.reset(); }); });
        corvessa::post_to_main_loop([] { gtk_main_quit(); });
    });
    gtk_main();
    work.join();
    engine.reset();
    fresh.reset();
    return status;
}
