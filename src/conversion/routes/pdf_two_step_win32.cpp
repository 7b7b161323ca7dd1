/*
 * Looks a program up on Windows by splitting the PATH variable at semicolons and testing each
 * entry joined with the name plus ".exe" as a regular file.
 */
#include <filesystem>
#include <string>
#include <system_error>

#include "conversion/pandoc/pandoc_locator_win32.hpp"
#include "conversion/routes/pdf_two_step.hpp"

namespace corvessa {

// As the converter looks a bare engine name up: each PATH entry, with ".exe".
bool program_on_search_path(std::string_view name) {
    const auto search_path = win32::unicode_environment_variable(L"PATH");
    if (!search_path || name.empty()) {
        return false;
    }
    // Widened byte for byte, each char becoming one wide character.
    std::wstring file(name.begin(), name.end());
    file += L".exe";
    std::wstring_view rest = *search_path;
    while (!rest.empty()) {
        const std::size_t end = rest.find(L';');
        std::wstring_view entry = rest.substr(0, end);
        rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
        // Quotes around a whole entry are dropped before it is tested.
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
            entry = entry.substr(1, entry.size() - 2);
        }
        // Empty entries, as between two adjacent semicolons, are skipped.
        if (entry.empty()) {
            continue;
        }
        // The error-code overload keeps an unreadable entry from throwing; it simply counts as not
        // found.
        std::error_code error;
        if (std::filesystem::is_regular_file(std::filesystem::path(entry) / file, error)) {
            return true;
        }
    }
    return false;
}

}  // namespace corvessa
