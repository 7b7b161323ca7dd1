#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conversion/output_staging.hpp"

namespace corvessa::staging {

namespace {

std::string failure(std::string_view what, const std::string& path, int error) {
    return std::string(what).append(path).append(": ").append(std::strerror(error));
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::expected<std::string, std::string> make_folder(const std::string& parent) {
    // The leading dot hides it from file managers and listings; mkdtemp makes
    // it with mode 0700 under a random name, failing on any existing one.
    std::string path = parent;
    if (!path.ends_with('/')) {
        path.push_back('/');
    }
    path.append(".corvessa-XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) {
        return std::unexpected(failure("cannot create a folder in ", parent, errno));
    }
    return path;
}

std::expected<void, std::string> replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(failure("cannot replace ", to, errno));
    }
    return {};
}

std::expected<bool, std::string> replace_folder(const std::string& from, const std::string& to,
                                                const std::string& aside) {
    // One step where the file system can swap two names: a reader sees the
    // earlier folder or the new one, never none.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            return std::unexpected(failure("cannot create ", to, errno));
        }
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return std::unexpected(failure("cannot replace ", to, errno));
    }
    // A file system without the swap: the earlier folder steps aside first.
    if (::rename(to.c_str(), aside.c_str()) != 0) {
        return std::unexpected(failure("cannot replace ", to, errno));
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), to.c_str());
        return std::unexpected(failure("cannot replace ", to, error));
    }
    return true;
}

void restore_folder(const std::string& from, const std::string& to, const std::string& aside,
                    bool had_earlier) noexcept {
    if (had_earlier && !exists(aside)) {
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
        return;
    }
    ::rename(to.c_str(), from.c_str());
    if (had_earlier) {
        ::rename(aside.c_str(), to.c_str());
    }
}

}  // namespace corvessa::staging
