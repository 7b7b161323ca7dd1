#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <cstdlib>
#include <cstring>

#include "conversion/output/output_staging.hpp"
#include "conversion/output/staging_journal.hpp"
#include "platform/environment.hpp"

namespace corvessa::staging {

namespace {

std::string failure(std::string_view what, const std::string& path, int error) {
    return std::string(what).append(path).append(": ").append(std::strerror(error));
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The process's file creation mask; reading it with umask() would change it
// for a moment under every other thread.
mode_t creation_mask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Umask:")) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
        }
    }
    return 022;
}

}  // namespace

std::expected<std::string, std::string> make_file(const std::string& parent, const std::string& extension,
                                                  const std::string& like) {
    std::string path = parent;
    if (!path.ends_with('/')) {
        path.push_back('/');
    }
    path.append(".corvessa-XXXXXX").append(extension);
    // mkostemps creates it with O_EXCL under a random name, mode 0600.
    const int fd = ::mkostemps(path.data(), static_cast<int>(extension.size()), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(failure("无法在此文件夹中创建文件: ", parent, errno));
    }
    struct stat earlier {};
    const mode_t mode =
        ::stat(like.c_str(), &earlier) == 0 ? (earlier.st_mode & 0777) : (0666 & ~creation_mask());
    ::fchmod(fd, mode);
    ::close(fd);
    return path;
}

std::string journal_folder() {
    std::string base;
    if (auto state = environment_text("XDG_STATE_HOME"); state && state->starts_with('/')) {
        base = *state;
    } else if (auto home = environment_text("HOME"); home && home->starts_with('/')) {
        base = *home + "/.local/state";
    } else {
        return {};
    }
    return base + "/" + std::string(kOwnFolderName) + "/staging";
}

bool owned_by_user(const std::string& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

void remove_file(const std::string& path) noexcept {
    ::unlink(path.c_str());
}

std::expected<std::string, std::string> make_folder(const std::string& parent) {
    // The leading dot hides it from file managers and listings; mkdtemp makes
    // it with mode 0700 under a random name, failing on any existing one.
    std::string path = parent;
    if (!path.ends_with('/')) {
        path.push_back('/');
    }
    path.append(".corvessa-XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) {
        return std::unexpected(failure("无法在此文件夹中创建文件夹: ", parent, errno));
    }
    return path;
}

std::expected<void, std::string> replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(failure("无法替换文件: ", to, errno));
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
            return std::unexpected(failure("无法创建文件: ", to, errno));
        }
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return std::unexpected(failure("无法替换文件: ", to, errno));
    }
    // A file system without the swap: the earlier folder steps aside first.
    if (::rename(to.c_str(), aside.c_str()) != 0) {
        return std::unexpected(failure("无法替换文件: ", to, errno));
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), to.c_str());
        return std::unexpected(failure("无法替换文件: ", to, error));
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
