#include "console.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Wakes the waiting thread when the run is over; never sent from outside
// with a meaning of its own.
constexpr int kWakeSignal = SIGUSR1;

}  // namespace

std::unique_ptr<Console> attach_console() {
    return std::make_unique<PosixConsole>();
}

// The signals stay blocked in every thread and one thread takes them with
// sigwait: no handler runs in the middle of other code, and nothing global.
struct InterruptStop::State {
    sigset_t watched{};
    sigset_t previous_mask{};
    struct sigaction previous_pipe{};
    std::stop_source source;
    std::atomic<int> status{0};
    std::atomic<bool> closing{false};
    std::thread waiter;
};

InterruptStop::InterruptStop() : state_(std::make_unique<State>()) {
    State& state = *state_;
    sigemptyset(&state.watched);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, kWakeSignal}) {
        sigaddset(&state.watched, signal);
    }
    pthread_sigmask(SIG_BLOCK, &state.watched, &state.previous_mask);
    // A reader that went away (corvessa convert ... | head) must not end the
    // conversion halfway; the converter's keeper restores the default for it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &state.previous_pipe);

    state.waiter = std::thread([&state] {
        for (;;) {
            int signal = 0;
            if (sigwait(&state.watched, &signal) != 0) {
                continue;
            }
            if (signal == kWakeSignal) {
                if (state.closing.load()) return;
                continue;
            }
            // The first signal names the status; later ones only repeat the request.
            int none = 0;
            state.status.compare_exchange_strong(none, 128 + signal);
            state.source.request_stop();
        }
    });
}

InterruptStop::~InterruptStop() {
    State& state = *state_;
    state.closing.store(true);
    pthread_kill(state.waiter.native_handle(), kWakeSignal);
    state.waiter.join();
    sigaction(SIGPIPE, &state.previous_pipe, nullptr);
    // A signal that came after the waiter left stays pending and acts as it
    // would have without us once the mask is back.
    pthread_sigmask(SIG_SETMASK, &state.previous_mask, nullptr);
}

std::stop_token InterruptStop::token() const { return state_->source.get_token(); }

int InterruptStop::exit_status() const { return state_->status.load(); }

void InterruptStop::finished() {}

}  // namespace corvessa
