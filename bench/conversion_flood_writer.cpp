// A converter stand-in for the benchmarks: writes argv[1] bytes to stdout and
// argv[2] bytes to stderr at the same time, as fast as the pipes take them.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void flood(int fd, std::size_t size) {
    std::string block(64 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>('a' + i % 26);
    }
    while (size > 0) {
        const ssize_t wrote = ::write(fd, block.data(), std::min(size, block.size()));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::_Exit(1);
        }
        size -= static_cast<std::size_t>(wrote);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    std::thread err([size = std::stoull(argv[2])] { flood(STDERR_FILENO, size); });
    flood(STDOUT_FILENO, std::stoull(argv[1]));
    err.join();
    return 0;
}
