#include <filesystem>
#include <system_error>

#include "main/engine_host/engine_page_files.hpp"

namespace corvessa {

// The package installs the program as <prefix>/bin/corvessa and the page in
// <prefix>/share/corvessa/engine, so the pair moves together with the prefix.
std::filesystem::path installed_engine_page_folder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !program.is_absolute()) {
        return {};
    }
    return (program.parent_path().parent_path() / "share" / "corvessa" / "engine").lexically_normal();
}

}  // namespace corvessa
