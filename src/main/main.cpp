// Entry: without arguments the window; with them the command line
// (`corvessa convert IN OUT`), which opens no window.
#include <exception>

#include "conversion/output/scratch_folder.hpp"
#include "conversion/output/staging_journal.hpp"
#include "main/cli/command_line.hpp"
#include "main/cli/console.hpp"
#include "main/window/shell.hpp"

namespace {

int run_command_line(const std::expected<std::vector<std::string>, corvessa::UsageError>& args) {
    using namespace corvessa;
    // First: a Ctrl+C from here on stops the conversion instead of the program.
    InterruptStop interrupt;
    const std::unique_ptr<Console> console = attach_console();
    const std::unique_ptr<PdfPrinter> printer = command_line_pdf_printer();
    const std::unique_ptr<BuiltinEngine> engine = command_line_builtin_engine(printer.get());
    CommandLineRun run{
        .console = *console,
        .stop = interrupt.token(),
        .stopped_status = [&interrupt] { return interrupt.exit_status(); },
        .convert = [](ConvertRequest request, const ConvertContext& context) {
            // What a killed run of ours left in the temporary folder.
            remove_stale_scratch_folders();
            remove_stale_staged_outputs();
            return convert_file(std::move(request), context);
        },
        .printer = printer.get(),
        .engine = engine.get(),
    };
    int status = kExitConversionFailed;
    try {
        status = run_invocation(args ? parse_command_line(*args) : std::unexpected(args.error()), run);
    } catch (const std::exception& e) {
        console->err(std::string("corvessa: ") + e.what() + "\n");
    }
    interrupt.finished();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = corvessa::program_arguments(argc, argv);
    if (args && args->empty()) {
        auto backend = corvessa::make_platform_backend();
        return corvessa::run_application(*backend);
    }
    return run_command_line(args);
}
