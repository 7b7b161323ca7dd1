// What a conversion asks of the converter beyond the plain format list of
// build_pandoc_args, so that the result keeps what the source holds: its
// pictures, and a whole document with its title block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

struct DocumentOptions {
    std::vector<std::string> args;  // appended after the format list
    std::string working_directory;  // the folder the converter runs in
};

// `input` and `output` are absolute paths, `from` and `to` supported format
// keys; `scratch` is a private folder, removed after the run, where the
// converter may leave what it likes. Every path goes inside an
// "--option=value" argument or after its option, never where the converter
// could take it for an option of its own.
DocumentOptions document_options(const std::string& input, const std::string& output,
                                 std::string_view from, std::string_view to,
                                 const std::string& scratch);

}  // namespace corvessa
