// Shared pieces of the conversion benchmarks: scratch folders, paired
// timings, and a plain spawn to compare against.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace corvessa::bench {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = "/tmp/corvessa-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Times two ways of doing the same work in alternation, one pair per
// benchmark iteration, so that load from elsewhere on the machine hits both
// alike; the median of the per-pair ratios is the figure.
class PairedSamples {
public:
    template <typename Ours, typename Reference>
    void run(benchmark::State& state, Ours&& ours, Reference&& reference) {
        bool ours_first = true;
        for (auto _ : state) {
            double ours_time = 0;
            double reference_time = 0;
            if (ours_first) {
                ours_time = seconds(ours);
                reference_time = seconds(reference);
            } else {
                reference_time = seconds(reference);
                ours_time = seconds(ours);
            }
            ours_first = !ours_first;
            state.SetIterationTime(ours_time);
            ours_.push_back(ours_time);
            reference_.push_back(reference_time);
            ratios_.push_back(ours_time / reference_time);
        }
        state.counters["ours_ms"] = median(ours_) * 1e3;
        state.counters["reference_ms"] = median(reference_) * 1e3;
        state.counters["median_ratio"] = median(ratios_);
    }

    double ours() const { return median(ours_); }
    double reference() const { return median(reference_); }
    double ratio() const { return median(ratios_); }

private:
    template <typename Work>
    static double seconds(Work& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    static double median(std::vector<double> values) {
        if (values.empty()) {
            return 0;
        }
        const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        return *middle;
    }

    std::vector<double> ours_;
    std::vector<double> reference_;
    std::vector<double> ratios_;
};

// A field of /proc/self/status in KiB ("VmHWM:" is the peak RSS), or -1.
inline long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return std::stol(line.substr(std::strlen(field)));
        }
    }
    return -1;
}

// The NULL-terminated array posix_spawn takes; argv must outlive it.
inline std::vector<char*> c_argv(std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

inline int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Spawns path with argv (argv[0] included), optionally sending stdout and
// stderr to /dev/null, and waits; no pipes, no environment changes.
inline int plain_spawn(const std::string& path, std::vector<std::string> argv, bool quiet = false) {
    std::vector<char*> pointers = c_argv(argv);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (quiet) {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, path.c_str(), &actions, nullptr, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    return wait_for(pid);
}

// Spawns path with stdout and stderr on pipes of the size run_pandoc asks
// for and reads both to their end with one poll loop, keeping nothing: the
// cost of the pipes alone.
inline int spawn_and_discard(const std::string& path, std::vector<std::string> argv) {
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
        return -1;
    }
    ::fcntl(out[0], F_SETPIPE_SZ, 1024 * 1024);
    ::fcntl(err[0], F_SETPIPE_SZ, 1024 * 1024);
    std::vector<char*> pointers = c_argv(argv);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, path.c_str(), &actions, nullptr, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (error == 0) {
        std::vector<char> buffer(1024 * 1024);
        std::array<pollfd, 2> fds = {{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            for (pollfd& fd : fds) {
                if (fd.fd >= 0 && fd.revents != 0 &&
                    ::read(fd.fd, buffer.data(), buffer.size()) <= 0) {
                    fd.fd = -1;
                }
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    if (error != 0) {
        return -1;
    }
    return wait_for(pid);
}

}  // namespace corvessa::bench
