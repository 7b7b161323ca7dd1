#include "conversion/output/same_file.hpp"

#include <filesystem>
#include <system_error>

#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

// The path with links and dot segments resolved as far as it exists;
// empty when even that fails.
std::filesystem::path resolved(const std::string& text) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path_from_utf8(text), error);
    if (error) {
        return {};
    }
    std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : canonical;
}

}  // namespace

bool names_same_file(const std::string& first, const std::string& second) {
    if (first.empty() || second.empty()) {
        return false;
    }
    const std::filesystem::path a = resolved(first);
    if (!a.empty() && a == resolved(second)) {
        return true;
    }
    return same_file::same_file_on_disk(first, second);
}

}  // namespace corvessa
