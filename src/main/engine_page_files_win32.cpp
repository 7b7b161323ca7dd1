#include <windows.h>

#include <filesystem>
#include <string>

#include "engine_page_files.hpp"

namespace corvessa {

// The installer and the portable zip put the page in "engine\" beside corvessa.exe.
std::filesystem::path installed_engine_page_folder() {
    // GetModuleFileNameW truncates silently and answers the buffer size then.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        if (buffer.size() >= 32768) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::filesystem::path(buffer).parent_path() / L"engine";
}

}  // namespace corvessa
