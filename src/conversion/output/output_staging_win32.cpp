#include <windows.h>

#include <cstdio>
#include <random>

#include "conversion/output/output_staging.hpp"
#include "conversion/output/staging_journal.hpp"
#include "platform/environment.hpp"
#include "conversion/process/process_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::staging {

namespace {

std::string failure(std::string_view what, const std::string& path, DWORD error) {
    return std::string(what).append(path).append(": ").append(win32::system_error_text(error));
}

}  // namespace

std::string journal_folder() {
    const auto local = environment_text("LOCALAPPDATA");
    if (!local || local->empty()) {
        return {};
    }
    return *local + "\\" + std::string(kOwnFolderName) + "\\staging";
}

// The staging file or folder is made in the output's folder with the
// folder's inherited rights; its hidden name and its entry are what tell it.
bool owned_by_user(const std::string&) noexcept { return true; }

std::expected<std::string, std::string> make_file(const std::string& parent, const std::string& extension,
                                                  const std::string&) {
    const auto wide_parent = win32::widen(parent);
    const auto wide_extension = win32::widen(extension);
    if (!wide_parent || !wide_extension) return std::unexpected("无法在此文件夹中创建文件: " + parent + ": 路径不是有效的 UTF-8");
    std::wstring base = *wide_parent;
    if (!base.ends_with(L'\\') && !base.ends_with(L'/')) base += L'\\';
    std::random_device random;
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS); ++attempt) {
        wchar_t name[40];
        std::swprintf(name, 40, L".corvessa-%08x%08x", random(), random());
        const std::wstring path = base + name + *wide_extension;
        // Not hidden: a converter that recreates its output would be refused
        // over a hidden file. Default security: the file inherits the
        // output folder's permissions, as a new output would.
        const win32::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) return win32::narrow(path);
        error = GetLastError();
    }
    return std::unexpected(failure("无法在此文件夹中创建文件: ", parent, error));
}

void remove_file(const std::string& path) noexcept {
    if (const auto wide = win32::widen(path)) DeleteFileW(wide->c_str());
}

std::expected<std::string, std::string> make_folder(const std::string& parent) {
    const auto wide_parent = win32::widen(parent);
    if (!wide_parent) return std::unexpected("无法在此文件夹中创建文件夹: " + parent + ": 路径不是有效的 UTF-8");
    std::wstring base = *wide_parent;
    if (!base.ends_with(L'\\') && !base.ends_with(L'/')) base += L'\\';
    std::random_device random;
    DWORD error = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 16 && error == ERROR_ALREADY_EXISTS; ++attempt) {
        wchar_t name[40];
        std::swprintf(name, 40, L".corvessa-%08x%08x", random(), random());
        const std::wstring path = base + name;
        // Default security: what the converter writes inside inherits the
        // output folder's permissions and keeps them when moved there. Fails
        // on an existing name, so nothing of anybody's is ever taken.
        if (CreateDirectoryW(path.c_str(), nullptr)) {
            // Hidden only the folder: a converter that recreates its output
            // file inside would be refused over a hidden one.
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
            return win32::narrow(path);
        }
        error = GetLastError();
    }
    return std::unexpected(failure("无法在此文件夹中创建文件夹: ", parent, error));
}

std::expected<void, std::string> replace_file(const std::string& from, const std::string& to) {
    const auto wide_from = win32::widen(from);
    const auto wide_to = win32::widen(to);
    if (!wide_from || !wide_to) return std::unexpected("无法替换文件: " + to + ": 路径不是有效的 UTF-8");
    if (!MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return std::unexpected(failure("无法替换文件: ", to, GetLastError()));
    }
    return {};
}

std::expected<bool, std::string> replace_folder(const std::string& from, const std::string& to,
                                                const std::string& aside) {
    const auto wide_from = win32::widen(from);
    const auto wide_to = win32::widen(to);
    const auto wide_aside = win32::widen(aside);
    if (!wide_from || !wide_to || !wide_aside) return std::unexpected("无法替换文件: " + to + ": 路径不是有效的 UTF-8");
    // Windows renames no folder over another: the earlier one steps aside
    // first and comes back when the new one cannot take its place.
    if (MoveFileExW(wide_from->c_str(), wide_to->c_str(), 0)) return false;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS && error != ERROR_ACCESS_DENIED) {
        return std::unexpected(failure("无法创建文件: ", to, error));
    }
    if (!MoveFileExW(wide_to->c_str(), wide_aside->c_str(), 0)) {
        return std::unexpected(failure("无法替换文件: ", to, GetLastError()));
    }
    if (!MoveFileExW(wide_from->c_str(), wide_to->c_str(), 0)) {
        error = GetLastError();
        MoveFileExW(wide_aside->c_str(), wide_to->c_str(), 0);
        return std::unexpected(failure("无法替换文件: ", to, error));
    }
    return true;
}

void restore_folder(const std::string& from, const std::string& to, const std::string& aside,
                    bool had_earlier) noexcept {
    const auto wide_from = win32::widen(from);
    const auto wide_to = win32::widen(to);
    const auto wide_aside = win32::widen(aside);
    if (!wide_from || !wide_to || !wide_aside) return;
    MoveFileExW(wide_to->c_str(), wide_from->c_str(), 0);
    if (had_earlier) MoveFileExW(wide_aside->c_str(), wide_to->c_str(), 0);
}

}  // namespace corvessa::staging
