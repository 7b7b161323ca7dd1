/*
 * Wraps a few Windows calls: formatting a system error, reading an environment variable, reading
 * attributes through links, making a path absolute and finding the program's folder. The
 * buffer-based calls share one pattern: try a buffer, then grow it to the size the call reports
 * until the answer fits.
 */
#include "platform/system_win32.hpp"

#include <memory>
#include <string_view>

#include "platform/text_win32.hpp"

namespace corvessa::win32 {
namespace {

struct LocalFreeDeleter {
    void operator()(wchar_t* text) const noexcept { LocalFree(text); }
};

bool is_white_space(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

}  // namespace

std::string system_error_text(DWORD code) {
    wchar_t* raw = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text itself and stores its
    // address in raw, hence the address cast; owner frees it with LocalFree.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owner(raw);
    // The system's text ends in a line break, which is trimmed below. An empty or failed lookup
    // yields unknown error, so code 5 gives either its message or unknown error, followed by (os
    // error 5).
    std::wstring_view message = length > 0 && raw ? std::wstring_view(raw, length) : std::wstring_view();
    while (!message.empty() && is_white_space(message.back())) message.remove_suffix(1);
    std::string text = message.empty() ? std::string("unknown error") : narrow(message);
    return text + " (os error " + std::to_string(code) + ")";
}

std::optional<std::wstring> environment_variable(const wchar_t* name) {
    std::wstring buffer(256, L'\0');
    for (;;) {
        // A length of 0 means either an unset variable or an empty value. Clearing the last error
        // first tells the two apart, and only ERROR_ENVVAR_NOT_FOUND counts as unset.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        // A value that fits returns its length without the terminator, and one that does not
        // returns the size needed with it. A 300-character value first answers 301, the buffer
        // grows to 301, and the second call answers 300.
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
}

std::optional<DWORD> attributes_following_links(const std::wstring& path) {
    // A path with an embedded null would be cut short by c_str, so it is refused.
    if (path.find(L'\0') != std::wstring::npos) return std::nullopt;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return attributes;
    // A link reports its own attributes; opening it reaches its target.
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open folders as well.
    const UniqueHandle target(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // The attributes come from the opened target's handle; a link whose target cannot be opened
    // yields nullopt.
    if (!target) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(target.get(), &information)) return std::nullopt;
    return information.dwFileAttributes;
}

std::expected<std::wstring, DWORD> full_path(const std::wstring& path) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0) return std::unexpected(GetLastError());
        // Sized like GetEnvironmentVariableW: a too-small buffer answers the size needed including
        // the terminator, and the loop retries with that size.
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
}

std::optional<std::wstring> module_folder() {
    // GetModuleFileNameW truncates silently and answers the buffer size then.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        // The needed size is not reported, so the buffer doubles until the name fits: MAX_PATH,
        // then twice that, and so on.
        buffer.resize(buffer.size() * 2);
    }
    // Cuts at the last separator of either kind: C:\App\app.exe gives C:\App, and a name without a
    // separator gives nullopt.
    const auto slash = buffer.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return std::nullopt;
    buffer.resize(slash);
    return buffer;
}

}  // namespace corvessa::win32
