/*
 * Makes and removes the private scratch folder on Windows. create builds a security descriptor
 * from the process user's SID, then tries random names under the temporary folder until one is
 * newly created with that descriptor. remove_tree walks the folder depth first, deleting entries
 * and never entering reparse points. The SID string and the descriptor, both allocated by Windows,
 * are freed with LocalFree through unique_ptr.
 */
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "conversion/pandoc_runner.hpp"
#include "conversion/process_win32.hpp"
#include "conversion/scratch_folder.hpp"
#include "conversion/text_win32.hpp"

namespace corvessa {

namespace {

struct LocalFreeDeleter {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// "D:P(A;OICI;FA;;;<user>)": full access for the current user alone,
// inherited by everything made inside, nothing inherited from the temporary
// folder (which may be shared, as C:\Windows\Temp is).
std::expected<std::unique_ptr<void, LocalFreeDeleter>, DWORD> private_descriptor() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return std::unexpected(GetLastError());
    const win32::UniqueHandle token(raw_token);
    DWORD size = 0;
    // This first call only asks for the size; its failure for lack of a buffer is expected, and
    // the second call reports any real error.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return std::unexpected(GetLastError());
    }
    wchar_t* raw_sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &raw_sid)) {
        return std::unexpected(GetLastError());
    }
    // Owns the SID string from here on, so every later return frees it.
    const std::unique_ptr<void, LocalFreeDeleter> sid(raw_sid);
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(raw_sid) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return std::unexpected(GetLastError());
    }
    // The caller owns the descriptor and must keep it alive while CreateDirectoryW uses it.
    return std::unique_ptr<void, LocalFreeDeleter>(descriptor);
}

// Links and junctions are removed as entries, never entered; read-only
// files lose that attribute first, since DeleteFileW refuses them.
void remove_entry(const std::wstring& path, DWORD attributes) noexcept {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAW found{};
        // When the listing cannot be opened, the folder itself is still tried below.
        const win32::FindHandle search(FindFirstFileW((path + L"\\*").c_str(), &found));
        if (search) {
            do {
                const std::wstring_view name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                remove_entry(path + L"\\" + found.cFileName, found.dwFileAttributes);
            } while (FindNextFileW(search.get(), &found));
        }
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    // Failures are ignored: a folder that still holds an entry stays, and removal goes on with its
    // siblings.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(path.c_str());
    } else {
        DeleteFileW(path.c_str());
    }
}

}  // namespace

std::expected<ScratchFolder, std::string> ScratchFolder::create() {
    const std::string temp = temp_directory();
    const auto wide_temp = win32::widen(temp);
    // The folder name is appended to the temporary folder without a separator.
    if (temp.empty() || !wide_temp) return std::unexpected("the temporary folder is unknown");
    auto descriptor = private_descriptor();
    if (!descriptor) return std::unexpected(win32::system_error_text(descriptor.error()));
    // The new folder gets the private descriptor; the handle-inheritance flag is off.
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};

    std::random_device random;
    DWORD error = ERROR_ALREADY_EXISTS;
    // Up to 16 names are tried, but only an existing name leads to another try; any other error
    // ends the loop at once and is reported.
    for (int attempt = 0; attempt < 16 && error == ERROR_ALREADY_EXISTS; ++attempt) {
        wchar_t name[32];
        // Each random value is printed as 8 hex digits, so 42 and 255 give
        // "corvessa-0000002a000000ff".
        std::swprintf(name, 32, L"corvessa-%08x%08x", random(), random());
        const std::wstring path = *wide_temp + name;
        // Fails on an existing name, so nobody else's folder is ever taken.
        if (CreateDirectoryW(path.c_str(), &security)) return ScratchFolder(win32::narrow(path));
        error = GetLastError();
    }
    return std::unexpected("cannot create a folder in " + temp + ": " + win32::system_error_text(error));
}

void ScratchFolder::remove_tree(const std::string& path) noexcept {
    const auto wide = win32::widen(path);
    if (!wide) return;
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    // A path that does not exist or cannot be queried is left alone, and nothing is reported.
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    remove_entry(*wide, attributes);
}

}  // namespace corvessa
