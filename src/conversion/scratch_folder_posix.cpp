#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "conversion/pandoc_runner.hpp"
#include "conversion/scratch_folder.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;

// A converter may leave folders that it made unreadable or unwritable; they
// are ours, so their permissions are ours to restore before removal.
void open_up(const fs::path& folder) noexcept {
    ::chmod(folder.c_str(), S_IRWXU);
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->symlink_status(ignored).type() == fs::file_type::directory) {
            open_up(it->path());
        }
    }
}

}  // namespace

std::expected<ScratchFolder, std::string> ScratchFolder::create() {
    std::string path = temp_directory() + "corvessa-XXXXXX";
    // mkdtemp makes the folder with mode 0700 under a name nobody could
    // have prepared.
    if (::mkdtemp(path.data()) == nullptr) {
        const int error = errno;
        return std::unexpected("cannot create a folder in " + temp_directory() + ": " +
                               std::strerror(error));
    }
    return ScratchFolder(std::move(path));
}

void ScratchFolder::remove_tree(const std::string& path) noexcept {
    // remove_all removes links themselves and never follows them.
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        open_up(path);
        fs::remove_all(path, error);
    }
}

}  // namespace corvessa
