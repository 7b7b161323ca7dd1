// What convert_file adds around a converter that exits at once, against a
// plain posix_spawn + waitpid of the same program with the same arguments.
#include <cstdio>
#include <cstdlib>

#include "conversion/convert.hpp"
#include "conversion/pandoc_locator.hpp"
#include "conversion_bench_support.hpp"

namespace corvessa::bench {
namespace {

struct Setup {
    ScratchDir bin;
    std::string converter;
    std::vector<std::string> argv;

    Setup() {
        // /bin/true under the name pandoc: the cheapest converter there is, so
        // that the figure shows our own overhead and not a shell's start-up.
        converter = (bin.path() / "pandoc").string();
        fs::create_symlink("/bin/true", converter);
        ::setenv("PATH", bin.path().c_str(), 1);
        argv = {converter, "in.md", "-f", "markdown", "-t", "docx", "-o", "out.docx"};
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
            failed |= !convert_file({"in.md", "out.docx", "md", "docx"}).success;
        },
        [&] { failed |= plain_spawn(setup.converter, setup.argv) != 0; });
    if (failed) {
        state.SkipWithError("a run failed");
    }
}

}  // namespace
}  // namespace corvessa::bench

int main(int argc, char** argv) {
    using namespace corvessa::bench;
    const Setup setup;
    PairedSamples samples;
    benchmark::RegisterBenchmark(
        "BM_ConvertFileVsPlainSpawn",
        [&](auto& state) { BM_ConvertFileVsPlainSpawn(state, setup, samples); })
        ->Iterations(400)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf(
        "convert_file around a converter that exits at once: median %.0f us,"
        " plain posix_spawn + waitpid %.0f us, median ratio %.3f (target <= 1.05)\n",
        samples.ours() * 1e6, samples.reference() * 1e6, samples.ratio());

    // The converter starts below a forked keeper process that ends its
    // process group when the program goes: one fork more than a plain spawn.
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
    std::printf("  of which the keeper process: a fork + exit + wait costs %.0f us here (median)\n",
                forks[50] * 1e6);
    return 0;
}
