// A private folder of the program's own for one conversion.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvessa {

// A new folder below temp_directory() that only the current user may enter
// (mode 0700 on POSIX, a protected ACL naming only the user on Windows),
// removed with everything in it when the object is destroyed. Links inside
// are removed, never followed. Its name records the process that made it
// ("corvessa-<pid>.<process start time>-<random>"), so that a later run can
// tell the folder of a killed run from one in use.
class ScratchFolder {
public:
    static std::expected<ScratchFolder, std::string> create();

    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&& other) noexcept;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();

    // UTF-8, without a trailing separator.
    const std::string& path() const { return path_; }

    // Removes a folder with everything in it, links as entries, never
    // followed. Best effort: whatever cannot be removed stays.
    static void remove_tree(const std::string& path) noexcept;

private:
    explicit ScratchFolder(std::string path) : path_(std::move(path)) {}

    std::string path_;
};

// Removes the scratch folders of this program and this user whose recorded
// process is gone (left by a run that was killed); never anything else.
// Answers how many were removed.
std::size_t remove_stale_scratch_folders() noexcept;

// This process as a later run can tell it: "<pid>.<start time>".
std::string own_process_tag();

// Whether the process a tag of own_process_tag() names has certainly ended;
// false when that cannot be told.
bool process_tag_ended(std::string_view tag) noexcept;

}  // namespace corvessa
