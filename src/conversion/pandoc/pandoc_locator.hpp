// Finding the converter program on this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

// What find_pandoc() answers when no place holds the converter.
inline constexpr std::string_view kPandocBareName = "pandoc";

// The converter's program path, or the bare name "pandoc" when no place
// holds it. Looks anew on every call and never fails.
std::string find_pandoc();

// The converter one conversion runs, looked up once: find_pandoc()'s place;
// else the bare name when starting it would still find a program of that name
// (on Windows the start also looks beside this program and in the system
// folders); nothing when no converter is here.
std::optional<std::string> locate_pandoc();

// True when locate_pandoc() finds a converter: a conversion now would run it.
bool pandoc_installed();

// True when the file system reports attributes for path (links followed);
// false on any error. Paths are UTF-8.
bool path_exists(const std::string& path);

}  // namespace corvessa
