// convert_file around a converter that writes 1 GiB to each stream and
// fails: the peak memory of a process doing one such conversion (bounded by
// the error text kept, not by what the converter writes) and the drain rate,
// beside the same pipes read and thrown away with nothing else done.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "conversion/convert.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion_bench_support.hpp"

namespace corvessa::bench {
namespace {

constexpr std::size_t kStreamSize = 1ULL << 30;

// A `pandoc` on PATH that floods both streams, then fails.
class FloodingConverter {
public:
    explicit FloodingConverter(const std::string& writer) {
        const fs::path script = folder_.path() / "pandoc";
        std::ofstream(script) << "#!/bin/sh\n\"" << writer << "\" " << kStreamSize << ' ' << kStreamSize
                              << "\nexit 1\n";
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", folder_.path().c_str(), 1);
        ::unsetenv("HOME");  // no ~/.local/bin/pandoc
    }

private:
    ScratchDir folder_;
};

// The output goes to the temporary folder: the converter writes beside it.
ConvertResult convert_once() {
    const std::string output = (fs::temp_directory_path() / "corvessa-bench-out.docx").string();
    return convert_file({"/in.md", output, "md", "docx"});
}

// The bench binary itself, started with --one-conversion: one convert_file,
// nothing else. Prints peak RSS in KiB before and after, the seconds taken
// and the message's size.
int one_conversion(const std::string& writer) {
    FloodingConverter converter(writer);
    const long before = status_kib("VmHWM:");
    const auto start = std::chrono::steady_clock::now();
    const ConvertResult result = convert_once();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = status_kib("VmHWM:");
    if (result.success || result.message.find("此处省略") == std::string::npos) {
        return 1;
    }
    std::printf("%ld %ld %f %zu\n", before, after, seconds, result.message.size());
    return 0;
}

}  // namespace
}  // namespace corvessa::bench

int main(int argc, char** argv) {
    using namespace corvessa::bench;
    const std::string writer = CORVESSA_FLOOD_WRITER;
    if (argc == 2 && std::strcmp(argv[1], "--one-conversion") == 0) {
        return one_conversion(writer);
    }

    PairedSamples rate;
    benchmark::RegisterBenchmark("BM_ConvertFileFloodedVsDiscard",
                                 [&](benchmark::State& state) {
                                     FloodingConverter converter(writer);
                                     const std::string size = std::to_string(kStreamSize);
                                     bool failed = false;
                                     rate.run(
                                         state, [&] { failed |= convert_once().success; },
                                         [&] { failed |= spawn_and_discard(writer, {writer, size, size}) != 0; });
                                     if (failed) {
                                         state.SkipWithError("a run did not fail as the converter does");
                                     }
                                 })
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    constexpr double kGiB = 1024.0 * 1024 * 1024;
    const double bytes = 2.0 * kStreamSize;
    std::printf(
        "convert_file draining 1 GiB stdout + 1 GiB stderr: median %.2f s (%.2f GiB/s);"
        " same pipes read and discarded: %.2f s (%.2f GiB/s); median ratio %.3f\n",
        rate.ours(), bytes / kGiB / rate.ours(), rate.reference(), bytes / kGiB / rate.reference(),
        rate.ratio());

    // A fresh process, so that the benchmark's own peak does not count.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const corvessa::PandocRun measured = corvessa::run_pandoc(self, {"--one-conversion"});
    long before = 0;
    long after = 0;
    double seconds = 0;
    std::size_t message = 0;
    if (measured.exit_code == 0 &&
        std::sscanf(measured.stdout_bytes.c_str(), "%ld %ld %lf %zu", &before, &after, &seconds, &message) == 4) {
        std::printf(
            "peak RSS of a process doing one such conversion: %.1f MiB before, %.1f MiB after,"
            " growth %.2f MiB for 2 GiB written (bound: 64 KiB of error text kept + a 1 MiB read buffer);"
            " message %zu bytes; %.2f GiB/s\n",
            before / 1024.0, after / 1024.0, (after - before) / 1024.0, message, bytes / kGiB / seconds);
    } else {
        std::printf("the measuring process failed: %s\n", measured.stdout_bytes.c_str());
    }
    return 0;
}
