// find_pandoc and path_exists depend entirely on the platform; they live in
// pandoc_locator_posix.cpp and pandoc_locator_win32.cpp.
#include "conversion/pandoc_locator.hpp"
