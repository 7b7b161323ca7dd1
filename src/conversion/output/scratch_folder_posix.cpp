#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "conversion/output/scratch_folder.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "corvessa-";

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

// When the process started, in clock ticks since boot: with the pid it names
// one process, also after the pid has been handed out again.
std::optional<unsigned long long> start_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    // The name in parentheses may hold spaces and parentheses itself.
    const auto paren = line.rfind(')');
    if (paren == std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(line).substr(paren + 1);
    // Fields from the third (state) on; the start time is the 22nd.
    for (int field = 3; field < 22; ++field) {
        const auto space = rest.find_first_not_of(' ');
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(space);
        const auto end = rest.find(' ');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(end);
    }
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    unsigned long long ticks = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
    if (error != std::errc() || end == rest.data()) {
        return std::nullopt;
    }
    return ticks;
}

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
    if (text.empty() || text.size() > 20 || text.front() == '0') {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

struct Owner {
    pid_t pid = 0;
    unsigned long long start = 0;
};

// "corvessa-<pid>.<start time>-XXXXXX", exactly as create() names them.
std::optional<Owner> owner_of(std::string_view name) {
    if (!name.starts_with(kPrefix)) {
        return std::nullopt;
    }
    name.remove_prefix(kPrefix.size());
    const auto dot = name.find('.');
    const auto dash = name.find('-');
    if (dot == std::string_view::npos || dash == std::string_view::npos || dash < dot ||
        name.size() - dash - 1 != 6) {
        return std::nullopt;
    }
    for (const char c : name.substr(dash + 1)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    Owner owner;
    if (!parse_number(name.substr(0, dot), owner.pid) || owner.pid <= 0 ||
        !parse_number(name.substr(dot + 1, dash - dot - 1), owner.start)) {
        return std::nullopt;
    }
    return owner;
}

}  // namespace

std::expected<ScratchFolder, std::string> ScratchFolder::create() {
    const pid_t pid = ::getpid();
    const auto started = start_time(pid);
    // The owner in the name lets a later run tell a folder that a killed run
    // left from one in use.
    std::string path = temp_directory() + std::string(kPrefix) + std::to_string(pid) + "." +
                       std::to_string(started.value_or(0)) + "-XXXXXX";
    // mkdtemp makes the folder with mode 0700 under a name nobody could
    // have prepared.
    if (::mkdtemp(path.data()) == nullptr) {
        const int error = errno;
        return std::unexpected("无法在此文件夹中创建文件夹: " + temp_directory() + ": " +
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

std::string own_process_tag() {
    const pid_t pid = ::getpid();
    return std::to_string(pid) + "." + std::to_string(start_time(pid).value_or(0));
}

bool process_tag_ended(std::string_view tag) noexcept {
    const auto dot = tag.find('.');
    Owner owner;
    if (dot == std::string_view::npos || !parse_number(tag.substr(0, dot), owner.pid) || owner.pid <= 0 ||
        !parse_number(tag.substr(dot + 1), owner.start)) {
        return false;
    }
    // Without the process table no owner can be told dead.
    return start_time(::getpid()) && start_time(owner.pid) != owner.start;
}

std::size_t remove_stale_scratch_folders() noexcept {
    try {
        // Without the process table no owner can be told dead: nothing goes.
        if (!start_time(::getpid())) {
            return 0;
        }
        const uid_t user = ::geteuid();
        std::size_t removed = 0;
        std::error_code error;
        const fs::path temp = temp_directory();
        for (fs::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const auto owner = owner_of(name);
            if (!owner) {
                continue;
            }
            struct stat info {};
            // A folder itself, never a link, and the user's own. Nobody else
            // can rename it in a sticky temporary folder between here and
            // its removal.
            if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user) {
                continue;
            }
            if (start_time(owner->pid) == owner->start) {
                continue;  // its process still runs
            }
            ScratchFolder::remove_tree(it->path().string());
            std::error_code gone;
            removed += fs::exists(fs::symlink_status(it->path(), gone)) ? 0 : 1;
        }
        return removed;
    } catch (...) {
        return 0;
    }
}

}  // namespace corvessa
