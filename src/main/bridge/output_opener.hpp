// Opening a finished conversion's output for the user: the file with its
// default application, or its folder in the file manager with the file
// selected. Each platform has its own (output_opener_gtk.cpp, output_opener_win32.cpp).
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace corvessa {

class OutputOpener {
public:
    virtual ~OutputOpener() = default;
    // Main thread; path is the UTF-8 path of a file the program wrote.
    virtual std::expected<void, std::string> open_file(const std::string& path) = 0;
    virtual std::expected<void, std::string> show_in_folder(const std::string& path) = 0;
};

std::unique_ptr<OutputOpener> make_output_opener();

}  // namespace corvessa
