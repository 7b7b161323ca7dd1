// The file-system facility's scope on Windows: the app's folders under the
// roaming and local application data folders, and confinement by Windows
// path rules with junctions and symbolic links resolved.
#include <windows.h>
// After windows.h, which it builds on.
#include <shlobj.h>

#include <memory>
#include <optional>

#include "main/facilities/fs_facility.hpp"
#include "main/facilities/fs_scope_win32.hpp"
#include "main/facilities/windows_path.hpp"
#include "platform/system_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa {

namespace fs = std::filesystem;

namespace {

struct CoTaskMemFree_ {
    void operator()(wchar_t* p) const { CoTaskMemFree(p); }
};

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    const std::unique_ptr<wchar_t, CoTaskMemFree_> owned(raw);
    if (FAILED(hr) || raw == nullptr || *raw == L'\0') {
        return std::nullopt;
    }
    return fs::path(raw);
}

// The final path of an existing file or folder, every junction and symbolic
// link on the way followed; nullopt when it cannot be opened.
std::optional<std::wstring> final_path(const std::wstring& path) {
    // Backup semantics opens folders as well; no access is asked for but the name.
    const win32::UniqueHandle handle(CreateFileW(path.c_str(), 0,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                                 nullptr));
    if (!handle) {
        return std::nullopt;
    }
    // Opening follows links, so what opened is no link; a reparse point here
    // is one the system could not follow, and where it leads is unknown.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle.get(), &information)) {
        return std::nullopt;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        SetLastError(ERROR_CANT_RESOLVE_FILENAME);
        return std::nullopt;
    }
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle.get(), out.data(),
                                                       static_cast<DWORD>(out.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return std::nullopt;
        }
        if (length < out.size()) {
            out.resize(length);
            return out;
        }
        out.resize(length);
    }
}

// path with the links of its existing part resolved: the longest existing
// ancestor is resolved by the system, the missing rest is appended as it is
// (a missing name cannot be a link).
std::expected<winpath::ParsedPath, std::string> resolve(const winpath::ParsedPath& path,
                                                        std::string_view shown) {
    for (std::size_t keep = path.names.size() + 1; keep-- > 0;) {
        winpath::ParsedPath prefix{.root = path.root,
                                   .names = {path.names.begin(), path.names.begin() + keep}};
        auto wide = win32::widen(prefix.text());
        if (!wide) {
            return std::unexpected("path is not valid UTF-8: " + std::string(shown));
        }
        auto final_wide = final_path(*wide);
        if (!final_wide) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
                return std::unexpected("cannot resolve " + std::string(shown) + ": " +
                                       win32::system_error_text(error));
            }
            // Missing, unless the name itself is there: a link that leads
            // nowhere, which a later create could follow out of the folder.
            WIN32_FIND_DATAW found{};
            if (const win32::FindHandle entry(FindFirstFileW(wide->c_str(), &found)); entry) {
                return std::unexpected("path holds a link that cannot be followed: " +
                                       std::string(shown));
            }
            continue;
        }
        auto resolved = winpath::parse_absolute(win32::narrow(*final_wide));
        if (!resolved) {
            return std::unexpected(resolved.error());
        }
        resolved->names.insert(resolved->names.end(), path.names.begin() + keep, path.names.end());
        return resolved;
    }
    // Not even the root exists (an absent drive or share): nothing to resolve.
    return path;
}

}  // namespace

bool same_name_win32(std::string_view a, std::string_view b) {
    auto wide_a = win32::widen(a);
    auto wide_b = win32::widen(b);
    if (!wide_a || !wide_b) {
        return false;
    }
    // The file system's own rule: ordinal, with the system's upper-case table.
    return CompareStringOrdinal(wide_a->data(), static_cast<int>(wide_a->size()), wide_b->data(),
                                static_cast<int>(wide_b->size()), TRUE) == CSTR_EQUAL;
}

std::vector<fs::path> app_folders(std::string_view identifier) {
    // Configuration and data roam; local data, cache and logs stay on the
    // machine under the local folder, which also holds the web view's data
    // folder (kept out of reach by confine_path).
    std::vector<fs::path> folders;
    const fs::path name(win32::widen(identifier).value_or(L"app"));
    if (auto roaming = known_folder(FOLDERID_RoamingAppData)) {
        folders.push_back(*roaming / name);
    }
    if (auto local = known_folder(FOLDERID_LocalAppData)) {
        folders.push_back(*local / name);
    }
    return folders;
}

std::expected<fs::path, std::string> confine_path(std::string_view path,
                                                  const std::vector<fs::path>& roots) {
    auto parsed = winpath::parse_absolute(path);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    auto resolved = resolve(*parsed, path);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    for (const auto& root : roots) {
        auto parsed_root = winpath::parse_absolute(win32::narrow(root.native()));
        if (!parsed_root) {
            continue;
        }
        auto resolved_root = resolve(*parsed_root, path);
        if (!resolved_root || !winpath::is_within(*resolved, *resolved_root, same_name_win32)) {
            continue;
        }
        winpath::ParsedPath web_view_data = *resolved_root;
        web_view_data.names.emplace_back(kWebViewDataFolderName);
        if (winpath::is_within(*resolved, web_view_data, same_name_win32)) {
            return std::unexpected("path is in the web view's own data folder: " + std::string(path));
        }
        auto wide = win32::widen(resolved->text());
        if (!wide) {
            break;
        }
        return fs::path(*wide);
    }
    return std::unexpected("path is outside the application's folders: " + std::string(path));
}

}  // namespace corvessa
