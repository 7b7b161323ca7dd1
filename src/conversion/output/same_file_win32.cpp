#include <windows.h>

#include <optional>

#include "conversion/output/same_file.hpp"
#include "platform/system_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::same_file {

namespace {

struct FileIdentity {
    DWORD volume;
    DWORD high;
    DWORD low;
    bool operator==(const FileIdentity&) const = default;
};

// Volume serial number and file index: one file whatever its name's spelling.
std::optional<FileIdentity> identity(const std::string& path) {
    const auto wide = win32::widen(path);
    if (!wide) {
        return std::nullopt;
    }
    // No access asked: reading the attributes needs none, and a file another
    // program holds open still answers.
    const win32::UniqueHandle file(CreateFileW(wide->c_str(), 0,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !GetFileInformationByHandle(file.get(), &info)) {
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace

bool same_file_on_disk(const std::string& first, const std::string& second) {
    const auto a = identity(first);
    return a && a == identity(second);
}

}  // namespace corvessa::same_file
