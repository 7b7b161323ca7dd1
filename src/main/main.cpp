// Entry: builds the application shell and runs it. Reads no arguments.
#include "shell.hpp"

int main() {
    auto backend = corvessa::make_platform_backend();
    return corvessa::run_application(*backend);
}
