// The converter's format keys and its argument list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// True when key is exactly one of the sixteen keys the converter is asked for.
bool is_supported_format(std::string_view key);

// The converter's own name for a key: md, txt and tex are renamed, every
// other key is its own name.
std::string_view pandoc_format_name(std::string_view key);

// input -f <from> -t <to> -o output [--pdf-engine=<engine> when to is "pdf"].
std::vector<std::string> build_pandoc_args(const std::string& input, const std::string& output,
                                           std::string_view from, std::string_view to);

}  // namespace corvessa
