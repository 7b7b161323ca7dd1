#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <stop_token>
#include <string_view>
#include <utility>

#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/pandoc/search_path_posix.hpp"
#include "conversion/process/process_posix.hpp"
#include "conversion/process/stream_keeper.hpp"
#include "platform/unique_fd_posix.hpp"

extern char** environ;

namespace corvessa {

namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

constexpr std::size_t kPipeSize = 1024 * 1024;

std::string os_error(int error) {
    std::array<char, 256> buffer{};
    // GNU strerror_r: the answer may or may not live in buffer.
    std::string text = ::strerror_r(error, buffer.data(), buffer.size());
    text.append(" (os error ").append(std::to_string(error)).append(")");
    return text;
}

std::expected<Pipe, std::string> make_pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return std::unexpected(os_error(errno));
    }
    // Best effort: a larger pipe means fewer wake-ups of both processes for
    // a converter with a lot to say. The default size is kept if refused.
    ::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool names_utf8(std::string_view locale) {
    std::string lower(locale);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

std::vector<std::string> child_environment(const std::string& temp_dir) {
    constexpr std::array<std::string_view, 3> kTempNames = {"TEMP", "TMP", "TMPDIR"};
    // The converter hands Unicode text (a document's title, a path) to the PDF
    // engine's command line; under a locale without UTF-8 it fails at the first
    // letter outside ASCII. Such a locale gets UTF-8 characters for the child.
    auto value_of = [](const char* name) -> std::string_view {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    };
    const std::string_view lc_all = value_of("LC_ALL");
    const std::string_view lc_ctype = value_of("LC_CTYPE");
    const std::string_view lang = value_of("LANG");
    const std::string_view ctype = !lc_all.empty() ? lc_all : !lc_ctype.empty() ? lc_ctype : lang;
    const bool force_utf8 = !names_utf8(ctype);
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (std::ranges::find(kTempNames, name) != kTempNames.end()) {
            continue;
        }
        if (force_utf8 && (name == "LC_CTYPE" || (name == "LC_ALL" && !lc_all.empty()))) {
            continue;
        }
        entries.emplace_back(text);
    }
    for (auto name : kTempNames) {
        entries.push_back(std::string(name).append("=").append(temp_dir));
    }
    if (force_utf8) {
        entries.emplace_back("LC_CTYPE=C.UTF-8");
        if (!lc_all.empty()) {
            entries.emplace_back("LC_ALL=C.UTF-8");
        }
    }
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// A relative path names a file below our own folder, also when the converter
// is to run in another one. An error is the start error.
std::expected<std::string, std::string> resolve_program(const std::string& program, bool leaves_our_folder) {
    if (program.find('\0') != std::string::npos) {
        return std::unexpected(std::string("程序路径含有空字符"));
    }
    if (program.find('/') != std::string::npos) {
        if (!leaves_our_folder || program.starts_with('/')) {
            return program;
        }
        std::error_code error;
        const auto absolute = std::filesystem::absolute(program, error);
        if (error) {
            return std::unexpected(os_error(error.value()));
        }
        return absolute.string();
    }
    if (auto found = posix::find_in_search_path(program)) {
        return *std::move(found);
    }
    return std::unexpected(std::string(kProgramNotFound));
}

// Page faults dominate the cost of a large capture; huge pages cut their
// number by 512 where the system grants them on request.
void advise_huge_pages(char* data, std::size_t size) {
    constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
    if (size < 4 * kHugePage) {
        return;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
    if (first < last) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

// Moves sink into a buffer of the given capacity, advised before the copy
// touches it.
void grow(std::string& sink, std::size_t capacity) {
    std::string bigger;
    bigger.reserve(capacity);
    advise_huge_pages(bigger.data(), bigger.capacity());
    bigger.append(sink);
    sink.swap(bigger);
}

// Reads what is available straight into the spare capacity of sink. Growth
// is by eight: copies on growth cost page faults as well as memcpy, and
// capacity that is never written is never made resident. Answers false at
// end of stream or on a read error.
bool read_some(int fd, std::string& sink) {
    constexpr std::size_t kMinSpare = 64 * 1024;
    const std::size_t size = sink.size();
    if (sink.capacity() - size < kMinSpare) {
        const std::size_t needed = size + kMinSpare;
        try {
            grow(sink, std::max(sink.capacity() * 8, needed));
        } catch (const std::bad_alloc&) {
            // A lean address space or strict overcommit: grow by what is needed.
            grow(sink, std::max(sink.capacity() + sink.capacity() / 2, needed));
        }
    }
    ssize_t got = 0;
    int error = 0;
    sink.resize_and_overwrite(sink.capacity(), [&](char* data, std::size_t capacity) {
        got = ::read(fd, data + size, capacity - size);
        error = errno;
        return size + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got > 0) {
        return true;
    }
    return got < 0 && (error == EINTR || error == EAGAIN);
}

// Reads what is available into keeper; false at end of stream or on a read
// error. A keeper that takes everything is filled in place.
bool read_into(int fd, StreamKeeper& keeper, char* chunk) {
    if (keeper.keeps_everything()) {
        return read_some(fd, keeper.whole());
    }
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, kPipeSize)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        keeper.add(std::string_view(chunk, static_cast<std::size_t>(got)));
        return true;
    }
    return got < 0 && errno == EAGAIN;
}

// Readable once a stop is requested: the drain loop waits on it beside the
// pipes, so a stop needs no polling and no signal.
class StopEvent {
public:
    explicit StopEvent(const std::stop_token& stop)
        : fd_(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
          callback_(stop, Signal{fd_.get()}) {}
    int fd() const { return fd_.get(); }

private:
    struct Signal {
        int fd;
        void operator()() const noexcept {
            const std::uint64_t one = 1;
            if (fd >= 0) {
                [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
            }
        }
    };
    UniqueFd fd_;
    std::stop_callback<Signal> callback_;
};

// Answers false when it returned because a stop was requested.
bool drain(UniqueFd& out, StreamKeeper& out_keeper, UniqueFd& err, StreamKeeper& err_keeper, int stop_fd) {
    std::array<pollfd, 3> fds = {{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    const std::array<std::pair<UniqueFd*, StreamKeeper*>, 2> sinks = {
        {{&out, &out_keeper}, {&err, &err_keeper}}};
    // As large as the pipe, so that one read empties it; left uninitialised,
    // so that only the pages that reads fill are ever made resident (a
    // converter with little to say costs one page, not a megabyte).
    std::unique_ptr<char[]> chunk;
    if (!out_keeper.keeps_everything() || !err_keeper.keeps_everything()) {
        chunk = std::make_unique_for_overwrite<char[]>(kPipeSize);
    }
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Closing lets a converter blocked on a full pipe end, so that
            // the wait that follows cannot hang.
            out.reset();
            err.reset();
            return true;
        }
        if (fds[2].revents != 0) {
            return false;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            if (!read_into(fds[i].fd, *sinks[i].second, chunk.get())) {
                sinks[i].first->reset();
                fds[i].fd = -1;  // poll skips negative descriptors
            }
        }
    }
    return true;
}

}  // namespace

std::string temp_directory() {
    std::string dir = "/tmp";
    if (const char* value = std::getenv("TMPDIR"); value != nullptr && *value != '\0') {
        dir = value;
    }
    while (dir.ends_with('/')) {
        dir.pop_back();
    }
    dir.push_back('/');
    return dir;
}

bool program_found_by_name(const std::string& name) {
    return name.find('/') == std::string::npos && resolve_program(name, false).has_value();
}

PandocRun run_pandoc(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
    PandocRun run;
    const auto fail = [&run](std::string error) {
        run.start_error = std::move(error);
        return std::move(run);
    };

    // The kernel takes C strings: a NUL would silently cut an argument short.
    if (std::ranges::any_of(
            args, [](const std::string& arg) { return arg.find('\0') != std::string::npos; })) {
        return fail("参数含有空字符");
    }
    if (options.working_directory.find('\0') != std::string::npos) {
        return fail("工作文件夹路径含有空字符");
    }
    if (options.stop.stop_requested()) {
        run.stopped = true;
        return run;
    }
    // Before the start, so that a request made while it starts is seen.
    const StopEvent stop_event(options.stop);
    if (options.stop.stop_possible() && stop_event.fd() < 0) {
        return fail(os_error(errno));
    }
    auto path = resolve_program(program, !options.working_directory.empty());
    if (!path) {
        return fail(std::move(path.error()));
    }

    auto out = make_pipe();
    if (!out) {
        return fail(std::move(out.error()));
    }
    auto err = make_pipe();
    if (!err) {
        return fail(std::move(err.error()));
    }

    UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) {
        return fail(os_error(errno));
    }

    std::vector<std::string> argv_texts;
    argv_texts.reserve(args.size() + 1);
    argv_texts.push_back(program);
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<std::string> env_texts = child_environment(temp_directory());
    std::vector<char*> envp = pointers_to(env_texts);

    const posix::LaunchPlan plan = {
        .path = path->c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .working_directory = options.working_directory.empty() ? nullptr : options.working_directory.c_str(),
        .stdin_fd = null_input.get(),
        .stdout_fd = out->write_end.get(),
        .stderr_fd = err->write_end.get(),
    };
    auto launched = posix::launch_in_own_group(plan);
    if (!launched) {
        return fail(os_error(launched.error()));
    }

    // Declared after launched: on an early exit these close before the
    // converter is stopped and waited for.
    UniqueFd out_read = std::move(out->read_end);
    UniqueFd err_read = std::move(err->read_end);
    out->write_end.reset();
    err->write_end.reset();
    null_input.reset();
    StreamKeeper out_keeper = options.keep_stdout ? StreamKeeper::everything() : StreamKeeper::nothing();
    StreamKeeper err_keeper = StreamKeeper::bounded(options.stderr_limit);
    if (!drain(out_read, out_keeper, err_read, err_keeper, stop_event.fd())) {
        launched->stop();
        out_read.reset();
        err_read.reset();
        launched->wait();
        run.stopped = true;
        return run;
    }
    run.exit_code = launched->wait();
    run.stdout_bytes = out_keeper.take();
    run.stderr_bytes = err_keeper.take();
    return run;
}

}  // namespace corvessa

namespace corvessa {

void prepare_converter_start() noexcept {
    posix::start_keeper();
}

}  // namespace corvessa
