// Draining a converter that floods both streams at once through run_pandoc,
// against the same converter writing to /dev/null; then the peak memory of a
// process that does one such run, relative to the bytes it captured.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion_bench_support.hpp"

namespace corvessa::bench {
namespace {

constexpr std::size_t kStreamSize = 64U << 20;

bool complete(const PandocRun& run) {
    return !run.start_error && run.exit_code == 0 && run.stdout_bytes.size() == kStreamSize &&
           run.stderr_bytes.size() == kStreamSize;
}

// Paired runs of run_pandoc against the writer and of reference(), which
// starts the same writer some other way and answers its wait status.
template <typename Reference>
void BM_DrainAgainst(benchmark::State& state, const std::string& writer, PairedSamples& samples,
                     Reference reference) {
    const std::string size = std::to_string(kStreamSize);
    bool failed = false;
    samples.run(
        state,
        [&] {
            failed |= !complete(run_pandoc(writer, {size, size}));
        },
        [&] { failed |= reference(size) != 0; });
    if (failed) {
        state.SkipWithError("a run failed or lost bytes");
    }
}

// The bench binary itself, started with --one-run N: one run_pandoc capturing
// N bytes per stream, nothing else. Prints the process's peak RSS in KiB
// before and after the run.
int one_run(const std::string& writer, const std::string& size) {
    const long before = status_kib("VmHWM:");
    const PandocRun run = run_pandoc(writer, {size, size});
    const long after = status_kib("VmHWM:");
    if (run.start_error || run.stdout_bytes.size() != std::stoull(size) ||
        run.stderr_bytes.size() != std::stoull(size)) {
        return 1;
    }
    std::printf("%ld %ld\n", before, after);
    return 0;
}

}  // namespace
}  // namespace corvessa::bench

int main(int argc, char** argv) {
    using namespace corvessa::bench;
    const std::string writer = CORVESSA_FLOOD_WRITER;
    if (argc == 4 && std::strcmp(argv[1], "--one-run") == 0) {
        return one_run(argv[2], argv[3]);
    }

    PairedSamples dev_null;
    PairedSamples discard;
    benchmark::RegisterBenchmark("BM_DrainVsDevNull",
                                 [&](auto& state) {
                                     // The figure asked for: both streams on /dev/null.
                                     BM_DrainAgainst(state, writer, dev_null, [&](auto& size) {
                                         return plain_spawn(writer, {writer, size, size}, true);
                                     });
                                 })
        ->Iterations(15)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_DrainVsDiscard",
                                 [&](auto& state) {
                                     // What keeping the bytes costs on top of the pipes.
                                     BM_DrainAgainst(state, writer, discard, [&](auto& size) {
                                         return spawn_and_discard(writer, {writer, size, size});
                                     });
                                 })
        ->Iterations(15)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf(
        "draining 64 MiB stdout + 64 MiB stderr through run_pandoc: median %.1f ms,"
        " same writer to /dev/null %.1f ms, median ratio %.3f (target <= 1.3)\n",
        dev_null.ours() * 1e3, dev_null.reference() * 1e3, dev_null.ratio());
    std::printf(
        "  against the same pipes read and discarded: median %.1f ms vs %.1f ms,"
        " median ratio %.3f\n",
        discard.ours() * 1e3, discard.reference() * 1e3, discard.ratio());

    // A fresh process, so that the benchmark's own peak does not count.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const corvessa::PandocRun measured =
        corvessa::run_pandoc(self, {"--one-run", writer, std::to_string(kStreamSize)});
    long before = 0;
    long after = 0;
    if (measured.exit_code == 0 &&
        std::sscanf(measured.stdout_bytes.c_str(), "%ld %ld", &before, &after) == 2) {
        const double captured_kib = 2.0 * kStreamSize / 1024;
        std::printf(
            "peak RSS of a process doing one such run: %.1f MiB before, %.1f MiB after;"
            " growth / bytes captured = %.3f (target <= ~1.5)\n",
            before / 1024.0, after / 1024.0, (after - before) / captured_kib);
    }
    return 0;
}
