#include "conversion/process_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace corvessa::posix {

namespace {

// Everything below runs in a forked child of a threaded program: raw system
// calls only, no allocation, no locks.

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
    // The caller's thread may block or ignore signals (SIGPIPE in a GUI
    // process); the converter starts with the defaults.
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

[[noreturn]] void end_group_and_exit(pid_t converter, int exit_code) {
    ::kill(-converter, SIGKILL);
    ::_exit(exit_code);
}

[[noreturn]] void become_keeper(const LaunchPlan& plan, int status_fd, pid_t program) {
    // Every signal waits for sigwaitinfo below; a SIGCHLD that the program
    // ignores would reap the converter out of our hands.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &defaults, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        report_and_exit(status_fd, errno);
    }
    if (::getppid() != program) {
        ::_exit(127);  // the program is already gone: start nothing
    }
    // Nothing of the program's stays open here but what the converter takes.
    close_all_but({plan.stdin_fd, plan.stdout_fd, plan.stderr_fd, status_fd});

    const pid_t keeper = ::getpid();
    // vfork: no copy of the address space (fork costs as much again), and
    // this one-threaded keeper waits until the converter has exec'd. The
    // child only makes system calls and never returns from become_converter.
    const pid_t converter = ::vfork();
    if (converter == 0) {
        become_converter(plan, status_fd, keeper);
    }
    if (converter < 0) {
        report_and_exit(status_fd, errno);
    }
    // Also here, so that the group exists before anything is sent to it.
    ::setpgid(converter, converter);
    close_all_but({-1, -1, -1, -1});

    sigset_t awaited;
    ::sigemptyset(&awaited);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        ::sigaddset(&awaited, signal);
    }
    for (;;) {
        siginfo_t info{};
        if (::sigwaitinfo(&awaited, &info) < 0) {
            continue;
        }
        if (info.si_signo != SIGCHLD) {
            end_group_and_exit(converter, 128 + SIGKILL);
        }
        int status = 0;
        const pid_t reaped = ::waitpid(converter, &status, WNOHANG);
        if (reaped == converter) {
            end_group_and_exit(converter, WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
        }
        if (reaped < 0 && errno != EINTR) {
            end_group_and_exit(converter, 127);
        }
    }
}

}  // namespace

std::expected<pid_t, int> launch_in_own_group(const LaunchPlan& plan) {
    std::array<int, 2> status{};
    if (::pipe2(status.data(), O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    const pid_t program = ::getpid();
    const pid_t keeper = ::fork();
    if (keeper == 0) {
        become_keeper(plan, status[1], program);
    }
    const int fork_error = errno;
    ::close(status[1]);
    if (keeper < 0) {
        ::close(status[0]);
        return std::unexpected(fork_error);
    }
    // End of file: the converter's exec closed the last writer.
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(status[0]);
    if (got == sizeof error) {
        int ignored = 0;
        while (::waitpid(keeper, &ignored, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error);
    }
    return keeper;
}

void end_launched(pid_t launched) {
    // The keeper ends the converter's group and then itself.
    ::kill(launched, SIGTERM);
}

}  // namespace corvessa::posix
