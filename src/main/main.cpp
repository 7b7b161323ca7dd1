// Entry: without arguments the window; with them the command line
// (`corvessa convert IN OUT`), which opens no window.
#include "command_line.hpp"
#include "console.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
    const auto args = corvessa::program_arguments(argc, argv);
    if (args && args->empty()) {
        auto backend = corvessa::make_platform_backend();
        return corvessa::run_application(*backend);
    }
    return corvessa::run_command_line(args);
}
