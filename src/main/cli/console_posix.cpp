#include "main/cli/console.hpp"
#include "main/engine_host/builtin_engine_gtk.hpp"
#include "main/printer/pdf_printer.hpp"
#include "main/printer/pdf_printer_gtk.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <thread>

namespace corvessa {

std::expected<std::vector<std::string>, UsageError> program_arguments(int argc, char** argv) {
    // Paths are bytes here and pass as they are.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return args;
}

namespace {

class PosixConsole final : public Console {
public:
    void out(std::string_view utf8) override { write_all(STDOUT_FILENO, utf8); }
    void err(std::string_view utf8) override { write_all(STDERR_FILENO, utf8); }

private:
    // Best effort: a closed pipe or a full disk loses the text, never the run.
    static void write_all(int fd, std::string_view text) {
        while (!text.empty()) {
            const ssize_t written = ::write(fd, text.data(), text.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return;
            }
            text.remove_prefix(static_cast<std::size_t>(written));
        }
    }
};

// A signal handler takes no argument, so the pipe it writes to is found
// here: the write end of the one InterruptStop that exists, or -1.
std::atomic<int> signal_pipe{-1};

void on_signal(int signal) {
    const int fd = signal_pipe.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        const int saved = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
        errno = saved;
    }
}

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

std::unique_ptr<Console> attach_console() {
    return std::make_unique<PosixConsole>();
}

// Handlers, not a blocked mask taken by sigwait: libraries start threads of
// their own when they are loaded (the web engine does), before main, and a
// process-directed signal may land on any of them. The handler only writes
// the signal's number to a pipe; a thread of ours reads it and asks the stop.
struct InterruptStop::State {
    int read_end = -1;
    int write_end = -1;
    struct sigaction previous[std::size(kWatched)]{};
    struct sigaction previous_pipe{};
    std::stop_source source;
    std::atomic<int> status{0};
    std::thread waiter;
};

InterruptStop::InterruptStop() : state_(std::make_unique<State>()) {
    State& state = *state_;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;  // without the pipe the signals keep their default: they end the program
    }
    state.read_end = ends[0];
    state.write_end = ends[1];
    // The reader blocks; only the handler's end must never block.
    ::fcntl(state.read_end, F_SETFL, 0);
    signal_pipe.store(state.write_end);

    state.waiter = std::thread([&state] {
        for (;;) {
            unsigned char signal = 0;
            const ssize_t got = ::read(state.read_end, &signal, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || signal == 0) return;  // 0: the run is over
            // The first signal names the status; later ones only repeat the request.
            int none = 0;
            state.status.compare_exchange_strong(none, 128 + signal);
            state.source.request_stop();
        }
    });

    struct sigaction handler {};
    handler.sa_handler = on_signal;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < std::size(kWatched); ++i) {
        sigaction(kWatched[i], &handler, &state.previous[i]);
        // Ignored by whoever started us (nohup, a background job): it stays so.
        if (state.previous[i].sa_handler == SIG_IGN) {
            sigaction(kWatched[i], &state.previous[i], nullptr);
        }
    }
    // A reader that went away (corvessa convert ... | head) must not end the
    // conversion halfway; the converter's keeper restores the default for it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &state.previous_pipe);
}

InterruptStop::~InterruptStop() {
    State& state = *state_;
    if (state.write_end < 0) return;
    for (std::size_t i = 0; i < std::size(kWatched); ++i) {
        sigaction(kWatched[i], &state.previous[i], nullptr);
    }
    sigaction(SIGPIPE, &state.previous_pipe, nullptr);
    signal_pipe.store(-1);
    const unsigned char done = 0;
    while (::write(state.write_end, &done, 1) < 0 && errno == EINTR) {
    }
    state.waiter.join();
    ::close(state.read_end);
    ::close(state.write_end);
}

std::stop_token InterruptStop::token() const { return state_->source.get_token(); }

int InterruptStop::exit_status() const { return state_->status.load(); }

void InterruptStop::finished() {}

std::unique_ptr<PdfPrinter> command_line_pdf_printer() {
    return make_command_line_pdf_printer();
}

std::unique_ptr<BuiltinEngine> command_line_builtin_engine(PdfPrinter* printer) {
    std::shared_ptr<gtk::ToolkitThread> toolkit = printer != nullptr ? command_line_toolkit(*printer) : nullptr;
    if (toolkit == nullptr) {
        return nullptr;
    }
    return gtk::make_command_line_builtin_engine(std::move(toolkit), gtk::engine_page_folder());
}

}  // namespace corvessa
