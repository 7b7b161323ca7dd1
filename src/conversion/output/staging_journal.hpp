// A journal of staged outputs in the user's state folder, so that what a
// killed run left beside its output (a hidden staging file or folder) is
// removed by a later start of the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvessa {

// The program's own folders carry its identifier as their name.
inline constexpr std::string_view kOwnFolderName = "app.corvessa.converter";

// One journal entry naming one staged output, for as long as it lives.
class StagingRecord {
public:
    StagingRecord() = default;
    // Records `staged`, a staging file or folder just made. Best effort: a
    // journal that cannot be written costs only the clean-up after a kill.
    static StagingRecord make(const std::string& staged);

    StagingRecord(StagingRecord&& other) noexcept;
    StagingRecord& operator=(StagingRecord&& other) noexcept;
    StagingRecord(const StagingRecord&) = delete;
    StagingRecord& operator=(const StagingRecord&) = delete;
    // Removes the entry (the staged output itself is its owner's to remove).
    ~StagingRecord();

private:
    explicit StagingRecord(std::string entry) : entry_(std::move(entry)) {}
    std::string entry_;
};

// Removes each staged output the journal names whose run has ended, when it
// still looks like ours: a hidden ".corvessa-" name, the file or folder
// itself (never through a link), the user's own. Then the entry goes.
// Answers how many staged outputs were removed.
std::size_t remove_stale_staged_outputs() noexcept;

// The platform's parts, in output_staging_posix.cpp and output_staging_win32.cpp.
namespace staging {

// The journal's folder: the user's state folder (XDG_STATE_HOME, or
// ~/.local/state) on Linux, the local application data folder on Windows,
// under kOwnFolderName; empty when unknown.
std::string journal_folder();

// Whether the entry at `path` (not followed) belongs to the current user.
bool owned_by_user(const std::string& path) noexcept;

}  // namespace staging

}  // namespace corvessa
