// The cheapest converter stand-in that does what a converter must: creates
// the file named after "-o" and exits. Linked statically, so that its own
// start costs as little as a program's can and the figures show ours.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0) {
            const int fd = ::open(argv[i + 1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                return 1;
            }
            ::close(fd);
        }
    }
    return 0;
}
