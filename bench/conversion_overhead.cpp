// What convert_file adds around a converter that exits at once, against a
// plain posix_spawn + waitpid of the same program with the same arguments,
// from a process holding as much memory as the program's main process does
// once its window shows (a fork costs in proportion to it).
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conversion/convert.hpp"
#include "conversion/pandoc/pandoc_locator.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion_bench_support.hpp"

namespace corvessa::bench {
namespace {

// The main process's resident set measured with the window open, idle, under
// Xvfb (VmRSS 118-142 MiB over its first 30 s); CORVESSA_BENCH_HOLD_MIB
// overrides it.
constexpr std::size_t kProgramMiB = 140;

std::size_t held_mib() {
    if (const char* value = std::getenv("CORVESSA_BENCH_HOLD_MIB"); value != nullptr && *value != '\0') {
        return std::strtoull(value, nullptr, 10);
    }
    return kProgramMiB;
}

// Memory written once, so that every page is resident and mapped.
class HeldMemory {
public:
    explicit HeldMemory(std::size_t mib) : size_(mib << 20) {
        if (size_ == 0) {
            return;
        }
        data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data_ == MAP_FAILED) {
            data_ = nullptr;
            return;
        }
        // Small pages, as a heap of many allocations has.
        ::madvise(data_, size_, MADV_NOHUGEPAGE);
        std::memset(data_, 0x5a, size_);
    }
    HeldMemory(const HeldMemory&) = delete;
    HeldMemory& operator=(const HeldMemory&) = delete;
    ~HeldMemory() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }

private:
    std::size_t size_;
    void* data_ = nullptr;
};

struct Setup {
    ScratchDir bin;
    ScratchDir work;
    std::string converter;
    std::string input;
    std::string output;
    std::vector<std::string> argv;

    Setup() {
        // The cheapest converter that writes its output, under the name
        // pandoc, so that the figure shows our own overhead and not a
        // shell's start-up.
        converter = (bin.path() / "pandoc").string();
        fs::create_symlink(CORVESSA_OUTPUT_WRITER, converter);
        ::setenv("PATH", bin.path().c_str(), 1);
        ::unsetenv("HOME");  // no ~/.local/bin/pandoc
        input = (work.path() / "in.md").string();
        output = (work.path() / "out.docx").string();
        std::ofstream(input) << "# A heading\n";
        argv = {converter, input, "-f", "markdown", "-t", "docx", "-o", output};
    }
};

void BM_ConvertFileVsPlainSpawn(benchmark::State& state, const Setup& setup,
                                PairedSamples& samples) {
    if (find_pandoc() != setup.converter) {
        state.SkipWithError("fake converter not found on PATH");
        return;
    }
    bool failed = false;
    samples.run(
        state,
        [&] {
            failed |= !convert_file({setup.input, setup.output, "md", "docx"}).success;
        },
        [&] { failed |= plain_spawn(setup.converter, setup.argv) != 0; });
    if (failed) {
        state.SkipWithError("a run failed");
    }
}

// The start through the keeper alone: run_pandoc against the same spawn.
void BM_RunPandocVsPlainSpawn(benchmark::State& state, const Setup& setup, PairedSamples& samples) {
    RunOptions options;
    options.keep_stdout = false;
    const std::vector<std::string> args(setup.argv.begin() + 1, setup.argv.end());
    bool failed = false;
    samples.run(
        state,
        [&] {
            const PandocRun run = run_pandoc(setup.converter, args, options);
            failed |= run.start_error.has_value() || run.exit_code != 0;
        },
        [&] { failed |= plain_spawn(setup.converter, setup.argv) != 0; });
    if (failed) {
        state.SkipWithError("a run failed");
    }
}

// A folder made and removed in the temporary folder, as every conversion
// does with its scratch folder: on a busy disk the removal alone can cost
// more than a program's start.
double folder_lifecycle_us(const fs::path& where) {
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::string path = (where / "corvessa-bench-XXXXXX").string();
        if (::mkdtemp(path.data()) != nullptr) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + 25, times.end());
    return times[25] * 1e6;
}

}  // namespace
}  // namespace corvessa::bench

int main(int argc, char** argv) {
    using namespace corvessa::bench;
    // As the program does at start, while it is small.
    corvessa::prepare_converter_start();
    const std::size_t mib = held_mib();
    const HeldMemory held(mib);
    const Setup setup;
    PairedSamples samples;
    PairedSamples start_samples;
    benchmark::RegisterBenchmark(
        "BM_ConvertFileVsPlainSpawn",
        [&](auto& state) { BM_ConvertFileVsPlainSpawn(state, setup, samples); })
        ->Iterations(400)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        "BM_RunPandocVsPlainSpawn",
        [&](auto& state) { BM_RunPandocVsPlainSpawn(state, setup, start_samples); })
        ->Iterations(400)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf(
        "convert_file around a converter that exits at once, from a process holding %zu MiB"
        " (VmRSS %ld KiB): median %.0f us, plain posix_spawn + waitpid %.0f us, median ratio %.3f"
        " (target <= 1.2)\n",
        mib, status_kib("VmRSS:"), samples.ours() * 1e6, samples.reference() * 1e6, samples.ratio());
    std::printf("  the start through the keeper alone (run_pandoc): median %.0f us against %.0f us, median ratio %.3f\n",
                start_samples.ours() * 1e6, start_samples.reference() * 1e6, start_samples.ratio());
    std::printf("  one folder made and removed in the temporary folder: %.0f us (median; each conversion makes its scratch folder there)\n",
                folder_lifecycle_us(fs::temp_directory_path()));

    // What a keeper forked per conversion from this process would add.
    std::vector<double> forks;
    for (int i = 0; i < 100; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(0);
        }
        wait_for(pid);
        forks.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(forks.begin(), forks.begin() + 50, forks.end());
    std::printf("  a fork + exit + wait of this process (what a keeper forked per conversion costs): %.0f us"
                " (median)\n",
                forks[50] * 1e6);
    return 0;
}
