// Results written whole: the converter writes to a hidden name beside the
// output, and only a successful conversion moves what it wrote into place.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "conversion/output/staging_journal.hpp"

namespace corvessa {

class StagedOutput {
public:
    // `output` is an absolute path naming a file. Makes a new, empty file
    // under a hidden name nobody could have prepared, ending in the output's
    // extension, in the folder the output goes to (on the same file system,
    // so that moving into place is one rename), with the permissions the
    // output has or a new file would get. A link at the output path is
    // followed: its target is what gets replaced. When the output's folder
    // does not exist there is nothing to protect and nowhere to stage: the
    // converter is given the output itself and reports that in its own words.
    static std::expected<StagedOutput, std::string> create(const std::string& output);
    // The same, but a hidden folder holding a file of the output's own name,
    // for a converter that writes other things beside its output (a folder
    // of pictures) and names them in it.
    static std::expected<StagedOutput, std::string> create_with_folder(const std::string& output);

    StagedOutput(StagedOutput&& other) noexcept;
    StagedOutput& operator=(StagedOutput&&) = delete;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    // Removes what was not moved into place.
    ~StagedOutput();

    // Where the converter writes.
    const std::string& file() const { return file_; }
    // The staging folder; empty when staging is a file alone.
    const std::string& folder() const { return folder_; }

    // Moves the folder `media` (a name inside the staging folder, when the
    // converter made it) onto its namesake beside the output, then the file
    // onto the output, each in one rename. A failure leaves the output and an
    // earlier media folder as they were.
    std::expected<void, std::string> commit(std::string_view media = {});

private:
    StagedOutput(std::string folder, std::string file, std::string target, std::int64_t made_at = 0)
        : folder_(std::move(folder)), file_(std::move(file)), target_(std::move(target)), made_at_(made_at) {}
    bool is_direct() const { return !file_.empty() && file_ == target_; }

    std::string folder_;
    std::string file_;
    std::string target_;     // the output itself, a link resolved
    std::int64_t made_at_;  // the staged file's write time when made, to tell one never written
    StagingRecord record_;  // after the staged output: destroyed once it is gone
};

// The platform's parts, in output_staging_posix.cpp and output_staging_win32.cpp.
namespace staging {

// A new, empty folder with a hidden, unpredictable name inside `parent`,
// created exclusively.
std::expected<std::string, std::string> make_folder(const std::string& parent);

// A new, empty file with a hidden, unpredictable name ending in `extension`
// inside `parent`, created exclusively, with the permissions of `like` when
// it exists and those of a new file otherwise.
std::expected<std::string, std::string> make_file(const std::string& parent, const std::string& extension,
                                                  const std::string& like);

// Removes a file; best effort.
void remove_file(const std::string& path) noexcept;

// Replaces `to` (a file, or nothing) by the file `from` in one rename.
std::expected<void, std::string> replace_file(const std::string& from, const std::string& to);

// Puts the folder `from` at `to`. An entry already at `to` ends up at
// `aside` (a free name on the same file system) when the answer is true; the
// answer is false when nothing was there.
std::expected<bool, std::string> replace_folder(const std::string& from, const std::string& to,
                                                const std::string& aside);

// Undoes replace_folder: `to` goes back to `from`, and `aside` (when it was
// used) back to `to`. Best effort.
void restore_folder(const std::string& from, const std::string& to, const std::string& aside,
                    bool had_earlier) noexcept;

}  // namespace staging

}  // namespace corvessa
