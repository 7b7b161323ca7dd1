// Starting a converter that cannot outlive the program (Linux).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>

namespace corvessa::posix {

// Everything the start needs: the texts are copied to the keeper before
// launch_in_own_group returns.
struct LaunchPlan {
    const char* path;               // the file to execute
    char* const* argv;              // null-terminated
    char* const* envp;              // null-terminated
    const char* working_directory;  // null keeps ours
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
};

// A converter running below the keeper, which ends its process group
//   - when the converter has ended: nothing it started may linger, holding
//     our pipes open;
//   - on stop(), or when this object goes without wait() having answered;
//   - when the program ends in any way (also by SIGKILL or a crash): the
//     keeper sees its connection to the program close, ends every group and
//     itself; the converter also dies with the keeper (PR_SET_PDEATHSIG).
// What a converter moves out of its process group on purpose (setsid,
// setpgid) is beyond this reach.
class LaunchedConverter {
public:
    LaunchedConverter(LaunchedConverter&& other) noexcept;
    LaunchedConverter& operator=(LaunchedConverter&&) = delete;
    LaunchedConverter(const LaunchedConverter&) = delete;
    LaunchedConverter& operator=(const LaunchedConverter&) = delete;
    ~LaunchedConverter();

    pid_t pid() const { return pid_; }
    // Blocks until the converter has ended and its group is gone; answers its
    // exit code, a death by signal N as 128 + N, UINT32_MAX when unknown.
    std::uint32_t wait();
    // Asks the keeper to end the converter's group now; wait() then answers.
    void stop() noexcept;

private:
    friend std::expected<LaunchedConverter, int> launch_in_own_group(const LaunchPlan& plan);
    LaunchedConverter(int channel, pid_t pid) : channel_(channel), pid_(pid) {}

    int channel_ = -1;  // to the keeper, for this converter alone
    pid_t pid_ = -1;
};

// Starts the converter below the keeper (started first when there is none).
// Fails with the errno of the start: of reaching the keeper, or of chdir or
// execve in the converter.
std::expected<LaunchedConverter, int> launch_in_own_group(const LaunchPlan& plan);

// Starts the keeper now, if it is not running: a fork is cheapest, and
// leaves the least memory shared, while the program is still small.
void start_keeper() noexcept;

}  // namespace corvessa::posix
