// Starting a converter that cannot outlive the program (Linux).
#pragma once

#include <sys/types.h>

#include <expected>

namespace corvessa::posix {

// Everything the start needs, prepared before any fork: between fork and
// exec only async-signal-safe calls are allowed in a threaded program.
struct LaunchPlan {
    const char* path;               // the file to execute
    char* const* argv;              // null-terminated
    char* const* envp;              // null-terminated
    const char* working_directory;  // null keeps ours
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
};

// Starts the converter below a keeper process and answers the keeper's pid;
// the keeper's exit status is the converter's (a death by signal N as exit
// code 128 + N). The converter leads a process group of its own, which the
// keeper kills
//   - when the converter has ended: nothing it started may linger, holding
//     our pipes open;
//   - when the thread that called this ends, however the program ends (also
//     by SIGKILL or a crash): the kernel tells the keeper (PR_SET_PDEATHSIG);
//   - when the keeper gets SIGTERM, SIGINT, SIGHUP or SIGQUIT.
// The converter itself also dies with the keeper (PR_SET_PDEATHSIG). What a
// converter moves out of its process group on purpose (setsid, setpgid) is
// beyond this reach.
// Fails with the errno of the start: of fork, or of chdir or execve in the
// converter, reported back through a close-on-exec pipe.
std::expected<pid_t, int> launch_in_own_group(const LaunchPlan& plan);

// Ends a converter started by launch_in_own_group with everything in its
// process group; the caller still reaps the pid it was given.
void end_launched(pid_t launched);

}  // namespace corvessa::posix
