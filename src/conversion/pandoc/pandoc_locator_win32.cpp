/*
 * Finds the converter on Windows. It first asks where.exe for the first match on the search path,
 * then tries three fixed install places, then looks two levels into the WinGet package folder, and
 * otherwise answers the bare name. Work is done in UTF-16, and any path found is returned narrowed
 * to UTF-8. The helpers take their inputs as arguments rather than reading the environment
 * themselves.
 */
#include <windows.h>

#include <functional>

#include "conversion/pandoc/pandoc_locator.hpp"
#include "conversion/pandoc/pandoc_locator_win32.hpp"
#include "conversion/process/process_win32.hpp"
#include "platform/text_win32.hpp"
#include "platform/utf8.hpp"

namespace corvessa {
namespace win32 {
namespace {

// Links are followed, so a WinGet link counts only when its target exists.
bool exists(const std::wstring& path) { return attributes_following_links(path).has_value(); }

bool is_directory(const std::wstring& path) {
    const auto attributes = attributes_following_links(path);
    return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Matches "pandoc" anywhere in the name and in any case; "MyPandocTool" matches, for example.
bool names_pandoc(std::wstring_view file_name) {
    return lower_case(replace_lone_surrogates(file_name)).find(L"pandoc") != std::wstring::npos;
}

// Calls visit(name) for each entry of folder in the order the file system
// delivers them, "." and ".." left out, until visit answers true or the
// listing ends (a read error ends it too).
bool for_each_entry(const std::wstring& folder, const std::function<bool(const std::wstring&)>& visit) {
    WIN32_FIND_DATAW entry{};
    // FindHandle closes the search on every return; a missing or unreadable folder answers false
    // without calling visit.
    const FindHandle search(FindFirstFileW((folder + L"\\*").c_str(), &entry));
    if (!search) return false;
    do {
        const std::wstring name = entry.cFileName;
        // Inside do-while, continue jumps to the condition, so FindNextFileW still advances past
        // "." and "..".
        if (name == L"." || name == L"..") continue;
        if (visit(name)) return true;
    } while (FindNextFileW(search.get(), &entry));
    return false;
}

std::optional<std::string> search_path_lookup() {
    // Resolved like the converter itself, so a where.exe in the current
    // folder is never started.
    const auto where = find_program(L"where.exe");
    if (!where) return std::nullopt;
    // Only standard output is read, and only its first line is used, which is the first match in
    // search order.
    const auto run = run_captured(*where, L"where pandoc", nullptr, {});
    if (!run) return std::nullopt;
    auto line = first_where_line(run->stdout_bytes);
    // An answer naming no existing path is dropped, so find_pandoc falls through to the known
    // places.
    if (line && path_exists(*line)) return line;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> first_where_line(std::string_view output) {
    const std::string text = decode_utf8_lossy(output);
    std::string_view line = text;
    // For "C:\A\pandoc.exe\r\nC:\B\pandoc.exe\r\n" the line is "C:\A\pandoc.exe". Text without a
    // newline is kept whole and then trimmed.
    if (const auto feed = line.find('\n'); feed != std::string_view::npos) {
        line = line.substr(0, feed);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    line = trim_white_space(line);
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

std::optional<std::wstring> unicode_environment_variable(const wchar_t* name) {
    auto value = environment_variable(name);
    // A value with an unpaired surrogate counts as unset, so the other variable or the bare suffix
    // is used instead.
    if (value && has_lone_surrogate(*value)) return std::nullopt;
    return value;
}

std::wstring local_data_folder(const std::optional<std::wstring>& user_profile,
                               const std::optional<std::wstring>& local_app_data) {
    if (local_app_data) return *local_app_data;
    // With both variables missing this gives "\AppData\Local", a path from the current drive's
    // root.
    return user_profile.value_or(std::wstring()) + L"\\AppData\\Local";
}

std::array<std::wstring, 3> known_places(const std::wstring& local_data) {
    return {local_data + L"\\Microsoft\\WinGet\\Links\\pandoc.exe", local_data + L"\\Pandoc\\pandoc.exe",
            L"C:\\Program Files\\Pandoc\\pandoc.exe"};
}

std::optional<std::wstring> scan_winget_packages(const std::wstring& packages) {
    std::optional<std::wstring> hit;
    // Each level answers true once hit is set, which ends all three listings at the first match;
    // hit stays empty when nothing matches.
    for_each_entry(packages, [&](const std::wstring& entry_name) {
        if (!names_pandoc(entry_name)) return false;
        const std::wstring entry = packages + L"\\" + entry_name;
        return for_each_entry(entry, [&](const std::wstring& child_name) {
            const std::wstring child = entry + L"\\" + child_name;
            if (!is_directory(child)) return false;
            return for_each_entry(child, [&](const std::wstring& name) {
                if (file_extension(name) != std::optional<std::wstring_view>(L"exe") || !names_pandoc(name)) {
                    return false;
                }
                hit = replace_lone_surrogates(child + L"\\" + name);
                return true;
            });
        });
    });
    return hit;
}

}  // namespace win32

std::string find_pandoc() {
    if (auto found = win32::search_path_lookup()) return std::move(*found);

    const auto user_profile = win32::unicode_environment_variable(L"USERPROFILE");
    const auto local_app_data = win32::unicode_environment_variable(L"LOCALAPPDATA");
    const std::wstring local_data = win32::local_data_folder(user_profile, local_app_data);
    for (const auto& candidate : win32::known_places(local_data)) {
        if (win32::exists(candidate)) return win32::narrow(candidate);
    }
    // Runs only when every known place is missing.
    if (auto found = win32::scan_winget_packages(local_data + L"\\Microsoft\\WinGet\\Packages")) {
        return win32::narrow(*found);
    }
    return std::string(kPandocBareName);
}

bool path_exists(const std::string& path) {
    // Text that is not valid UTF-8 answers false.
    const auto wide = win32::widen(path);
    return wide && win32::exists(*wide);
}

}  // namespace corvessa
