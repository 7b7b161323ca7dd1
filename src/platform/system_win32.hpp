// Kernel handles and a few system queries of Windows, for both layers.
#pragma once

#include <windows.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace corvessa::win32 {

// Owns a kernel HANDLE (null and INVALID_HANDLE_VALUE mean none).
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle = nullptr) noexcept {
        if (*this) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// Owns a FindFirstFileW search handle.
class FindHandle {
public:
    explicit FindHandle(HANDLE handle) noexcept : handle_(handle) {}
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    ~FindHandle() {
        if (*this) FindClose(handle_);
    }
    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// The system's message for code without its trailing line break, followed by
// " (os error N)".
std::string system_error_text(DWORD code);

// The variable's value; nullopt when it is not set (an empty value is set).
std::optional<std::wstring> environment_variable(const wchar_t* name);

// Attributes of path with links followed; nullopt on any error.
std::optional<DWORD> attributes_following_links(const std::wstring& path);

// GetFullPathNameW: path made absolute against the current folder.
std::expected<std::wstring, DWORD> full_path(const std::wstring& path);

// The folder of the running program's file, without a trailing separator.
std::optional<std::wstring> module_folder();

}  // namespace corvessa::win32
