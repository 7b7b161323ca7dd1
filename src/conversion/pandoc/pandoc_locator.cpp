// find_pandoc and path_exists depend entirely on the platform; they live in
// pandoc_locator_posix.cpp and pandoc_locator_win32.cpp.
#include "conversion/pandoc/pandoc_locator.hpp"

#include "conversion/pandoc/pandoc_runner.hpp"

namespace corvessa {

std::optional<std::string> locate_pandoc() {
    std::string program = find_pandoc();
    if (program != kPandocBareName || program_found_by_name(program)) {
        return program;
    }
    return std::nullopt;
}

bool pandoc_installed() {
    return locate_pandoc().has_value();
}

}  // namespace corvessa
