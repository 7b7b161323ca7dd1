// Splits the NUL-terminated records that the argv-printing fixtures write;
// shared by the Linux and Windows suites.
#pragma once

#include <string>
#include <vector>

namespace corvessa::test {

inline std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
        parts.push_back(bytes.substr(start, end - start));
    }
    return parts;
}

}  // namespace corvessa::test
