// A stand-in for the program: runs the converter given as argv[1] with the
// rest of argv, then prints the exit code. Tests kill it midway.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conversion/pandoc/pandoc_runner.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    // Tests crash it on purpose; no core file.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const std::vector<std::string> args(argv + 2, argv + argc);
    const corvessa::PandocRun run = corvessa::run_pandoc(argv[1], args);
    std::printf("%u\n", run.start_error ? 999U : run.exit_code);
    return 0;
}
