// Finding the converter program on this machine.
#pragma once

#include <string>

namespace corvessa {

// The converter's program path, or the bare name "pandoc" when no place
// holds it. Looks anew on every call and never fails.
std::string find_pandoc();

// True when find_pandoc() finds the converter in one of its places.
bool pandoc_installed();

// True when the file system reports attributes for path (links followed);
// false on any error. Paths are UTF-8.
bool path_exists(const std::string& path);

}  // namespace corvessa
