#include "conversion/process/process_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/unique_fd_posix.hpp"

// One keeper process serves every conversion of the program. It is forked
// once, early, while the program is small, and starts each converter with
// vfork: a start then costs what a bare posix_spawn costs, however large the
// program has grown, where a fork of the program per conversion cost as much
// again as the converter's own start. The program talks to it over a
// SOCK_SEQPACKET connection whose end tells the keeper that the program is
// gone; each converter gets a stream connection of its own that carries the
// request, the start and the exit status, and whose end means "stop".

namespace corvessa::posix {

namespace {

// What the keeper answers on a converter's connection.
struct Reply {
    std::int32_t kind;
    std::int32_t value;  // errno of a failed start, or the exit code
    std::int32_t pid;
};
constexpr std::int32_t kStarted = 0;
constexpr std::int32_t kFailed = 1;
constexpr std::int32_t kEnded = 2;

// The control message: the size of the request that follows on the
// converter's connection, passed with it and the three standard streams.
struct RequestHeader {
    std::uint64_t size;
};
constexpr std::size_t kPassedFds = 4;

// Texts beyond this would fail at execve anyway (E2BIG).
constexpr std::uint64_t kMaxRequest = std::uint64_t{256} << 20;
constexpr int kMaxRuns = 128;

// ---------------------------------------------------------------------------
// Everything down to the keeper's main loop runs in a forked child of a
// threaded program: raw system calls only, no allocation, no locks.

void close_range(unsigned int first, unsigned int last) {
    if (::syscall(SYS_close_range, first, last, 0U) == 0) {
        return;
    }
    // Kernels before 5.9: one by one, as far as any program here opens.
    for (unsigned int fd = first; fd <= std::min(last, 65535U); ++fd) {
        ::close(static_cast<int>(fd));
    }
}

void close_all_but(std::array<int, 4> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned int from = 0;
    for (const int fd : keep) {
        if (fd < 0) {
            continue;
        }
        if (static_cast<unsigned int>(fd) > from) {
            close_range(from, static_cast<unsigned int>(fd) - 1);
        }
        from = static_cast<unsigned int>(fd) + 1;
    }
    close_range(from, ~0U);
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool send_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void send_reply(int channel, std::int32_t kind, std::int32_t value, std::int32_t pid) {
    const Reply reply{kind, value, pid};
    send_all(channel, &reply, sizeof reply);
}

[[noreturn]] void report_and_exit(int status_fd, int error) {
    while (::write(status_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void become_converter(const LaunchPlan& plan, int status_fd, pid_t keeper) {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        report_and_exit(status_fd, errno);
    }
    if (::getppid() != keeper) {
        ::_exit(127);  // the keeper is already gone
    }
    // Above the standard three first, so that no dup2 below overwrites a
    // source that happens to be 0, 1 or 2.
    const int in = ::fcntl(plan.stdin_fd, F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(plan.stdout_fd, F_DUPFD_CLOEXEC, 3);
    const int err = ::fcntl(plan.stderr_fd, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
        report_and_exit(status_fd, errno);
    }
    close_all_but({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, status_fd});
    if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) {
        report_and_exit(status_fd, errno);
    }
    // The converter starts with default signal handling and nothing blocked,
    // whatever the program had.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    report_and_exit(status_fd, errno);
}

struct Run {
    pid_t pid;
    int channel;
    bool stopping;  // its group has been killed; only the reaping is left
};

class KeeperLoop {
public:
    explicit KeeperLoop(int control) : control_(control), self_(::getpid()) {}

    [[noreturn]] void run() {
        sigset_t child;
        ::sigemptyset(&child);
        ::sigaddset(&child, SIGCHLD);
        const int signals = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signals < 0) {
            end_everything();
        }
        std::array<pollfd, kMaxRuns + 2> fds{};
        std::array<int, kMaxRuns> run_of{};
        for (;;) {
            fds[0] = {control_, POLLIN, 0};
            fds[1] = {signals, POLLIN, 0};
            nfds_t count = 2;
            for (int i = 0; i < runs_; ++i) {
                if (!runs_list_[i].stopping) {
                    run_of[count - 2] = i;
                    fds[count++] = {runs_list_[i].channel, POLLIN, 0};
                }
            }
            if (::poll(fds.data(), count, -1) < 0) {
                continue;
            }
            // A converter's connection that becomes readable has been shut
            // or closed by the program: stop.
            for (nfds_t i = 2; i < count; ++i) {
                if (fds[i].revents != 0) {
                    Run& run = runs_list_[run_of[i - 2]];
                    ::kill(-run.pid, SIGKILL);
                    run.stopping = true;
                }
            }
            if (fds[1].revents != 0) {
                signalfd_siginfo info{};
                while (::read(signals, &info, sizeof info) > 0) {
                }
                reap();
            }
            if (fds[0].revents != 0) {
                accept_request();
            }
        }
    }

private:
    // The program is gone: nothing it started may stay.
    [[noreturn]] void end_everything() {
        for (int i = 0; i < runs_; ++i) {
            ::kill(-runs_list_[i].pid, SIGKILL);
        }
        ::_exit(0);
    }

    void reap() {
        int status = 0;
        pid_t pid = 0;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            for (int i = 0; i < runs_; ++i) {
                if (runs_list_[i].pid != pid) {
                    continue;
                }
                // Whatever the converter left running would hold the pipes open.
                ::kill(-pid, SIGKILL);
                const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
                send_reply(runs_list_[i].channel, kEnded, code, pid);
                ::close(runs_list_[i].channel);
                runs_list_[i] = runs_list_[--runs_];
                break;
            }
        }
    }

    void accept_request() {
        RequestHeader header{};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kPassedFds)> control{};
        iovec io{&header, sizeof header};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t got = ::recvmsg(control_, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (got == 0) {
            end_everything();
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                return;
            }
            end_everything();
        }
        std::array<int, kPassedFds> passed = {-1, -1, -1, -1};
        std::size_t received = 0;
        for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS) {
                const std::size_t n = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < n; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
                    if (received < kPassedFds) {
                        passed[received++] = fd;
                    } else {
                        ::close(fd);
                    }
                }
            }
        }
        const int channel = passed[0];
        if (received == kPassedFds && got == sizeof header && (message.msg_flags & MSG_CTRUNC) == 0) {
            start(channel, header.size, passed[1], passed[2], passed[3]);
        }
        for (std::size_t i = 1; i < received; ++i) {
            ::close(passed[i]);
        }
        if (received > 0 && !is_running(channel)) {
            ::close(channel);
        }
    }

    bool is_running(int channel) const {
        for (int i = 0; i < runs_; ++i) {
            if (runs_list_[i].channel == channel) {
                return true;
            }
        }
        return false;
    }

    // Reads the request (argc, envc, has_folder, then the texts, each ended
    // by a NUL: path, arguments, environment, working folder) and starts it.
    void start(int channel, std::uint64_t size, int in, int out, int err) {
        if (runs_ == kMaxRuns) {
            send_reply(channel, kFailed, EAGAIN, 0);
            return;
        }
        if (size < 3 * sizeof(std::uint32_t) + 1 || size > kMaxRequest) {
            send_reply(channel, kFailed, E2BIG, 0);
            return;
        }
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            send_reply(channel, kFailed, ENOMEM, 0);
            return;
        }
        char* const bytes = static_cast<char*>(memory);
        if (!read_all(channel, bytes, size)) {
            ::munmap(memory, size);
            return;
        }
        std::array<std::uint32_t, 3> counts{};
        std::memcpy(counts.data(), bytes, sizeof counts);
        const std::uint64_t texts = std::uint64_t{1} + counts[0] + counts[1] + (counts[2] != 0 ? 1 : 0);
        const std::uint64_t pointers_size = (std::uint64_t{counts[0]} + counts[1] + 2) * sizeof(char*);
        if (bytes[size - 1] != '\0' || texts > size || pointers_size > kMaxRequest) {
            ::munmap(memory, size);
            send_reply(channel, kFailed, EINVAL, 0);
            return;
        }
        void* pointer_memory =
            ::mmap(nullptr, pointers_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pointer_memory == MAP_FAILED) {
            ::munmap(memory, size);
            send_reply(channel, kFailed, ENOMEM, 0);
            return;
        }
        char** const argv = static_cast<char**>(pointer_memory);
        char** const envp = argv + counts[0] + 1;
        char* cursor = bytes + sizeof counts;
        char* const end = bytes + size;
        auto next = [&]() -> char* {
            if (cursor >= end) {
                return nullptr;
            }
            char* text = cursor;
            while (cursor < end && *cursor != '\0') {
                ++cursor;
            }
            ++cursor;
            return text;
        };
        bool complete = true;
        char* const path = next();
        complete = complete && path != nullptr;
        for (std::uint32_t i = 0; i < counts[0]; ++i) {
            argv[i] = next();
            complete = complete && argv[i] != nullptr;
        }
        argv[counts[0]] = nullptr;
        for (std::uint32_t i = 0; i < counts[1]; ++i) {
            envp[i] = next();
            complete = complete && envp[i] != nullptr;
        }
        envp[counts[1]] = nullptr;
        char* const folder = counts[2] != 0 ? next() : nullptr;
        complete = complete && (counts[2] == 0 || folder != nullptr);
        if (complete) {
            const LaunchPlan plan{path, argv, envp, folder, in, out, err};
            launch(channel, plan);
        } else {
            send_reply(channel, kFailed, EINVAL, 0);
        }
        ::munmap(pointer_memory, pointers_size);
        ::munmap(memory, size);
    }

    void launch(int channel, const LaunchPlan& plan) {
        std::array<int, 2> status{};
        if (::pipe2(status.data(), O_CLOEXEC) != 0) {
            send_reply(channel, kFailed, errno, 0);
            return;
        }
        // vfork: this small, one-threaded keeper waits until the converter
        // has exec'd. The child only makes system calls and never returns
        // from become_converter.
        const pid_t pid = ::vfork();
        if (pid == 0) {
            become_converter(plan, status[1], self_);
        }
        const int fork_error = errno;
        ::close(status[1]);
        if (pid < 0) {
            ::close(status[0]);
            send_reply(channel, kFailed, fork_error, 0);
            return;
        }
        // Also here, so that the group exists before anything is sent to it.
        ::setpgid(pid, pid);
        // End of file: the converter's exec closed the last writer.
        int error = 0;
        ssize_t got = 0;
        while ((got = ::read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        ::close(status[0]);
        if (got == sizeof error) {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            send_reply(channel, kFailed, error, 0);
            return;
        }
        runs_list_[runs_++] = Run{pid, channel, false};
        send_reply(channel, kStarted, 0, pid);
    }

    int control_;
    pid_t self_;
    std::array<Run, kMaxRuns> runs_list_{};
    int runs_ = 0;
};

[[noreturn]] void become_keeper(int control) {
    // Every signal stays blocked: SIGCHLD is read from a signalfd, and what
    // the terminal sends the program's group (Ctrl+C) is the program's to
    // handle. A SIGCHLD that the program ignores would reap the converters
    // out of our hands.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &defaults, nullptr);
    // Nothing of the program's stays open here but the connection.
    close_all_but({control, -1, -1, -1});
    KeeperLoop(control).run();
}

// ---------------------------------------------------------------------------
// The program's side.

// The one keeper of this process. It ends when its connection closes: when
// the process ends, however it ends.
class Keeper {
public:
    Keeper() = default;
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    ~Keeper() {
        if (control_ >= 0) {
            ::close(control_);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The connection, the keeper started first when there is none, or
    // started anew when `failed` is the connection that just failed.
    std::expected<int, int> connection(int failed = -1) {
        const std::scoped_lock lock(mutex_);
        if (control_ >= 0 && control_ == failed) {
            ::close(control_);
            control_ = -1;
            ::waitpid(pid_, nullptr, WNOHANG);
        }
        if (control_ < 0) {
            std::array<int, 2> ends{};
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
                return std::unexpected(errno);
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                become_keeper(ends[1]);
            }
            const int error = errno;
            ::close(ends[1]);
            if (pid < 0) {
                ::close(ends[0]);
                return std::unexpected(error);
            }
            control_ = ends[0];
            pid_ = pid;
        }
        return control_;
    }

private:
    std::mutex mutex_;
    int control_ = -1;
    pid_t pid_ = -1;
};

Keeper& keeper() {
    // The keeper is a process-wide resource by nature: it is tied to this
    // process's lifetime, whoever starts the first conversion.
    static Keeper instance;
    return instance;
}

void append_text(std::string& request, const char* text) {
    request.append(text);
    request.push_back('\0');
}

std::string request_for(const LaunchPlan& plan) {
    std::array<std::uint32_t, 3> counts{};
    for (char* const* arg = plan.argv; *arg != nullptr; ++arg) {
        ++counts[0];
    }
    for (char* const* entry = plan.envp; *entry != nullptr; ++entry) {
        ++counts[1];
    }
    counts[2] = plan.working_directory != nullptr ? 1 : 0;
    std::string request(reinterpret_cast<const char*>(counts.data()), sizeof counts);
    append_text(request, plan.path);
    for (char* const* arg = plan.argv; *arg != nullptr; ++arg) {
        append_text(request, *arg);
    }
    for (char* const* entry = plan.envp; *entry != nullptr; ++entry) {
        append_text(request, *entry);
    }
    if (plan.working_directory != nullptr) {
        append_text(request, plan.working_directory);
    }
    return request;
}

bool send_request(int control, int channel, const LaunchPlan& plan, std::uint64_t size) {
    RequestHeader header{size};
    iovec io{&header, sizeof header};
    const std::array<int, kPassedFds> fds = {channel, plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof fds)> control_bytes{};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control_bytes.data();
    message.msg_controllen = control_bytes.size();
    cmsghdr* part = CMSG_FIRSTHDR(&message);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(part), fds.data(), sizeof fds);
    ssize_t sent = 0;
    while ((sent = ::sendmsg(control, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(sizeof header);
}

}  // namespace

LaunchedConverter::LaunchedConverter(LaunchedConverter&& other) noexcept
    : channel_(std::exchange(other.channel_, -1)), pid_(other.pid_) {}

LaunchedConverter::~LaunchedConverter() {
    if (channel_ >= 0) {
        stop();
        wait();
    }
}

std::uint32_t LaunchedConverter::wait() {
    if (channel_ < 0) {
        return UINT32_MAX;
    }
    Reply reply{};
    const bool answered = read_all(channel_, &reply, sizeof reply);
    ::close(channel_);
    channel_ = -1;
    if (!answered || reply.kind != kEnded) {
        return UINT32_MAX;  // the keeper is gone: an unknown outcome is no success
    }
    return static_cast<std::uint32_t>(reply.value);
}

void LaunchedConverter::stop() noexcept {
    if (channel_ >= 0) {
        ::shutdown(channel_, SHUT_WR);
    }
}

std::expected<LaunchedConverter, int> launch_in_own_group(const LaunchPlan& plan) {
    const std::string request = request_for(plan);
    int failed = -1;
    int error = ECHILD;
    // A second attempt only when the keeper was found gone (killed on its
    // own); it is then started anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto control = keeper().connection(failed);
        if (!control) {
            return std::unexpected(control.error());
        }
        std::array<int, 2> ends{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
            return std::unexpected(errno);
        }
        UniqueFd ours(ends[0]);
        const UniqueFd theirs(ends[1]);
        if (!send_request(*control, theirs.get(), plan, request.size())) {
            error = errno;
            failed = *control;
            continue;
        }
        Reply reply{};
        if (!send_all(ours.get(), request.data(), request.size()) || !read_all(ours.get(), &reply, sizeof reply)) {
            failed = *control;
            continue;
        }
        if (reply.kind != kStarted) {
            return std::unexpected(reply.value);
        }
        return LaunchedConverter(ours.release(), reply.pid);
    }
    return std::unexpected(error);
}

void start_keeper() noexcept {
    (void)keeper().connection();
}

}  // namespace corvessa::posix
