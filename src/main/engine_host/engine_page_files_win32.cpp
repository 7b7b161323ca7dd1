#include <filesystem>

#include "main/engine_host/engine_page_files.hpp"
#include "platform/system_win32.hpp"

namespace corvessa {

// The installer and the portable zip put the page in "engine\" beside corvessa.exe.
std::filesystem::path installed_engine_page_folder() {
    const auto folder = win32::module_folder();
    if (!folder) {
        return {};
    }
    return std::filesystem::path(*folder) / L"engine";
}

}  // namespace corvessa
