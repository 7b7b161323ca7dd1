// Scoped process state and fixture access for the Windows suite.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/scoped_current_folder.hpp"
#include "../common/split_nul.hpp"
#include "conversion/process/process_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::test {

namespace fs = std::filesystem;

// These overloads go through narrow, so lone surrogates in a path come out as U+FFFD.
inline std::string utf8(const fs::path& path) { return win32::narrow(path.native()); }
inline std::string utf8(const std::wstring& text) { return win32::narrow(text); }

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(std::wstring name, const std::optional<std::wstring>& value)
        : name_(std::move(name)), saved_(win32::environment_variable(name_.c_str())) {
        apply(value);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    // Restores the saved value, or removes the variable again if it did not exist before the
    // scope.
    ~ScopedVariable() { apply(saved_); }

private:
    void apply(const std::optional<std::wstring>& value) {
        // Passing a null value to SetEnvironmentVariableW deletes the variable.
        SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
    }
    std::wstring name_;
    std::optional<std::wstring> saved_;
};

// A fresh folder below the temporary directory, removed with its content.
class TempFolder {
public:
    TempFolder() {
        // The process id together with this shared counter keeps folder names distinct across
        // parallel test processes and across folders made in one process.
        static std::atomic<unsigned> counter = 0;
        path_ = fs::temp_directory_path() /
                (L"corvessa-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter));
        fs::create_directories(path_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload is used so that a failed removal does not throw from the
        // destructor.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

// The folder of the test executable, which holds the fixture programs.
inline fs::path fixture_folder() {
    // 32768 wide characters is the longest extended-length Windows path, and the buffer is then
    // cut to the length that GetModuleFileNameW returns.
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return fs::path(buffer).parent_path();
}

inline fs::path fixture(const wchar_t* name) { return fixture_folder() / name; }

inline void write_file(const fs::path& path, const std::string& bytes) {
    // Missing parent folders are created first, so tests can write nested fixture paths directly.
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    // The stream is checked after the write, so both a failed open and a failed write throw.
    if (!file) throw std::runtime_error("cannot write " + utf8(path));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened gives an empty string rather than an error.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace corvessa::test
