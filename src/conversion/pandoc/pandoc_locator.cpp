// find_pandoc and path_exists depend entirely on the platform; they live in
// pandoc_locator_posix.cpp and pandoc_locator_win32.cpp.
#include "conversion/pandoc/pandoc_locator.hpp"

namespace corvessa {

bool pandoc_installed() {
    // The bare name is what find_pandoc() answers when no place holds it.
    return find_pandoc() != "pandoc";
}

}  // namespace corvessa
